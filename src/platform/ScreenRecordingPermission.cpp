/*
 * Chooses who answers whether the screen may be read, anew on each call of current: an installed
 * probe comes first, then the portal's where the desktop backend is the portal, and otherwise a
 * fixed yes that has no prompt to show.
 */
#include "platform/ScreenRecordingPermission.h"

#include "platform/DesktopBackend.h"
#include "platform/Installed.h"


namespace {

class SystemScreenRecordingPermission final : public ScreenRecordingPermission {
public:
    bool canRecordScreen() override { return true; }
    void showScreenRecordingPrompt() override {}
};

}  // namespace

ScreenRecordingPermission& portalScreenRecordingPermission();  // linux/PortalScreenCapture.cpp

ScreenRecordingPermission& ScreenRecordingPermission::current() {
    static SystemScreenRecordingPermission system;
    ScreenRecordingPermission* installed = Installed<ScreenRecordingPermission>::get();
    if (installed) return *installed;
    return desktopBackend().kind == DesktopBackendKind::Portal ? portalScreenRecordingPermission() : system;
}

void ScreenRecordingPermission::setCurrent(ScreenRecordingPermission* probe) { Installed<ScreenRecordingPermission>::set(probe); }
