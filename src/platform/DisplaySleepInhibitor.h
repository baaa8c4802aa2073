#pragma once

#include "platform/Error.h"

#include <QString>
#include <memory>

// Keeps the display awake and the screen unlocked while something is shown to others (a cast).
// One hold at a time per object; the hold ends with release() or with the object.
class DisplaySleepInhibitor {
public:
    virtual ~DisplaySleepInhibitor() = default;

    // Asks the session to keep the display on. An error when the session offers no such service
    // (no bus, no screen saver); nothing is held then and the caller goes on without it.
    // Asking while a hold is kept changes nothing and succeeds.
    virtual OptionalError inhibit(const QString& application, const QString& reason) = 0;
    // Gives the hold back. Does nothing when none is held, so every way out may call it.
    virtual void release() = 0;
    virtual bool isHeld() const = 0;

    // The session's: org.freedesktop.ScreenSaver on the session bus.
    static std::unique_ptr<DisplaySleepInhibitor> createDefault();
};
