#pragma once

// The RandR layout of a test's own X server, set and read as a desktop's would be: a screen that
// may grow (Xvfb started with a framebuffer larger than the screen), an output showing part of
// it, and the monitors desktops place their panels by.

#include <QRect>
#include <QSize>
#include <QString>
#include <ostream>
#include <vector>

// Sets the root's size; the framebuffer Xvfb started with is the most it can grow back to.
// Xvfb's one output is switched off first, so the screen may shrink below it.
bool setScreenSize(const QString& display, int width, int height);

// Shows the screen's area from (0, 0) at the given size on the server's first output, as a
// desktop's own monitor, marked primary or not.
bool showOutput(const QString& display, int width, int height, bool primary);
// Marks the server's first output primary, as a user does, or clears the mark.
bool markPrimary(const QString& display, bool primary);

// The size of the root window now; empty when the display cannot be reached.
QSize screenSize(const QString& display);

// The monitors as the server lists them to desktops, in its order.
struct ListedMonitor {
    QString name;
    QRect rect;
    bool primary = false;
    bool operator==(const ListedMonitor&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ListedMonitor& m);

// With active false also the monitors no output shows.
std::vector<ListedMonitor> listedMonitors(const QString& display, bool active = true);
