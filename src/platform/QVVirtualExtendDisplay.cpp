/*
 * Makes and removes one virtual display through a backend and follows the system's notices about
 * it. create installs the listener before it asks for the display, so a notice that comes during
 * creation already has somewhere to go. The id is set only in the notice callback, so it may still
 * be 0 when create returns. destory drops the listener first and then clears the id by hand,
 * without relying on a removal notice.
 */
#include "platform/QVVirtualExtendDisplay.h"

#include "platform/Log.h"

namespace {

// Shared by all instances: constructing one or making a display clears it for every other, while
// destory leaves it as it is.
std::atomic<bool> frameEnable{false};

// The reconfiguration flags as the system names them, for the log.
struct FlagName {
    quint32 bit;
    const char* text;
};
constexpr FlagName kFlagNames[] = {
    {0x1, "~~Display kCGDisplayBeginConfigurationFlag {}"},
    {0x2, "~~Display kCGDisplayMovedFlag {}"},
    {0x4, "~~Display kCGDisplaySetMainFlag {}"},
    {0x8, "~~Display kCGDisplaySetModeFlag {}"},
    {0x10, "~~Display kCGDisplayAddFlag {}"},
    {0x20, "~~Display kCGDisplayRemoveFlag {}"},
    {0x100, "~~Display kCGDisplayEnabledFlag {}"},
    {0x200, "~~Display kCGDisplayDisabledFlag {}"},
    {0x400, "~~Display kCGDisplayMirrorFlag {}"},
    {0x800, "~~Display kCGDisplayUnMirrorFlag {}"},
    {0x1000, "~~Display kCGDisplayDesktopShapeChangedFlag {}"},
};
constexpr quint32 kDisplayEnabledFlag = 0x100;

}  // namespace

QVVirtualExtendDisplay::QVVirtualExtendDisplay(std::unique_ptr<QVVirtualDisplayBackend> backend)
    : backend_(std::move(backend)) {
    frameEnable.store(false);
}

QVVirtualExtendDisplay::~QVVirtualExtendDisplay() { destory(); }

VirtualDisplayDescriptor QVVirtualExtendDisplay::descriptor() {
    VirtualDisplayDescriptor d = QVVirtualDisplayManager::descriptor();
    // The notice callback recognises the display by this number, so the value set here and the one
    // compared there must stay the same.
    d.productID = kProductID;
    d.widthMm = 0;
    d.heightMm = 0;
    return d;
}

QList<VirtualDisplayMode> QVVirtualExtendDisplay::modes() { return {{2560, 1600, 30}, {2560, 1600, 60}}; }

bool QVVirtualExtendDisplay::create(bool applySettings) {
    // The result is true on every path, even without a backend; isCreateSucceed tells whether a
    // display was made.
    if (hasDisplay_ || !backend_) return true;
    frameEnable.store(false);
    backend_->setListener([this](quint32 id, quint32 flags, quint32 vendor, quint32 model) {
        QVDisplayReconfigurationCallBack(id, flags, vendor, model);
    });
    bool made = false;
    // sync returns only after the block has run, so made can be captured by reference and is final
    // on the next line.
    descQueue_.sync([&] { made = backend_->createDisplay(descriptor()); });
    if (!made) {
        // Nothing to wait for and nobody to tell: the id stays 0.
        QVLogError("virtual extend display: the system made no display");
        backend_->setListener({});
        return true;
    }
    hasDisplay_ = true;
    if (applySettings && !backend_->applySettings(2, modes())) QVLogWarn("virtual extend display: settings refused");
    QVLogInfo("--virtual display id = {}", displayId_.load());
    isCreateSucceed_ = true;
    return true;
}

void QVVirtualExtendDisplay::destory() {
    if (!backend_) return;
    backend_->setListener({});
    if (hasDisplay_) backend_->destroyDisplay();
    hasDisplay_ = false;
    isCreateSucceed_ = false;
    displayId_.store(0);
}

bool QVVirtualExtendDisplay::isEnableGetFrame() { return frameEnable.load(); }

void QVVirtualExtendDisplay::QVDisplayReconfigurationCallBack(quint32 displayId, quint32 flags, quint32 vendor,
                                                               quint32 model) {
    // Flags combine, so one notice may log several lines: 0x110 logs both the add and the enabled
    // text. This happens for foreign displays too, before the filter below.
    for (const FlagName& f : kFlagNames) {
        if (flags & f.bit) QVLogInfo(fmt::runtime(f.text), displayId);
    }
    const bool ours = vendor == QVVirtualDisplayManager::kVendorID && model == kProductID;
    if (!ours) return;
    if (flags & kDisplayAddFlag) displayId_.store(displayId);
    // Only the removal of the stored id clears it: with 7 stored, a notice that 5 was removed
    // leaves 7 in place.
    if ((flags & kDisplayRemoveFlag) && displayId == displayId_.load()) displayId_.store(0);
    // An X monitor is enabled as it is added, so the system tells both with the added notice.
    if (flags & (kDisplayEnabledFlag | kDisplayAddFlag)) frameEnable.store(true);
}
