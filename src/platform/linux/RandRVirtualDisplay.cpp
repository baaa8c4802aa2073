// The virtual display on X11: an RandR 1.5 monitor to the right of the current screen, named as
// the display is named. The screen is grown to hold it; a server that cannot grow its screen or
// has no monitors refuses the settings. The monitor is recognised again by its name. No output
// shows the area, so the pointer cannot enter it; the desktop's own monitor stays primary.
#include "platform/DesktopBackend.h"
#include "platform/QVVirtualDisplayManager.h"

#include "platform/Log.h"
#include "platform/linux/RandrMonitors.h"
#include "platform/linux/XcbReply.h"

#include <QByteArray>
#include <QRect>
#include <QtGlobal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <xcb/randr.h>
#include <xcb/xcb.h>

namespace {

class RandRVirtualDisplay final : public QVVirtualDisplayBackend {
public:
    explicit RandRVirtualDisplay(const QString& displayName) : displayName_(displayName) {}
    ~RandRVirtualDisplay() override {
        destroyDisplay();
        if (conn_) xcb_disconnect(conn_);
    }

    bool createDisplay(const VirtualDisplayDescriptor& descriptor) override {
        std::lock_guard lock(mutex_);
        if (!connect()) return false;
        descriptor_ = descriptor;
        created_ = true;
        return true;
    }

    bool applySettings(int, const QList<VirtualDisplayMode>& modes) override {
        Listener notice;
        quint32 id = 0;
        {
            std::lock_guard lock(mutex_);
            if (!created_ || !conn_ || modes.isEmpty()) return false;
            const VirtualDisplayMode mode = modes.first();
            const std::optional<Growth> growth = growthFor(mode);
            if (!growth) return false;
            const int oldWidth = growth->oldWidth;
            const int oldHeight = growth->oldHeight;
            const int newWidth = growth->newWidth;
            const int newHeight = growth->newHeight;
            if (!growth->fits()) {
                QVLogWarn("virtual display: the screen cannot grow to {}x{} (at most {}x{})", newWidth, newHeight,
                          growth->maxWidth, growth->maxHeight);
                return false;
            }
            xcb_generic_error_t* err = xcb_request_check(
                conn_, xcb_randr_set_screen_size_checked(conn_, screen_->root, uint16_t(newWidth), uint16_t(newHeight),
                                                         screen_->width_in_millimeters, screen_->height_in_millimeters));
            if (err) {
                QVLogWarn("virtual display: the server refused the screen size {}x{} (error {})", newWidth, newHeight,
                          int(err->error_code));
                std::free(err);
                return false;
            }
            savedWidth_ = oldWidth;
            savedHeight_ = oldHeight;
            grown_ = true;
            nameAtom_ = atom(descriptor_.name.toUtf8());
            if (nameAtom_) keepDesktopPrimary();
            if (!nameAtom_ || !setMonitor(QRect(oldWidth, 0, mode.width, mode.height))) {
                QVLogWarn("virtual display: the server refused the monitor");
                restorePrimary();
                restoreScreen();
                return false;
            }
            monitorUp_ = true;
            size_ = QSizeF(mode.width, mode.height);
            id = nameAtom_;
            notice = listener_;
        }
        // X has no vendor numbers for a monitor: the one made here is ours by its name.
        if (notice) notice(id, kDisplayAddFlag, descriptor_.vendorID, descriptor_.productID);
        return true;
    }

    void destroyDisplay() override {
        std::lock_guard lock(mutex_);
        if (conn_ && monitorUp_) {
            std::free(xcb_request_check(conn_, xcb_randr_delete_monitor_checked(conn_, screen_->root, nameAtom_)));
        }
        monitorUp_ = false;
        restorePrimary();
        restoreScreen();
        created_ = false;
    }

    QSizeF modeSize(quint32 displayId) override {
        std::lock_guard lock(mutex_);
        return monitorUp_ && displayId == nameAtom_ ? size_ : QSizeF();
    }

    void setListener(Listener listener) override {
        std::lock_guard lock(mutex_);
        listener_ = std::move(listener);
    }

    VirtualDisplayAvailability availability(const VirtualDisplayMode& mode) override {
        using Reason = VirtualDisplayAvailability::Reason;
        std::lock_guard lock(mutex_);
        // Ours is up: the screen is full because of it.
        if (monitorUp_) return {};
        if (!connect()) return {Reason::NoMonitors, {}};
        const std::optional<Growth> growth = growthFor(mode);
        if (!growth) return {Reason::NoMonitors, {}};
        if (!growth->fits()) return {Reason::ScreenAtMaximum, QSize(growth->maxWidth, growth->maxHeight)};
        return {};
    }

private:
    // The screen today, and what it becomes with a display of the mode to its right.
    struct Growth {
        int oldWidth = 0, oldHeight = 0;
        int newWidth = 0, newHeight = 0;
        int maxWidth = 0, maxHeight = 0;
        bool fits() const { return newWidth <= maxWidth && newHeight <= maxHeight; }
    };

