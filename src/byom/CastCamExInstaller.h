#pragma once

#include "byom/CastCamDrvInstaller.h"

#include <QString>
#include <QtGlobal>
#include <functional>
#include <memory>

class PrivilegedRunner;
class Timer;

// Posted (no object, main thread) when the virtual camera device appears.
inline constexpr const char* kCamExApprovedNotify = "camExApprovedNotify";

// What the system has of the virtual camera: the v4l2loopback device published under the
// camera's label, the module loaded, the module installed for the running kernel.
struct VirtualCameraDriverFacts {
    bool devicePresent = false;
    bool moduleLoaded = false;
    bool moduleAvailable = false;
};

enum class CamDrvState {
    Installed,            // the device is there
    Loadable,             // the module is installed but not loaded: the helper can load it
    LoadedWithoutDevice,  // the module was loaded without our device: it must be unloaded first
    Missing,              // the module is not installed: the user installs v4l2loopback-dkms
};

CamDrvState camDrvStateFor(const VirtualCameraDriverFacts& facts);

// The virtual camera's driver on Linux: the v4l2loopback device with the camera's label. The
// launch only looks (it never asks for a password); while the device is missing it looks again
// every few seconds, so a device loaded by hand is noticed. Loading the module through the
// administrator helper happens only when the user asks for it in the approval window.
// Main thread.
class CastCamExInstaller final : public CastCamDrvInstaller {
public:
    static constexpr qint64 kRecheckMs = 3000;
    using Probe = std::function<VirtualCameraDriverFacts()>;

    // probe: the system's facts (systemProbe() in the running application); runner: the
    // administrator helper (null: the shared one).
    explicit CastCamExInstaller(Probe probe, PrivilegedRunner* runner = nullptr);
    ~CastCamExInstaller() override;

    bool isCamDrvInstalled() override { return isInstalled; }
    void installCamDrv() override;

    // The driver's state now (looks again; a device that appeared is taken as installed).
    CamDrvState state();
    // Loads the module through the helper's fixed verb (one authentication prompt). done gets
    // whether the device is there afterwards, on the main thread.
    void loadCamDrv(std::function<void(bool installed)> done = {});
    bool isLoading() const { return loading_; }

    // The running system's facts; devicePresent answers whether the labelled device exists.
    static Probe systemProbe(std::function<bool()> devicePresent);

    bool isInstalled = false;

private:
    // Looks at the system; on the device's arrival records it and posts the notification.
    VirtualCameraDriverFacts check();
    void watch();

    Probe probe_;
    PrivilegedRunner* runner_;
    bool loading_ = false;
    std::unique_ptr<Timer> recheck_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
