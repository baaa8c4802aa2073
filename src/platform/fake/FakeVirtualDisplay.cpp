/*
 * Records what the display manager asks for and answers with the results a test has set. Requests
 * are stored before the success flag is looked at, so a refused call still leaves its arguments
 * behind; created counts successes only, while applied counts refused calls too.
 */
#include "platform/fake/FakeVirtualDisplay.h"

bool FakeVirtualDisplay::createDisplay(const VirtualDisplayDescriptor& descriptor) {
    std::lock_guard lock(mutex_);
    lastDescriptor = descriptor;
    if (!createSucceeds.load()) return false;
    ++created;
    exists = true;
    return true;
}

bool FakeVirtualDisplay::applySettings(int hiDPI, const QList<VirtualDisplayMode>& modes) {
    {
        // This scope has to end before notify() below, which locks the same mutex.
        std::lock_guard lock(mutex_);
        lastHiDPI = hiDPI;
        lastModes = modes;
        ++applied;
    }
    if (!applySucceeds.load()) return false;
    if (const quint32 id = addOnApplyId.load()) notify(id, kDisplayAddFlag);
    return true;
}

void FakeVirtualDisplay::destroyDisplay() {
    ++destroyed;
    exists = false;
}

QSizeF FakeVirtualDisplay::modeSize(quint32) {
    std::lock_guard lock(mutex_);
    return size;
}

void FakeVirtualDisplay::setListener(Listener listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

bool FakeVirtualDisplay::hasListener() const {
    std::lock_guard lock(mutex_);
    return bool(listener_);
}

void FakeVirtualDisplay::notify(quint32 displayId, quint32 flags, quint32 vendor, quint32 model) {
    Listener l;
    {
        std::lock_guard lock(mutex_);
        // The listener is called on a copy, outside the lock, so it may call setListener or other
        // methods here.
        l = listener_;
    }
    if (l) l(displayId, flags, vendor, model);
}

VirtualDisplayAvailability FakeVirtualDisplay::availability(const VirtualDisplayMode& mode) {
    std::lock_guard lock(mutex_);
    lastAskedMode = mode;
    return availabilityAnswer;
}
