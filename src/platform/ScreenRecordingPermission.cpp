#include "platform/ScreenRecordingPermission.h"

#include "platform/DesktopBackend.h"
#include "platform/FreshStart.h"

#include <atomic>

namespace {

class SystemScreenRecordingPermission final : public ScreenRecordingPermission {
public:
    bool canRecordScreen() override { return true; }
    void showScreenRecordingPrompt() override {}
};

std::atomic<ScreenRecordingPermission*> g_installedPermissionProbe{nullptr};
[[maybe_unused]] const bool kScreenRecordingPermissionFreshStart = FreshStart::registerReset([] { ScreenRecordingPermission::setCurrent(nullptr); });

}  // namespace

ScreenRecordingPermission& portalScreenRecordingPermission();  // linux/PortalScreenCapture.cpp

ScreenRecordingPermission& ScreenRecordingPermission::current() {
    static SystemScreenRecordingPermission system;
    ScreenRecordingPermission* installed = g_installedPermissionProbe.load();
    if (installed) return *installed;
    return desktopBackend().kind == DesktopBackendKind::Portal ? portalScreenRecordingPermission() : system;
}

void ScreenRecordingPermission::setCurrent(ScreenRecordingPermission* probe) { g_installedPermissionProbe.store(probe); }