    // Connected and locked; nothing when the server does not answer.
    std::optional<Growth> growthFor(const VirtualDisplayMode& mode) {
        XcbReply<xcb_randr_get_screen_size_range_reply_t> range(
            xcb_randr_get_screen_size_range_reply(conn_, xcb_randr_get_screen_size_range(conn_, screen_->root), nullptr));
        if (!range) return std::nullopt;
        // The connection's setup data keeps the size of its start: ask the root for today's.
        XcbReply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, screen_->root), nullptr));
        if (!geometry) return std::nullopt;
        Growth g;
        g.oldWidth = geometry->width;
        g.oldHeight = geometry->height;
        g.newWidth = g.oldWidth + mode.width;
        g.newHeight = std::max(g.oldHeight, mode.height);
        g.maxWidth = range->max_width;
        g.maxHeight = range->max_height;
        return g;
    }

    bool connect() {
        if (conn_) return true;
        const QByteArray display = displayName_.isEmpty() ? qgetenv("DISPLAY") : displayName_.toLocal8Bit();
        if (display.isEmpty()) return false;
        int screenNumber = 0;
        conn_ = xcb_connect(display.constData(), &screenNumber);
        if (!conn_ || xcb_connection_has_error(conn_)) {
            if (conn_) xcb_disconnect(conn_);
            conn_ = nullptr;
            return false;
        }
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
        for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
        screen_ = it.data;
        XcbReply<xcb_randr_query_version_reply_t> version(
            xcb_randr_query_version_reply(conn_, xcb_randr_query_version(conn_, 1, 5), nullptr));
        // Monitors came with RandR 1.5.
        if (!screen_ || !version || version->major_version < 1 ||
            (version->major_version == 1 && version->minor_version < 5)) {
            xcb_disconnect(conn_);
            conn_ = nullptr;
            return false;
        }
        return true;
    }

    xcb_atom_t atom(const QByteArray& name) {
        XcbReply<xcb_intern_atom_reply_t> r(
            xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, uint16_t(name.size()), name.constData()), nullptr));
        return r ? r->atom : 0;
    }

    bool setMonitor(QRect r) {
        return setRandrMonitor(conn_, screen_->root, nameAtom_, r, false, quint32(descriptor_.widthMm),
                               quint32(descriptor_.heightMm));
    }

    // The desktop's own monitor stays the primary one. Where none is marked, desktops take the
    // first monitor listed, which ours may become, and move their panels onto its empty area.
    void keepDesktopPrimary() {
        const std::vector<RandrMonitor> monitors = randrMonitors(conn_, screen_->root);
        const RandrMonitor* own = nullptr;
        for (const RandrMonitor& m : monitors) {
            if (m.primary) return;
            if (!own && m.name != nameAtom_) own = &m;
        }
        if (!own) return;
        if (!own->outputs.empty()) {
            xcb_generic_error_t* err = xcb_request_check(
                conn_, xcb_randr_set_output_primary_checked(conn_, screen_->root, own->outputs.front()));
            if (err) {
                QVLogWarn("virtual display: the desktop's output was not made primary (error {})", int(err->error_code));
                std::free(err);
                return;
            }
            primaryOutput_ = own->outputs.front();
        } else if (setRandrMonitor(conn_, screen_->root, own->name, own->rect, true, own->widthMm, own->heightMm)) {
            primaryMonitor_ = *own;
        }
    }

    // The primary mark goes where it was, unless someone moved it meanwhile.
    void restorePrimary() {
        if (!conn_) return;
        if (primaryOutput_ != XCB_NONE) {
            XcbReply<xcb_randr_get_output_primary_reply_t> now(
                xcb_randr_get_output_primary_reply(conn_, xcb_randr_get_output_primary(conn_, screen_->root), nullptr));
            if (now && now->output == primaryOutput_) {
                std::free(xcb_request_check(conn_, xcb_randr_set_output_primary_checked(conn_, screen_->root, XCB_NONE)));
            }
            primaryOutput_ = XCB_NONE;
        }
        if (primaryMonitor_) {
            const RandrMonitor& m = *primaryMonitor_;
            for (const RandrMonitor& now : randrMonitors(conn_, screen_->root)) {
                if (now.name == m.name && now.primary) setRandrMonitor(conn_, screen_->root, m.name, now.rect, false, m.widthMm, m.heightMm);
            }
            primaryMonitor_.reset();
        }
    }

    void restoreScreen() {
        if (!grown_ || !conn_) return;
        xcb_generic_error_t* err = xcb_request_check(
            conn_, xcb_randr_set_screen_size_checked(conn_, screen_->root, uint16_t(savedWidth_), uint16_t(savedHeight_),
                                                     screen_->width_in_millimeters, screen_->height_in_millimeters));
        if (err) {
            QVLogWarn("virtual display: the screen was not given back its size {}x{} (error {})", savedWidth_,
                      savedHeight_, int(err->error_code));
            std::free(err);
        }
        grown_ = false;
    }

    QString displayName_;
    std::mutex mutex_;
    xcb_connection_t* conn_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    VirtualDisplayDescriptor descriptor_;
    Listener listener_;
    xcb_atom_t nameAtom_ = 0;
    // What was made primary here, to be given back.
    xcb_randr_output_t primaryOutput_ = XCB_NONE;
    std::optional<RandrMonitor> primaryMonitor_;
    bool created_ = false;
    bool grown_ = false;
    bool monitorUp_ = false;
    int savedWidth_ = 0;
    int savedHeight_ = 0;
    QSizeF size_;
};

}  // namespace

std::unique_ptr<QVVirtualDisplayBackend> makeSystemVirtualDisplayBackend(const QString& displayName) {
    if (displayName.isEmpty() && desktopBackend().kind == DesktopBackendKind::Portal) return makeWaylandVirtualDisplayBackend();
    return std::make_unique<RandRVirtualDisplay>(displayName);
}
