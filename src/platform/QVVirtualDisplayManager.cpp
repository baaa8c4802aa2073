/*
 * Drives one virtual display from request to removal, with the state changes made on a serial
 * queue. A create request registers a listener, makes the display and, if asked to wait, applies
 * its modes and arms a timeout. The display counts as created only when an add notice with the
 * fixed vendor and product pair arrives. Failure, timeout, removal by the system and destruction
 * all end in the same clean-up, which also retires whatever the request left pending. The display
 * ID and the success flag are atomic because callers read them from outside the queue.
 */
#include "platform/QVVirtualDisplayManager.h"

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"

#include <cmath>

QVVirtualDisplayManager& QVVirtualDisplayManager::sharedManager() {
    static QVVirtualDisplayManager manager(makeSystemVirtualDisplayBackend());
    return manager;
}

QVVirtualDisplayManager::QVVirtualDisplayManager(std::unique_ptr<QVVirtualDisplayBackend> backend)
    : backend_(std::move(backend)), mainContext_(std::make_unique<QObject>()) {}

QVVirtualDisplayManager::~QVVirtualDisplayManager() {
    // The clean-up ends the current request on the queue, so nothing of it acts afterwards.
    syncQueue_.sync([this] { internalCleanup(); });
}

VirtualDisplayDescriptor QVVirtualDisplayManager::descriptor() {
    VirtualDisplayDescriptor d;
    d.name = QString::fromUtf8(kQVVirtualDisplayName);
    d.maxPixelsWide = 2560;
    d.maxPixelsHigh = 1600;
    d.widthMm = 597.0;
    d.heightMm = 373.0;
    d.vendorID = kVendorID;
    d.productID = kProductID;
    d.serialNum = 1;
    return d;
}

// availability() asks about the first entry, so reordering this list changes its answer.
QList<VirtualDisplayMode> QVVirtualDisplayManager::modes() {
    return {{1920, 1080, 60}, {2560, 1600, 30}, {2560, 1600, 60}, {1440, 900, 60}};
}

void QVVirtualDisplayManager::createVirtualDisplayAsync(bool applyAndWait, double timeoutSeconds,
                                                        Completion completion) {
    // The wrapper can be called even when the caller gave no completion. It runs the completion
    // directly on the main thread and posts it there from any other.
    Completion wrapped = [completion = std::move(completion)](bool ok, const OptionalError& error) {
        if (!completion) return;
        if (isMainThread()) {
            completion(ok, error);
        } else {
            dispatchMain([completion, ok, error] { completion(ok, error); });
        }
    };
    syncQueue_.async([this, applyAndWait, timeoutSeconds, wrapped] {
        // A display already recognised is reused and reported at once. Otherwise the clean-up
        // clears what an earlier, unfinished request left before the new one starts.
        if (isCreateSucceed_.load()) {
            wrapped(true, std::nullopt);
            return;
        }
        internalCleanup();
        creationHandler_ = wrapped;
        // The value is never read; only the pointer's lifetime matters. Callbacks hold it weakly,
        // so resetting request_ turns them into no-ops.
        request_ = std::make_shared<int>(0);
        std::weak_ptr<int> alive = request_;
        backend_->setListener([this, alive](quint32 id, quint32 flags, quint32 vendor, quint32 model) {
            if (alive.expired()) return;
            syncQueue_.async([this, alive, id, flags, vendor, model] {
                // Tested again because the request may have ended between the notice and its turn
                // on the queue.
                if (!alive.expired()) onNotice(id, flags, vendor, model);
            });
        });
        if (!backend_->createDisplay(descriptor())) {
            failWithError(Error{kQVVirtualDisplayErrorDomain, -1, QStringLiteral("Init virtual display error!")});
            return;
        }
        hasDisplay_ = true;
        if (applyAndWait) {
            if (!backend_->applySettings(2, modes())) {
                failWithError(Error{kQVVirtualDisplayErrorDomain, -3, QStringLiteral("applySettings failed")});
                return;
            }
            // The recogniser may already have run for a display added during the apply.
            if (!isCreateSucceed_.load()) startTimeoutTimer(timeoutSeconds);
        } else if (creationHandler_) {
            creationHandler_(true, std::nullopt);
        }
    });
}

