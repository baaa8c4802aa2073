#pragma once

// Whether this application may read the screen, and the system's own prompt for it.
//
// An X11 session gates nothing: any client may read the screen, so the system's answer is
// always granted. A Wayland session asks through the desktop portal's dialog: granted once, the
// portal's restore token is kept and counts as the permission.
class ScreenRecordingPermission {
public:
    // What the user is told before the system's prompt, where that prompt is a dialog that asks
    // more than a yes (the portal's: pick the screen, allow input).
    struct PromptNotice {
        // The caller shows the notice first and asks for the prompt when the user goes on.
        bool beforePrompt = false;
        // The same dialog asks for remote input too.
        bool asksForInput = false;
        // The input consent is kept for later casts (Debian 12's portal forgets it).
        bool inputRemembered = true;
    };

    virtual ~ScreenRecordingPermission() = default;
    virtual bool canRecordScreen() = 0;
    // Makes the system show its permission prompt, where it has one.
    virtual void showScreenRecordingPrompt() = 0;
    virtual PromptNotice promptNotice() { return {}; }

    // The process-wide probe: the system's unless a test installed another.
    static ScreenRecordingPermission& current();
    // Installs a probe (nullptr restores the system's). The caller keeps ownership.
    static void setCurrent(ScreenRecordingPermission* probe);
};
