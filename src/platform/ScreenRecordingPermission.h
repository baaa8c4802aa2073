#pragma once

// Whether this application may read the screen, and the system's own prompt for it.
//
// An X11 session gates nothing: any client may read the screen, so the system's answer is
// always granted. A Wayland session asks through the desktop portal's dialog: granted once, the
// portal's restore token is kept and counts as the permission.
class ScreenRecordingPermission {
public:
    virtual ~ScreenRecordingPermission() = default;
    virtual bool canRecordScreen() = 0;
    // Makes the system show its permission prompt, where it has one.
    virtual void showScreenRecordingPrompt() = 0;

    // The process-wide probe: the system's unless a test installed another.
    static ScreenRecordingPermission& current();
    // Installs a probe (nullptr restores the system's). The caller keeps ownership.
    static void setCurrent(ScreenRecordingPermission* probe);
};
