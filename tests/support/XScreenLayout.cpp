/*
 * Talks RandR over xcb to change and read the layout of the X display named by the caller. A call
 * that needs the server opens its own connection, waits for the answers and closes it, so the
 * server alone holds the state between calls. Failures come back as false, an empty list or an
 * empty size. Set the screen size before showing an output: the shown area must fit in the screen,
 * and resizing switches off the CRTCs that showing an output turned on.
 */
#include "XScreenLayout.h"

#include <cstdlib>
#include <xcb/randr.h>
#include <xcb/xcb.h>

namespace {

// A connection to the display that asked for RandR 1.5; c is null where the display cannot be
// reached.
struct RandrSession {
    explicit RandrSession(const QString& display) {
        // xcb_connect does not return null on failure but a connection in an error state, which
        // must still be disconnected to free it.
        xcb_connection_t* conn = xcb_connect(display.toLocal8Bit().constData(), nullptr);
        if (xcb_connection_has_error(conn)) {
            xcb_disconnect(conn);
            return;
        }
        c = conn;
        // This is the first screen of the server, whatever screen number the display string
        // carries. The pointer leads into the connection's own setup data, so it must not be used
        // after the disconnect.
        screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        // The version has to be announced before other RandR requests, and the monitor list needs
        // 1.5. The reply itself is not looked at; free accepts null.
        std::free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    }
    ~RandrSession() {
        if (c) xcb_disconnect(c);
    }
    // A copy would disconnect the same connection a second time.
    RandrSession(const RandrSession&) = delete;
    RandrSession& operator=(const RandrSession&) = delete;
    // The screen's outputs and CRTCs as they are now; null when not answered. The caller frees it.
    xcb_randr_get_screen_resources_current_reply_t* resources() const {
        return xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, screen->root), nullptr);
    }
    xcb_connection_t* c = nullptr;
    const xcb_screen_t* screen = nullptr;
};

}  // namespace

bool setScreenSize(const QString& display, int width, int height) {
    const RandrSession session(display);
    if (!session.c) return false;
    xcb_connection_t* c = session.c;
    const xcb_screen_t* screen = session.screen;
    // Xvfb's one output shows the whole framebuffer; it is switched off so the screen may shrink.
    auto* res = session.resources();
    if (res) {
        const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(res);
        // No mode and no outputs turns a CRTC off. The server refuses a screen size that an active
        // CRTC does not fit in, so this comes before the resize.
        for (int i = 0; i < xcb_randr_get_screen_resources_current_crtcs_length(res); ++i) {
            std::free(xcb_randr_set_crtc_config_reply(
                c, xcb_randr_set_crtc_config(c, crtcs[i], XCB_CURRENT_TIME, res->config_timestamp, 0, 0, XCB_NONE,
                                             XCB_RANDR_ROTATION_ROTATE_0, 0, nullptr),
                nullptr));
        }
        std::free(res);
    }
    // The size in millimetres is worked out for 96 dpi, 25.4 / 96 mm per pixel in whole numbers:
    // 1920 pixels give 508 mm, 1080 give 285.
    xcb_generic_error_t* err = xcb_request_check(
        c, xcb_randr_set_screen_size_checked(c, screen->root, uint16_t(width), uint16_t(height),
                                             uint32_t(width * 254 / 960), uint32_t(height * 254 / 960)));
    std::free(err);
    return err == nullptr;
}

