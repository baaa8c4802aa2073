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
    PromptNotice promptNotice() override { return notice; }

    bool granted = true;
    int prompts = 0;
    PromptNotice notice;
};
