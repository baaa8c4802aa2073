/*
 * Reads the monitors of an X screen into plain RandrMonitor values, picks one out of such a list,
 * and defines a monitor on the server. A list is a snapshot: the server's reply is freed once its
 * contents are copied. The two lookups return pointers into the caller's vector, so these last
 * only as long as that vector stays unchanged. Defining a monitor builds the request by hand and
 * waits for the server's verdict.
 */
#include "platform/linux/RandrMonitors.h"

#include "platform/linux/XcbReply.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sys/uio.h>

#include <xcb/xcbext.h>

bool RandrMonitor::matchesId(quint32 displayId) const {
    // Zero names no monitor: without this, a RandrMonitor whose name is still 0 would match it.
    if (!displayId) return false;
    return name == displayId || std::find(outputs.begin(), outputs.end(), displayId) != outputs.end();
}

std::vector<RandrMonitor> randrMonitors(xcb_connection_t* conn, xcb_window_t root) {
    if (!conn) return {};
    // The 1 asks for active monitors only.
    return randrMonitors(conn, xcb_randr_get_monitors(conn, root, 1));
}

std::vector<RandrMonitor> randrMonitors(xcb_connection_t* conn, xcb_randr_get_monitors_cookie_t request) {
    std::vector<RandrMonitor> out;
    if (!conn) return out;
    xcb_randr_get_monitors_reply_t* raw = xcb_randr_get_monitors_reply(conn, request, nullptr);
    if (!raw) return out;
    XcbReply<xcb_randr_get_monitors_reply_t> reply(raw);
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        RandrMonitor m;
        m.rect = QRect(it.data->x, it.data->y, it.data->width, it.data->height);
        m.primary = it.data->primary;
        m.name = it.data->name;
        m.widthMm = it.data->width_in_millimeters;
        m.heightMm = it.data->height_in_millimeters;
        const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(it.data);
        // The output ids lie in the reply itself, so they are copied before it is freed.
        m.outputs.assign(outputs, outputs + xcb_randr_monitor_info_outputs_length(it.data));
        out.push_back(std::move(m));
    }
    return out;
}

const RandrMonitor* mainRandrMonitor(const std::vector<RandrMonitor>& all) {
    for (const RandrMonitor& m : all)
        if (m.primary) return &m;
    return all.empty() ? nullptr : &all.front();
}

const RandrMonitor* findRandrMonitor(const std::vector<RandrMonitor>& all, quint32 displayId) {
    for (const RandrMonitor& m : all)
        if (m.matchesId(displayId)) return &m;
    return nullptr;
}

bool setRandrMonitor(xcb_connection_t* conn, xcb_window_t root, xcb_atom_t name, QRect rect, bool primary,
                     quint32 widthMm, quint32 heightMm) {
    xcb_randr_monitor_info_t info{};
    info.name = name;
    info.primary = primary ? 1 : 0;
    info.automatic = 0;
    info.nOutput = 0;
    // The protocol carries positions as signed and sizes as unsigned 16-bit numbers, so the caller
    // keeps the rectangle within them: a width of 65536 would arrive as 0.
    info.x = int16_t(rect.x());
    info.y = int16_t(rect.y());
    info.width = uint16_t(rect.width());
    info.height = uint16_t(rect.height());
    info.width_in_millimeters = widthMm;
    info.height_in_millimeters = heightMm;
    // Sent by hand: libxcb 1.15's own SetMonitor sends an uninitialised trailing iovec.
    xcb_randr_set_monitor_request_t out{};
    out.window = root;
    // xcb_send_request uses the two entries before the vector it is given for itself, so the
    // request's own parts start at index 2.
    struct iovec parts[4];
    parts[2].iov_base = &out;
    parts[2].iov_len = sizeof(out);
    parts[3].iov_base = &info;
    parts[3].iov_len = sizeof(info);
    static const xcb_protocol_request_t request = {2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    xcb_void_cookie_t cookie = {xcb_send_request(conn, XCB_REQUEST_CHECKED, parts + 2, &request)};
    xcb_generic_error_t* err = xcb_request_check(conn, cookie);
    const bool refused = err != nullptr;
    std::free(err);
    // xcb_request_check also gives null when the connection broke, so a missing error alone does
    // not prove that the server took the monitor.
    return !refused && !xcb_connection_has_error(conn);
}
