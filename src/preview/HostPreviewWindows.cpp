/*
 * Opens, swaps and raises the receiver's preview windows, choosing the landscape or portrait kind
 * from the connected device's rotation. Each kind has one slot, a QPointer that empties itself
 * when its window is deleted. A closed window lives on until its close timers have run, so a
 * filled slot does not prove an open window. A turn of the receiver closes the window of the other
 * kind at once and opens the matching one after a delay.
 */
#include "preview/HostPreviewWindows.h"

#include "core/DataManage.h"
#include "core/QuorviGlobal.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Window.h"
#include "platform/WindowShowing.h"
#include "preview/HostPreviewWindowController.h"

namespace {

// Only the four exact right angles count: 360 or -90 matches neither test, and callers log that as
// an error.
bool isLandscape(qint64 rotation) { return rotation == 0 || rotation == 180; }
bool isPortrait(qint64 rotation) { return rotation == 90 || rotation == 270; }

void bringToFront(HostPreviewWindowController* w, Showing how) {
    presentWindow(w, how, [w] { w->show(); });
}

}  // namespace

HostPreviewWindows::HostPreviewWindows(std::shared_ptr<PreviewFeed> feed) : feed_(std::move(feed)) {}

HostPreviewWindows::~HostPreviewWindows() = default;

HostPreviewWindowController* HostPreviewWindows::hostPreviewWindowController() const { return landscape_.data(); }

VerticalHostPreviewWindowController* HostPreviewWindows::verticalHostPreviewWindowController() const {
    // The downcast holds because startPreview puts nothing but a
    // VerticalHostPreviewWindowController into portrait_.
    return static_cast<VerticalHostPreviewWindowController*>(portrait_.data());
}

void HostPreviewWindows::startPreview(qint64 type, Showing how) {
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    if (!device) return;
    const qint64 rotation = device->serverRotation;
    // Pointing at the chosen slot lets both kinds share the replacement code below.
    QPointer<HostPreviewWindowController>* slot = nullptr;
    HostPreviewWindowController* window = nullptr;
    if (isPortrait(rotation)) {
        slot = &portrait_;
        window = new VerticalHostPreviewWindowController(feed_);
    } else if (isLandscape(rotation)) {
        slot = &landscape_;
        window = new HostPreviewWindowController(feed_);
    } else {
        QVLogError("server rotation error!");
        return;
    }
    // The window replaces an earlier one of its kind, which closes rather than stay orphaned.
    if (*slot && !(*slot)->isClosed()) (*slot)->close();
    *slot = window;
    presentWindow(window, how, [window] {
        if (Window* main = QuorviGlobal::getOnlyWindow()) Window::showRelativeTo(window, main);
        else window->show();
    });
    window->startPreview(device->mHostIp, type);
}

void HostPreviewWindows::closePreviewWindows() {
    if (landscape_) landscape_->close();
    if (portrait_) portrait_->close();
}

// Empties the slots without closing the windows, so a later startPreview or closePreviewWindows no
// longer reaches them.
void HostPreviewWindows::forgetPreviewWindows() {
    landscape_.clear();
    portrait_.clear();
}

void HostPreviewWindows::serverRotationChanged(qint64 rotation) {
    QVLogInfo("here enter server rotation change:{}", rotation);
    if (QuorviGlobal::getIsHostPreview() == 0) return;
    if (isLandscape(rotation)) {
        if (portrait_) portrait_->close();
        // Cleared by hand because the closing window is not deleted yet; a quick turn back must
        // find an empty slot and start a new window.
        portrait_.clear();
        Clock::current().singleShot(kRotationSwapDelayMs, context_.get(), [this] { changeToHostPreview(); });
    } else if (isPortrait(rotation)) {
        if (landscape_) landscape_->close();
        landscape_.clear();
        Clock::current().singleShot(kRotationSwapDelayMs, context_.get(), [this] { changeToVerticalHostPreview(); });
    } else {
        QVLogError("get server rotation error!");
    }
}

// Starts a preview if the slot is empty and shows a hidden window again; a visible one is left as
// it is.
void HostPreviewWindows::changeToHostPreview() {
    if (!landscape_) startByRotation();
    else if (!landscape_->isVisible()) bringToFront(landscape_, Showing::KeyWhileActive);
}

void HostPreviewWindows::changeToVerticalHostPreview() {
    if (!portrait_) startByRotation();
    else if (!portrait_->isVisible()) bringToFront(portrait_, Showing::KeyWhileActive);
}

void HostPreviewWindows::startByRotation() {
    // After a turn the preview starts afresh as the user's own, though the turn was the
    // receiver's doing.
    if (starter_) starter_(1, Showing::KeyWhileActive);
    else startPreview(1, Showing::KeyWhileActive);
}

bool HostPreviewWindows::bringPreviewToFront(Showing how) {
    if (QuorviGlobal::getIsHostPreview() == 0) return false;
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    // Without a device, 0 selects landscape, so the search still runs and logs no error.
    const qint64 rotation = device ? device->serverRotation : 0;
    HostPreviewWindowController* window = nullptr;
    if (isLandscape(rotation)) window = landscape_;
    else if (isPortrait(rotation)) window = portrait_;
    else QVLogError("get server rotation error!");
    // The other kind, when that is the one still open.
    const auto open = [](HostPreviewWindowController* w) { return w && !w->isClosed(); };
    // At rotation 90 with the portrait window closed and the landscape one still open, the
    // landscape one is raised.
    if (!open(window)) window = open(landscape_) ? landscape_.data() : open(portrait_) ? portrait_.data() : nullptr;
    if (!window) return false;
    bringToFront(window, how);
    return true;
}
