// The running application's session collaborators.
#include "session/ReceiverReachability.h"
#include "session/SessionServices.h"

#include "byom/ApproveCamTipsWinController.h"
#include "byom/BYOMManager.h"
#include "byom/CastCamExInstaller.h"
#include "core/ConnectManage.h"
#include "core/LogArchive.h"
#include "platform/Log.h"
#include "preview/HostPreviewWindows.h"
#include "session/CastMoreWindowController.h"
#include "session/FileShareServer.h"
#include "ui/WindowController.h"

#include <QThreadPool>

namespace {

// The process-wide camera manager, as the connected page drives it.
class ManagerCameraSession final : public ReceiverCameraSession {
public:
    void startBYOM(const QString& host) override { m().startBYOM(host); }
    void openBYOM(bool camera, bool microphone) override { m().openBYOM(camera, microphone); }
    void closeBYOM(bool camera, bool microphone) override { m().closeBYOM(camera, microphone); }
    void quitBYOM() override { m().quitBYOM(); }
    bool isBYOMCameraRuning() override { return m().isBYOMCameraRuning(); }
    void setupCam() override { m().setupCam(); }
    void teardownCam() override { m().teardownCam(); }
    void stopBYOM() override { m().stopBYOM(); }
    // The raw pointer goes straight to the shared manager and no copy is kept here, so
    // statusDelegate() reads back what the manager holds, even if another caller set it.
    void setStatusDelegate(BYOMManagerOperator* delegate) override { m().setDelegate(delegate); }
    BYOMManagerOperator* statusDelegate() override { return m().delegate(); }

private:
    // Looked up on each call and never stored, so building this adapter does not ask for the
    // manager; the first forwarded call does.
    static BYOMManager& m() { return BYOMManager::getInstance(); }
};

void openApproveCamTips() {
    auto& window = ApproveCamTipsWinController::sharedApproveCamTipWindow();
    // With no manager yet, the window still opens and keeps whatever installer it had. An
    // installer of another type casts to null, and that null is passed on.
    if (BYOMManager* manager = BYOMManager::existingInstance())
        window.setInstaller(dynamic_cast<CastCamExInstaller*>(manager->castCamDrvInstaller()));
    window.setLevel(kFloatingWindowLevel);
    window.showWindow();
}


}  // namespace

ConnectSucceedServices ConnectSucceedServices::production() {
    ConnectSucceedServices s;
    s.ping = std::make_shared<ReceiverPingClient>();
    s.fileServer = std::make_shared<FileShareServer>();
    s.camera = std::make_shared<ManagerCameraSession>();
    s.showApproveCamTips = &openApproveCamTips;
    s.preview = std::make_shared<HostPreviewWindows>();
    s.sleepMonitor = SystemSleepMonitor::createDefault();
    // A borrowed pointer to the shared object, fetched while the services are assembled.
    s.moderator = &ConnectManage::sharedConnectManage();
    s.displayHold = DisplaySleepInhibitor::createDefault();
    s.notifier = DesktopNotifier::createDefault();
    s.keyboardViewer = KeyboardViewer::createDefault();
    s.castOptions = [] { return CastManager::productionOptions(); };
    // Wrapped in a lambda so that the shared window is asked for when the callback runs, not while
    // the services are assembled.
    s.castMoreWindow = [] { return &CastMoreWindowController::sharedCastMoreWindow(); };
    s.openFolder = LogArchive::defaultFolderOpener();
    // The function runs on a pool thread, so it must not touch widgets directly; it may wait in
    // the queue while the pool's threads are busy.
    s.runInBackground = [](std::function<void()> fn) { QThreadPool::globalInstance()->start(std::move(fn)); };
    return s;
}
