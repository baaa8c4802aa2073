#pragma once

#include "platform/ScreenRecordingPermission.h"

// A screen-recording grant a test can withhold; it counts the system prompts asked for.
class FakeScreenRecordingPermission final : public ScreenRecordingPermission {
public:
    ~FakeScreenRecordingPermission() override { uninstall(); }
    void install() { ScreenRecordingPermission::setCurrent(this); }
    void uninstall() {
        if (&ScreenRecordingPermission::current() == this) ScreenRecordingPermission::setCurrent(nullptr);
    }

    bool canRecordScreen() override { return granted; }
    void showScreenRecordingPrompt() override { ++prompts; }

    bool granted = true;
    int prompts = 0;
};