void QVVirtualDisplayManager::cleanupVirtualDisplay() {
    syncQueue_.sync([this] { internalCleanup(); });
}

void QVVirtualDisplayManager::removeLeftovers() {
    syncQueue_.async([this] { backend_->removeLeftovers(); });
}

VirtualDisplayAvailability QVVirtualDisplayManager::availability() {
    return backend_->availability(modes().first());
}

QSizeF QVVirtualDisplayManager::currentVirtualDisplaySize() {
    const quint32 id = currentDisplayID_.load();
    // ID 0 stands for no recognised display and gives an empty size.
    if (id == 0) return {};
    return backend_->modeSize(id);
}

void QVVirtualDisplayManager::onNotice(quint32 displayId, quint32 flags, quint32 vendor, quint32 model) {
    // A begin notice is skipped even when it carries a mode change: flags 0x8 post a notification,
    // 0x9 do not. Watching starts in succeed(), so a first add with flags 0x18 is recognised
    // without also being announced as a resolution change.
    if (watchingResolution_ && displayId == currentDisplayID_.load() &&
        (flags & (kDisplaySetModeFlag | kDisplayDesktopShapeChangedFlag)) && !(flags & kDisplayBeginConfigurationFlag)) {
        dispatchMain([] { NotificationCenter::defaultCenter().post(kQVVirtualDisplayResolutionChanged); });
    }
    if (flags & kDisplayAddFlag) {
        if (hasDisplay_ && vendor == kVendorID && model == kProductID) {
            currentDisplayID_.store(displayId);
            succeed();
        }
    } else if ((flags & kDisplayRemoveFlag) && displayId != 0 && displayId == currentDisplayID_.load()) {
        internalCleanup();
    }
}

void QVVirtualDisplayManager::succeed() {
    isCreateSucceed_.store(true);
    if (creationHandler_) creationHandler_(true, std::nullopt);
    watchingResolution_ = true;
    // Retires a running timeout: a timer started with generation 5 now finds 6 and does nothing.
    ++timerGeneration_;
}

void QVVirtualDisplayManager::failWithError(const Error& error) {
    QVLogError("[QVVirtualDisplayManager] create virtual display error: {} {} {}", error.domain, error.code,
               error.message);
    // Copied first, because the clean-up clears creationHandler_.
    Completion handler = creationHandler_;
    // The display goes before anyone hears of the failure.
    internalCleanup();
    if (handler) handler(false, error);
}

void QVVirtualDisplayManager::startTimeoutTimer(double seconds) {
    const quint64 generation = ++timerGeneration_;
    // 2.5 seconds become 2500 ms; a negative timeout counts as 0.
    const qint64 ms = qint64(std::llround(std::max(0.0, seconds) * 1000.0));
    std::weak_ptr<int> alive = request_;
    QObject* context = mainContext_.get();
    // Timers run on the main thread's clock; the check itself runs on the queue.
    dispatchMain([this, alive, generation, ms, context] {
        // Tested before the raw context pointer is used: the destructor's clean-up resets request_
        // before mainContext_ is destroyed.
        if (alive.expired()) return;
        Clock::current().singleShot(ms, context, [this, alive, generation] {
            if (alive.expired()) return;
            syncQueue_.async([this, alive, generation] {
                // Three things can overtake the timer: the end of its request, a newer generation
                // and a success.
                if (alive.expired() || generation != timerGeneration_ || isCreateSucceed_.load()) return;
                failWithError(Error{kQVVirtualDisplayErrorDomain, -2, QStringLiteral("operator timeout")});
            });
        });
    });
}

// Returns the manager to its idle state and must run on the queue. It can be repeated, since the
// backend is asked to destroy a display only while hasDisplay_ is set.
void QVVirtualDisplayManager::internalCleanup() {
    // Unregistered before the display goes, so that removing it here does not come back as a
    // notice.
    backend_->setListener({});
    watchingResolution_ = false;
    if (hasDisplay_) backend_->destroyDisplay();
    hasDisplay_ = false;
    ++timerGeneration_;
    currentDisplayID_.store(0);
    isCreateSucceed_.store(false);
    creationHandler_ = nullptr;
    request_.reset();
}
