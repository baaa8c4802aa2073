// The running application's session collaborators. The receiver camera is not part of this
// build yet: its stand-in says so in the log, once per call, so a support log shows what a
// session did not start.
#include "session/SessionServices.h"
#include "session/ReceiverReachability.h"

#include "core/ConnectManage.h"
#include "core/LogArchive.h"
#include "session/CastMoreWindowController.h"
#include "preview/HostPreviewWindows.h"
#include "session/FileShareServer.h"
#include "support/Log.h"

#include <QThreadPool>

namespace {

// Holds no state and opens no device, so its calls may come in any order and any number of times.
// Each one leaves a log line and returns normally, which lets a session run its full start and
// stop sequence without asking whether a camera exists.
class LoggedCamera final : public ReceiverCameraSession {
public:
    void startBYOM(const QString& host) override {
        QVLogInfo("receiver camera session with {} not started: this build has no receiver camera yet", host);
    }
    void closeBYOM(bool camera, bool microphone) override {
        QVLogInfo("receiver camera: close camera={} microphone={} (no camera in this build)", camera, microphone);
    }
    void quitBYOM() override { QVLogInfo("receiver camera: quit (no camera in this build)"); }
    void teardownCam() override { QVLogInfo("receiver camera: teardown (no camera in this build)"); }
    void stopBYOM() override { QVLogInfo("receiver camera: stop (no camera in this build)"); }
};


}  // namespace

// Each call builds new ping, file server, camera and preview objects, held by shared pointers.
ConnectSucceedServices ConnectSucceedServices::production() {
    ConnectSucceedServices s;
    s.ping = std::make_shared<ReceiverPingClient>();
    s.fileServer = std::make_shared<FileShareServer>();
    s.camera = std::make_shared<LoggedCamera>();
    s.preview = std::make_shared<HostPreviewWindows>();
    s.sleepMonitor = SystemSleepMonitor::createDefault();
    // The address of a shared object that this bundle does not own; it must not be deleted through
    // the pointer.
    s.moderator = &ConnectManage::sharedConnectManage();
    s.displayHold = DisplaySleepInhibitor::createDefault();
    s.keyboardViewer = KeyboardViewer::createDefault();
    // This and the next line are callables, so the options and the shared window are fetched when
    // asked for, not while the bundle is built.
    s.castOptions = [] { return CastManager::productionOptions(); };
    s.castMoreWindow = [] { return &CastMoreWindowController::sharedCastMoreWindow(); };
    s.openFolder = LogArchive::defaultFolderOpener();
    // The work runs on a thread of Qt's global pool and may wait there while its threads are busy.
    // It must not touch widgets directly.
    s.runInBackground = [](std::function<void()> fn) { QThreadPool::globalInstance()->start(std::move(fn)); };
    return s;
}
