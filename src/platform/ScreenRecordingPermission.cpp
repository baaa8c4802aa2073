#include "platform/ScreenRecordingPermission.h"

#include <atomic>

namespace {

class SystemScreenRecordingPermission final : public ScreenRecordingPermission {
public:
    bool canRecordScreen() override { return true; }
    void showScreenRecordingPrompt() override {}
};

std::atomic<ScreenRecordingPermission*> g_installed{nullptr};

}  // namespace

ScreenRecordingPermission& ScreenRecordingPermission::current() {
    static SystemScreenRecordingPermission system;
    ScreenRecordingPermission* installed = g_installed.load();
    return installed ? *installed : system;
}

void ScreenRecordingPermission::setCurrent(ScreenRecordingPermission* probe) { g_installed.store(probe); }
