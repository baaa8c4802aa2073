#pragma once

#include <QRect>
#include <QtGlobal>
#include <vector>

#include <xcb/randr.h>
#include <xcb/xcb.h>

// The RandR 1.5 monitors of a screen, shared by input injection and screen capture so both
// read a display id the same way: a monitor is named by its name atom or by any of its outputs.
struct RandrMonitor {
    QRect rect;  // root-window coordinates
    bool primary = false;
    xcb_atom_t name = 0;
    quint32 widthMm = 0, heightMm = 0;
    std::vector<xcb_randr_output_t> outputs;

    bool matchesId(quint32 displayId) const;
};

// Every monitor of root; empty when the server has no RandR 1.5 (the caller asked for the
// version before) or cannot be asked.
std::vector<RandrMonitor> randrMonitors(xcb_connection_t* conn, xcb_window_t root);
// The same from a request already sent, so a caller can wait for it together with others.
std::vector<RandrMonitor> randrMonitors(xcb_connection_t* conn, xcb_randr_get_monitors_cookie_t request);
// The primary monitor, else the first; null when there is none.
const RandrMonitor* mainRandrMonitor(const std::vector<RandrMonitor>& all);
// The monitor a display id names; null when none does.
const RandrMonitor* findRandrMonitor(const std::vector<RandrMonitor>& all, quint32 displayId);
// Adds (or replaces, by name) a monitor of root: a name atom, a rectangle in root coordinates
// and a physical size, no outputs. False when the server refuses it.
bool setRandrMonitor(xcb_connection_t* conn, xcb_window_t root, xcb_atom_t name, QRect rect, bool primary,
                     quint32 widthMm, quint32 heightMm);
