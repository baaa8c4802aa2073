/*
 * Finds out what the system has of the virtual camera's driver and follows it until the device
 * appears. The probe gathers the facts, camDrvStateFor() ranks them, and check() is the one place
 * here that turns them into isInstalled and the notification. The launch, the repeating timer,
 * state() and the end of a load all go through check(), so whichever sees the device first
 * announces it and the later ones stay silent.
 */
#include "byom/CastCamExInstaller.h"

#include "core/QuorviGlobal.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "support/PrivilegedRunner.h"

#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

CamDrvState camDrvStateFor(const VirtualCameraDriverFacts& facts) {
    // The strongest fact wins, so the order of the tests matters: with the module both loaded and
    // available but no device, the answer is LoadedWithoutDevice, not Loadable.
    if (facts.devicePresent) return CamDrvState::Installed;
    if (facts.moduleLoaded) return CamDrvState::LoadedWithoutDevice;
    if (facts.moduleAvailable) return CamDrvState::Loadable;
    return CamDrvState::Missing;
}

CastCamExInstaller::CastCamExInstaller(Probe probe, PrivilegedRunner* runner)
    : probe_(std::move(probe)), runner_(runner) {}

CastCamExInstaller::~CastCamExInstaller() {
    *alive_ = false;
    if (recheck_) recheck_->stop();
}

void CastCamExInstaller::installCamDrv() {
    const VirtualCameraDriverFacts facts = check();
    if (isInstalled) return;
    switch (camDrvStateFor(facts)) {
    case CamDrvState::Loadable:
        QVLogInfo("virtual camera: v4l2loopback is installed but not loaded; loading waits for the user");
        break;
    case CamDrvState::LoadedWithoutDevice:
        QVLogInfo("virtual camera: v4l2loopback is loaded without the camera's device");
        break;
    case CamDrvState::Missing:
        QVLogInfo("virtual camera: the v4l2loopback module is not installed");
        break;
    case CamDrvState::Installed:
        break;
    }
    watch();
}

CamDrvState CastCamExInstaller::state() { return camDrvStateFor(check()); }

VirtualCameraDriverFacts CastCamExInstaller::check() {
    const VirtualCameraDriverFacts facts = probe_ ? probe_() : VirtualCameraDriverFacts{};
    // Acts only on the change from missing to present. Nothing here sets isInstalled back, so a
    // device that goes away later is not announced again on its return.
    if (facts.devicePresent && !isInstalled) {
        isInstalled = true;
        if (recheck_) recheck_->stop();
        QuorviGlobal::setIsCamExInstalled(true);
        QVLogInfo("virtual camera device is present");
        NotificationCenter::defaultCenter().post(QString::fromLatin1(kCamExApprovedNotify));
    }
    return facts;
}

void CastCamExInstaller::watch() {
    if (!recheck_) recheck_ = Clock::current().createTimer();
    recheck_->start(kRecheckMs, true, [this] { check(); });
}

void CastCamExInstaller::loadCamDrv(std::function<void(bool installed)> done) {
    if (loading_) return;
    // The comma runs check() for its effect on isInstalled, then tests the fresh value, so no
    // password is asked for a device that has appeared meanwhile.
    if (check(), isInstalled) {
        if (done) done(true);
        return;
    }
    loading_ = true;
    QVLogInfo("begin install virtual camera");
    PrivilegedRunner& runner = runner_ ? *runner_ : PrivilegedRunner::shared();
    runner.run(AdminStep{AdminVerb::LoadCameraModule, {}},
               [this, alive = alive_, done = std::move(done)](const AdminOutcome& outcome) {
                   // The helper may answer after the installer is gone; the shared flag outlives
                   // it and is tested before any member is touched.
                   if (!*alive) return;
                   loading_ = false;
                   if (outcome.status == AdminOutcome::Status::Cancelled)
                       QVLogError("install camera,user canceled permission grant...");
                   else if (!outcome.succeeded())
                       QVLogError("virtual camera module not loaded: {} ({})", describe(outcome.status),
                                  outcome.output.left(200));
                   // The probe decides, not the helper's outcome: after a cancelled or failed load
                   // the device may still be there, and after a successful one it may not.
                   check();
                   if (!isInstalled) watch();
                   if (done) done(isInstalled);
               });
}

CastCamExInstaller::Probe CastCamExInstaller::systemProbe(std::function<bool()> devicePresent) {
    return [devicePresent = std::move(devicePresent)] {
        VirtualCameraDriverFacts f;
        f.devicePresent = devicePresent && devicePresent();
        f.moduleLoaded = QFileInfo::exists(QStringLiteral("/sys/module/v4l2loopback"));
        // The kernel's module index lists every module installed for it (dkms builds included).
        QFile dep(QStringLiteral("/lib/modules/%1/modules.dep").arg(QSysInfo::kernelVersion()));
        if (dep.open(QIODevice::ReadOnly)) {
            while (!dep.atEnd()) {
                const QByteArray line = dep.readLine();
                // Only the part before the colon names the line's own module; what follows are its
                // dependencies, where v4l2loopback would merely be needed by another module. The
                // match also accepts compressed files such as v4l2loopback.ko.xz.
                const int colon = line.indexOf(':');
                const QByteArray path = colon < 0 ? line : line.left(colon);
                if (path.contains("/v4l2loopback.ko")) {
                    f.moduleAvailable = true;
                    break;
                }
            }
        }
        return f;
    };
}
