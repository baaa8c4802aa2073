#pragma once

#include "platform/Error.h"

#include <memory>

// The desktop's on-screen keyboard, shown and hidden at the receiver's request.
class KeyboardViewer {
public:
    virtual ~KeyboardViewer() = default;

    // Whether an on-screen keyboard can be shown here (one runs, or one is installed and can be
    // started). When not, the caller tells the user how to get one instead.
    virtual bool isAvailable() = 0;
    // Shows the keyboard when hidden and hides it when shown; starts it when installed but not
    // running. An error when there is none or it did not answer.
    virtual OptionalError toggle() = 0;
    virtual OptionalError show() = 0;
    virtual OptionalError hide() = 0;

    // The session's: onboard, over its D-Bus interface on the session bus.
    static std::unique_ptr<KeyboardViewer> createDefault();
};
