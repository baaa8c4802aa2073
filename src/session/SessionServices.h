#pragma once

// What the connected page starts beside the receiver channels: the reachability ping, the
// file-share server and the receiver camera session. Each is an interface so tests can record
// the session; ConnectSucceedServices::production() gives the running application's.

#include "cast/CastManager.h"
#include "core/DirectCastMessages.h"
#include "platform/DesktopNotifier.h"
#include "platform/DisplaySleepInhibitor.h"
#include "platform/KeyboardViewer.h"
#include "platform/SystemSleep.h"
#include "support/SharedFileHttpServer.h"

#include <QString>
#include <functional>
#include <memory>

class BYOMManagerOperator;
class CastMoreWindowController;
class ConnectManage;
class HostPreviewPresenter;

// The receiver reachability ping.
class ReceiverPing {
public:
    virtual ~ReceiverPing() = default;
    virtual void startPing(const QString& host) = 0;
    virtual void stopPing() = 0;
    // Where the signal icon's image name goes, on the main thread.
    using SignalImageSink = std::function<void(const QString& imageName)>;
    virtual void setSignalImageSink(SignalImageSink sink) { (void)sink; }
};

// The HTTP server that offers the user's shared file to the receiver.
class SharedFileServer {
public:
    virtual ~SharedFileServer() = default;
    // Starts serving (and announces the service); a failure is logged and sharing goes on without.
    virtual void initHttpServer() = 0;
    // What may be fetched from now on, and by whom; nullopt: nothing.
    virtual void shareFile(std::optional<SharedFileGrant> grant) { (void)grant; }
    // The session ended: nothing is served any more and the port is free for the next one.
    virtual void stopHttpServer() {}
};

// The receiver's camera and microphone used as this machine's own.
class ReceiverCameraSession {
public:
    virtual ~ReceiverCameraSession() = default;
    virtual void startBYOM(const QString& host) = 0;
    virtual void openBYOM(bool camera, bool microphone) = 0;
    virtual void closeBYOM(bool camera, bool microphone) = 0;
    virtual void quitBYOM() = 0;
    virtual bool isBYOMCameraRuning() = 0;
    virtual void setupCam() = 0;
    virtual void teardownCam() = 0;
    virtual void stopBYOM() = 0;
    // Who hears of the receiver's camera state (weak; null: nobody), on the main thread.
    virtual void setStatusDelegate(BYOMManagerOperator* delegate) = 0;
    virtual BYOMManagerOperator* statusDelegate() = 0;
};

// The connected page's collaborators. A null moderator channel means the shared one; the
// control channel is always the shared one.
struct ConnectSucceedServices {
    std::shared_ptr<ReceiverPing> ping;
    std::shared_ptr<SharedFileServer> fileServer;
    std::shared_ptr<ReceiverCameraSession> camera;
    // Shows the tip that tells the user how to get the virtual camera (floating, over the page).
    std::function<void()> showApproveCamTips;
    std::shared_ptr<HostPreviewPresenter> preview;
    std::shared_ptr<SystemSleepMonitor> sleepMonitor;
    ConnectManage* moderator = nullptr;
    // Keeps the display awake while casting.
    std::shared_ptr<DisplaySleepInhibitor> displayHold;
    // Tells the user of a cast that started without a click of theirs; null: nobody is told.
    std::shared_ptr<DesktopNotifier> notifier;
    // The on-screen keyboard the receiver's keyboard key shows and hides.
    std::shared_ptr<KeyboardViewer> keyboardViewer;
    // The options of each new cast (capture sources, sessions, virtual display).
    std::function<CastManagerOptions()> castOptions;
    // The virtual extended display; null means the shared one.
    QVVirtualDisplayManager* virtualDisplayManager = nullptr;
    qint64 directCastPort = kDirectCastPort;
    // Runs work off the main thread (the camera's final stop); a thread pool unless a test
    // gives another.
    std::function<void(std::function<void()>)> runInBackground;
    // The cast-more picker (the shared one unless a test gives another); may return null.
    std::function<CastMoreWindowController*()> castMoreWindow;
    // Shows the log folder to the user after log collection, and hears when the archive is made.
    std::function<void(const QString& folder)> openFolder;
    std::function<void(bool ok, const QString& archive)> logsZipped;

    // The running application's: the shared channels and windows, logind's sleep notice, the
    // reachability ping, the file-share server and the camera manager.
    static ConnectSucceedServices production();
};
