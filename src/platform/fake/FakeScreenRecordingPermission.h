#pragma once

#include "platform/NotificationCenter.h"
#include "platform/ScreenRecordingPermission.h"

#include <utility>
#include <vector>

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
    void whenPromptNoticeKnown(std::function<void(const PromptNotice&)> done) override {
        if (noticeKnown) done(notice);
        else noticeWaiters.push_back(std::move(done));
    }

    // The system tells what its prompt asks (notice), to those who waited for it.
    void tellNotice() {
        noticeKnown = true;
        for (auto& done : std::exchange(noticeWaiters, {})) done(notice);
    }
    // The user answers the system's prompt.
    void answer(bool grant) {
        granted = grant;
        NotificationCenter::defaultCenter().post(QString::fromLatin1(kScreenRecordingAnsweredNotification), QVariant(),
                                                 {{QString::fromLatin1(kScreenRecordingGrantedKey), grant}});
    }

    bool granted = true;
    int prompts = 0;
    PromptNotice notice;
    bool noticeKnown = true;
    std::vector<std::function<void(const PromptNotice&)>> noticeWaiters;
};
