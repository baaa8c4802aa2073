#pragma once

#include <functional>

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
    // Makes the system show its permission prompt, where it has one. A prompt that answers later
    // posts kScreenRecordingAnsweredNotification (main thread) with the user's answer.
    virtual void showScreenRecordingPrompt() = 0;
    virtual PromptNotice promptNotice() { return {}; }
    // Runs done with the notice once the system has said what its prompt asks; at once where
    // nothing needs asking. Main thread.
    virtual void whenPromptNoticeKnown(std::function<void(const PromptNotice&)> done) { done(promptNotice()); }

    // The process-wide probe: the system's unless a test installed another.
    static ScreenRecordingPermission& current();
    // Installs a probe (nullptr restores the system's). The caller keeps ownership.
    static void setCurrent(ScreenRecordingPermission* probe);
};

// Posted once the user answered the system's prompt; userInfo kScreenRecordingGrantedKey (bool).
inline constexpr const char* kScreenRecordingAnsweredNotification = "screenRecordingAnsweredNoti";
inline constexpr const char* kScreenRecordingGrantedKey = "granted";
