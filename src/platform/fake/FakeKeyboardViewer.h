/*
 * Keeps the keyboard's visibility as a flag that toggle(), show() and hide() change only after a
 * common check has passed. A refused call returns the error and leaves visibility as it was.
 */
#pragma once

#include "platform/KeyboardViewer.h"

// An on-screen keyboard kept in memory; available = false plays a desktop without one.
class FakeKeyboardViewer final : public KeyboardViewer {
public:
    bool isAvailable() override { return available; }
    OptionalError toggle() override {
        // Counted before the check, so refused attempts are included.
        ++toggles;
        if (auto e = check()) return e;
        visible = !visible;
        return std::nullopt;
    }
    OptionalError show() override {
        if (auto e = check()) return e;
        visible = true;
        return std::nullopt;
    }
    OptionalError hide() override {
        if (auto e = check()) return e;
        visible = false;
        return std::nullopt;
    }

    bool available = true;
    bool visible = false;
    int toggles = 0;
    OptionalError failure;

private:
    OptionalError check() const {
        // Being unavailable takes precedence over a failure set by the test.
        if (!available) return Error{QStringLiteral("FakeKeyboard"), 1, QStringLiteral("no on-screen keyboard")};
        return failure;
    }
};
