#include "platform/linux/RandrMonitors.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

bool RandrMonitor::matchesId(quint32 displayId) const {
    if (!displayId) return false;
    return name == displayId || std::find(outputs.begin(), outputs.end(), displayId) != outputs.end();
}

std::vector<RandrMonitor> randrMonitors(xcb_connection_t* conn, xcb_window_t root) {
    std::vector<RandrMonitor> out;
    if (!conn) return out;
    xcb_randr_get_monitors_reply_t* raw =
        xcb_randr_get_monitors_reply(conn, xcb_randr_get_monitors(conn, root, 1), nullptr);
    if (!raw) return out;
    std::unique_ptr<xcb_randr_get_monitors_reply_t, decltype(&std::free)> reply(raw, &std::free);
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        RandrMonitor m;
        m.rect = QRect(it.data->x, it.data->y, it.data->width, it.data->height);
        m.primary = it.data->primary;
        m.name = it.data->name;
        const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(it.data);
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