bool showOutput(const QString& display, int width, int height, bool primary) {
    const RandrSession session(display);
    if (!session.c) return false;
    xcb_connection_t* c = session.c;
    const xcb_screen_t* screen = session.screen;
    bool ok = false;
    auto* res = session.resources();
    if (res && xcb_randr_get_screen_resources_current_crtcs_length(res) > 0 &&
        xcb_randr_get_screen_resources_current_outputs_length(res) > 0) {
        const xcb_randr_crtc_t crtc = xcb_randr_get_screen_resources_current_crtcs(res)[0];
        xcb_randr_output_t output = xcb_randr_get_screen_resources_current_outputs(res)[0];
        const QByteArray name = QStringLiteral("%1x%2").arg(width).arg(height).toLatin1();
        xcb_randr_mode_info_t info{};
        info.width = uint16_t(width);
        info.height = uint16_t(height);
        info.dot_clock = uint32_t(width * height * 60);
        // Totals equal to the visible size mean no blanking, so the dot clock of width * height *
        // 60 comes out as a 60 Hz refresh.
        info.htotal = uint16_t(width);
        info.vtotal = uint16_t(height);
        info.name_len = uint16_t(name.size());
        auto* mode = xcb_randr_create_mode_reply(c, xcb_randr_create_mode(c, screen->root, info, uint32_t(name.size()), name.constData()),
                                                 nullptr);
        if (mode) {
            // An output takes only modes on its own list. An error here is dropped because the
            // CRTC request below would then fail and leave ok false.
            std::free(xcb_request_check(c, xcb_randr_add_output_mode_checked(c, output, mode->mode)));
            auto* set = xcb_randr_set_crtc_config_reply(
                c, xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, res->config_timestamp, 0, 0, mode->mode,
                                             XCB_RANDR_ROTATION_ROTATE_0, 1, &output),
                nullptr);
            // A reply may arrive and still carry a failure status, so both are checked.
            ok = set && set->status == XCB_RANDR_SET_CONFIG_SUCCESS;
            std::free(set);
            std::free(mode);
        }
    }
    std::free(res);
    // The mark is set over a second connection, and only once the output is shown. With primary
    // false this clears an earlier mark.
    return ok && markPrimary(display, primary);
}

bool markPrimary(const QString& display, bool primary) {
    const RandrSession session(display);
    if (!session.c) return false;
    auto* res = session.resources();
    bool ok = false;
    if (res && xcb_randr_get_screen_resources_current_outputs_length(res) > 0) {
        const xcb_randr_output_t output = xcb_randr_get_screen_resources_current_outputs(res)[0];
        // Naming no output is how RandR clears the primary mark.
        xcb_generic_error_t* err = xcb_request_check(
            session.c, xcb_randr_set_output_primary_checked(session.c, session.screen->root,
                                                            primary ? output : xcb_randr_output_t(XCB_NONE)));
        ok = !err;
        std::free(err);
    }
    std::free(res);
    return ok;
}

std::ostream& operator<<(std::ostream& out, const ListedMonitor& m) {
    return out << m.name.toStdString() << " " << m.rect.x() << "," << m.rect.y() << " " << m.rect.width() << "x"
               << m.rect.height() << (m.primary ? " primary" : "");
}

std::vector<ListedMonitor> listedMonitors(const QString& display, bool active) {
    std::vector<ListedMonitor> out;
    const RandrSession session(display);
    if (!session.c) return out;
    xcb_connection_t* c = session.c;
    const xcb_screen_t* screen = session.screen;
    auto* reply = xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen->root, active), nullptr);
    if (reply) {
        // Entries vary in length, as each is followed by its outputs, so only the iterator can
        // step to the next.
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem; xcb_randr_monitor_info_next(&it)) {
            ListedMonitor m;
            m.rect = QRect(it.data->x, it.data->y, it.data->width, it.data->height);
            m.primary = it.data->primary;
            // A monitor's name is an atom, which costs one more round trip; without an answer the
            // monitor is still listed, with an empty name.
            auto* name = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, it.data->name), nullptr);
            if (name) {
                m.name = QString::fromLatin1(xcb_get_atom_name_name(name), xcb_get_atom_name_name_length(name));
                std::free(name);
            }
            out.push_back(m);
        }
        std::free(reply);
    }
    return out;
}

QSize screenSize(const QString& display) {
    xcb_connection_t* c = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    // A default QSize is -1 by -1, which counts as empty, and is what the caller gets on failure.
    QSize size;
    if (!xcb_connection_has_error(c)) {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, screen->root), nullptr);
        if (g) size = QSize(g->width, g->height);
        std::free(g);
    }
    xcb_disconnect(c);
    return size;
}
