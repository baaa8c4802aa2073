// The virtual display on X11: an RandR 1.5 monitor to the right of the current screen, named as
// the display is named. The screen is grown to hold it; a server that cannot grow its screen or
// has no monitors refuses the settings. The monitor is recognised again by its name. No output
// shows the area, so the pointer cannot enter it; the desktop's own monitor stays primary.
//
// A run that dies with its display up leaves the monitor, the grown screen and the primary mark
// behind: the X server keeps them. So the instance whose display is up holds a selection of the
// screen, which the server hands back to nobody when that instance's connection goes, and notes on
// the root window what it changed. The next one that takes the selection finds it free and gives
// back what the note and the leftover monitor say.
#include "platform/DesktopBackend.h"
#include "platform/QVVirtualDisplayManager.h"

#include "platform/Log.h"
#include "platform/linux/RandrMonitors.h"
#include "platform/linux/XcbReply.h"

#include <QByteArray>
#include <QRect>
#include <QtGlobal>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <xcb/randr.h>
#include <xcb/xcb.h>

namespace {

// What a run changed on the root window while its display is up: the screen's size before it grew
// and the output or monitor it marked primary (0 where it marked none).
constexpr char kNoteProperty[] = "_QUORVI_VIRTUAL_DISPLAY";
struct Note {
    quint32 width = 0, height = 0;
    xcb_randr_output_t primaryOutput = XCB_NONE;
    xcb_atom_t primaryMonitor = XCB_NONE;
};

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
            if (!hold()) {
                QVLogWarn("virtual display: another running instance shows its extended display on this screen");
                return false;
            }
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
            // Noted before anything changes, so a run that dies at any step leaves what to give back.
            savedWidth_ = oldWidth;
            savedHeight_ = oldHeight;
            writeNote();
            if (!setScreenSize(newWidth, newHeight)) return false;
            grown_ = true;
            nameAtom_ = atom(descriptor_.name.toUtf8());
            if (nameAtom_) keepDesktopPrimary();
            writeNote();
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
        if (conn_ && holder_) std::free(xcb_request_check(conn_, xcb_delete_property_checked(conn_, screen_->root, atom(kNoteProperty))));
        release();
        created_ = false;
    }

    void removeLeftovers() override {
        std::lock_guard lock(mutex_);
        // While this one holds the screen, nothing there is left over.
        if (holder_ || !connect()) return;
        if (hold()) release();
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
        screenNumber_ = screenNumber;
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
            primaryMonitor_ = own->name;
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
        if (primaryMonitor_ != XCB_NONE) {
            for (const RandrMonitor& now : randrMonitors(conn_, screen_->root)) {
                if (now.name == primaryMonitor_ && now.primary)
                    setRandrMonitor(conn_, screen_->root, now.name, now.rect, false, now.widthMm, now.heightMm);
            }
            primaryMonitor_ = XCB_NONE;
        }
    }

    void restoreScreen() {
        if (!grown_ || !conn_) return;
        setScreenSize(savedWidth_, savedHeight_);
        grown_ = false;
    }

    bool setScreenSize(int width, int height) {
        xcb_generic_error_t* err = xcb_request_check(
            conn_, xcb_randr_set_screen_size_checked(conn_, screen_->root, uint16_t(width), uint16_t(height),
                                                     screen_->width_in_millimeters, screen_->height_in_millimeters));
        if (!err) return true;
        QVLogWarn("virtual display: the server refused the screen size {}x{} (error {})", width, height, int(err->error_code));
        std::free(err);
        return false;
    }

    // The selection that marks the screen's display as held by a running instance.
    xcb_atom_t holderSelection() {
        return atom(QByteArrayLiteral("_QUORVI_VIRTUAL_DISPLAY_S") + QByteArray::number(screenNumber_));
    }

    // Takes the screen's holder selection for a window of this connection, unless another running
    // instance holds it; a holder that died left it to nobody, and its leftovers are given back
    // before this one takes over. The server is grabbed meanwhile: no other instance can look and
    // take in between, nor put up its display while the leftovers go.
    bool hold() {
        if (holder_) return true;
        const xcb_atom_t selection = holderSelection();
        if (!selection) return false;
        const xcb_window_t window = xcb_generate_id(conn_);
        const uint32_t overrideRedirect = 1;
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window, screen_->root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, &overrideRedirect);
        xcb_grab_server(conn_);
        XcbReply<xcb_get_selection_owner_reply_t> owner(
            xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, selection), nullptr));
        const bool unheld = owner && owner->owner == XCB_NONE;
        if (unheld) {
            xcb_set_selection_owner(conn_, window, selection, XCB_CURRENT_TIME);
            giveBackLeftovers();
        }
        xcb_ungrab_server(conn_);
        if (!unheld) {
            xcb_destroy_window(conn_, window);
            xcb_flush(conn_);
            return false;
        }
        xcb_flush(conn_);
        holder_ = window;
        return true;
    }

    // The selection goes back to nobody with its window.
    void release() {
        if (!holder_ || !conn_) return;
        xcb_destroy_window(conn_, holder_);
        xcb_flush(conn_);
        holder_ = XCB_NONE;
    }

    void writeNote() {
        const std::array<quint32, 4> note{quint32(savedWidth_), quint32(savedHeight_), primaryOutput_, primaryMonitor_};
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, screen_->root, atom(kNoteProperty), XCB_ATOM_CARDINAL, 32,
                            uint32_t(note.size()), note.data());
    }

    std::optional<Note> readNote(xcb_atom_t property) {
        XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            conn_, xcb_get_property(conn_, 0, screen_->root, property, XCB_ATOM_CARDINAL, 0, 4), nullptr));
        if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) != 16) return std::nullopt;
        const auto* v = static_cast<const quint32*>(xcb_get_property_value(reply.get()));
        return Note{v[0], v[1], v[2], v[3]};
    }

    // What a run that died with its display up left: its monitor goes, the primary mark it set
    // goes back, and the screen returns to the size its outputs need (to the size before it grew
    // where no output shows anything).
    void giveBackLeftovers() {
        const xcb_atom_t noteProperty = atom(kNoteProperty);
        const xcb_atom_t name = atom(QByteArray(kQVVirtualDisplayName));
        if (!noteProperty || !name) return;
        const std::optional<Note> note = readNote(noteProperty);
        const std::vector<RandrMonitor> before = randrMonitors(conn_, screen_->root);
        const bool monitorLeft =
            std::any_of(before.begin(), before.end(), [&](const RandrMonitor& m) { return m.name == name; });
        if (!note && !monitorLeft) return;
        QVLogInfo("virtual display: a run that ended without removing its display left it; it is given back");
        if (monitorLeft) std::free(xcb_request_check(conn_, xcb_randr_delete_monitor_checked(conn_, screen_->root, name)));
        if (note) {
            primaryOutput_ = note->primaryOutput;
            primaryMonitor_ = note->primaryMonitor;
            restorePrimary();
        }
        QRect needed;
        for (const RandrMonitor& m : randrMonitors(conn_, screen_->root)) needed |= QRect(QPoint(0, 0), m.rect.bottomRight());
        if (needed.isEmpty() && note) needed = QRect(0, 0, int(note->width), int(note->height));
        if (!needed.isEmpty()) {
            XcbReply<xcb_randr_get_screen_size_range_reply_t> range(xcb_randr_get_screen_size_range_reply(
                conn_, xcb_randr_get_screen_size_range(conn_, screen_->root), nullptr));
            XcbReply<xcb_get_geometry_reply_t> now(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, screen_->root), nullptr));
            const int width = std::max(needed.width(), range ? int(range->min_width) : 0);
            const int height = std::max(needed.height(), range ? int(range->min_height) : 0);
            if (now && (now->width != width || now->height != height)) setScreenSize(width, height);
        }
        std::free(xcb_request_check(conn_, xcb_delete_property_checked(conn_, screen_->root, noteProperty)));
    }

    QString displayName_;
    std::mutex mutex_;
    xcb_connection_t* conn_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    VirtualDisplayDescriptor descriptor_;
    Listener listener_;
    xcb_atom_t nameAtom_ = 0;
    int screenNumber_ = 0;
    // What was made primary here, to be given back.
    xcb_randr_output_t primaryOutput_ = XCB_NONE;
    xcb_atom_t primaryMonitor_ = XCB_NONE;
    // The window that holds the screen's holder selection while this one's display is up.
    xcb_window_t holder_ = XCB_NONE;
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
