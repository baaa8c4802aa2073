#pragma once

#include "cast/AudioStream.h"
#include "cast/CastManager.h"
#include "cast/CastTestSupport.h"
#include "core/ConnectManage.h"
#include "core/DataManage.h"
#include "core/LanguageManager.h"
#include "core/QuorviGlobal.h"
#include "peers/FakeAudioSink.h"
#include "peers/FakeMirrorReceiver.h"
#include "peers/FakeModerator.h"
#include "peers/FakeVideoSink.h"
#include "platform/Window.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeInputInjector.h"
#include "preview/HostPreviewPresenter.h"
#include "session/AnswerCountdown.h"
#include "session/ConnectSucceedViewController.h"
#include "session/SessionServices.h"
#include "support/TestSupport.h"
#include "support/WidgetEvents.h"
#include "ui/FlatButton.h"
#include "ui/MasterControlWarnWindowController.h"

#include <QPushButton>
#include <QStringList>
#include <QTcpServer>
#include <functional>
#include <gtest/gtest.h>

namespace sessiontest {

// Records what the page asks of the side services, in order.
struct ServiceLog : ReceiverPing, SharedFileServer, ReceiverCameraSession {
    QStringList calls;
    void startPing(const QString& host) override { calls << "startPing " + host; }
    void stopPing() override { calls << "stopPing"; }
    void initHttpServer() override { calls << "initHttpServer"; }
    void startBYOM(const QString& host) override { calls << "startBYOM " + host; }
    void openBYOM(bool camera, bool microphone) override {
        calls << QStringLiteral("openBYOM %1 %2").arg(camera).arg(microphone);
        cameraRunning = cameraRunning || camera;
    }
    void closeBYOM(bool camera, bool microphone) override {
        calls << QStringLiteral("closeBYOM %1 %2").arg(camera).arg(microphone);
        cameraRunning = cameraRunning && !camera;
    }
    void quitBYOM() override { calls << "quitBYOM"; }
    bool isBYOMCameraRuning() override { return cameraRunning; }
    void setupCam() override { calls << "setupCam"; }
    void teardownCam() override { calls << "teardownCam"; }
    void stopBYOM() override { calls << "stopBYOM"; }
    void setStatusDelegate(BYOMManagerOperator* d) override { statusDelegate_ = d; }
    BYOMManagerOperator* statusDelegate() override { return statusDelegate_; }
    bool cameraRunning = false;
    BYOMManagerOperator* statusDelegate_ = nullptr;
    int count(const QString& call) const { return int(calls.count(call)); }
};

// The preview side as the page sees it: records the calls (with how a window would come: "asked",
// "unasked" or "made key") and keeps the process-wide preview type as the real windows do.
struct PreviewLog : HostPreviewPresenter {
    QStringList calls;
    static QString named(Showing how) {
        return how == Showing::AtUsersAsking ? QStringLiteral("asked")
               : how == Showing::Unasked     ? QStringLiteral("unasked")
                                             : QStringLiteral("made key");
    }
    void startPreview(qint64 type, Showing how) override {
        calls << QStringLiteral("start %1 %2").arg(type).arg(named(how));
        QuorviGlobal::setIsHostPreview(type);
    }
    void closePreviewWindows() override {
        calls << "close";
        QuorviGlobal::setIsHostPreview(0);
    }
    void forgetPreviewWindows() override { calls << "forget"; }
    void serverRotationChanged(qint64 rotation) override { calls << QStringLiteral("rotation %1").arg(rotation); }
    bool bringPreviewToFront(Showing how) override {
        calls << QStringLiteral("front %1").arg(named(how));
        return windowOpen && QuorviGlobal::getIsHostPreview() > 0;
    }
    // Whether a preview window is open to be brought forward.
    bool windowOpen = true;
};

// A person's click: the pointer comes over the button, then presses and releases.
inline void clickButton(QWidget* button) {
    WidgetEvents::enter(button, button->rect().center());
    WidgetEvents::click(button);
}

// A button of the page right beneath a dialog's area, and one outside it, counting their clicks.
struct ButtonsBeneath {
    ButtonsBeneath(QWidget* page, const QRect& dialogArea) : beneath(page), aside(page) {
        beneath.setGeometry(QRect(page->mapFromGlobal(dialogArea.center()) - QPoint(40, 15), QSize(80, 30)));
        aside.setGeometry(0, 0, 40, 20);
        for (QPushButton* b : {&beneath, &aside}) {
            b->show();
            b->raise();
        }
        QObject::connect(&beneath, &QPushButton::clicked, [this] { ++beneathClicks; });
        QObject::connect(&aside, &QPushButton::clicked, [this] { ++asideClicks; });
    }
    // Just after the dialog closed itself, a click in its area is kept from the page, one
    // beside it is not; once the shield's time is over, the page takes clicks there again.
    void expectLateClicksKeptFromTheDialogsArea(FakeClock& clock) {
        const int before = beneathClicks, asideBefore = asideClicks;
        clickButton(&beneath);
        clickButton(&aside);
        EXPECT_EQ(beneathClicks, before);
        EXPECT_EQ(asideClicks, asideBefore + 1);
        clock.advance(AnswerCountdown::kLateClickShieldMs);
        clickButton(&beneath);
        EXPECT_EQ(beneathClicks, before + 1);
    }

    QPushButton beneath;
    QPushButton aside;
    int beneathClicks = 0;
    int asideClicks = 0;
};

// The receiver the page is connected to, made the current device: named and at ip.
inline DevicePtr connectedDevice(const QString& ip) {
    auto device = std::make_shared<Device>();
    device->mHostIp = ip;
    device->mDevicename = QStringLiteral("Meeting Room 4");
    device->isConnect = true;
    DataManage::sharedDataManage().curConnectDevice = device;
    return device;
}

// The shell's side of the page.
struct ShellRecorder : ConnectSucceedOperator {
    int disconnects = 0;
    void disConnectOperator() override { ++disconnects; }
};

// One receiver's mirroring ports on a loopback address, enough for a cast whose sessions stay up.
struct MirrorPeer {
    explicit MirrorPeer(const QString& ip) : mirror(QHostAddress(ip)), video(QHostAddress(ip)), audio(QHostAddress(ip)) {
        mirror.setAudioDataPort(audio.port());
        remote.listen(QHostAddress(ip), 0);
    }
    FakeMirrorReceiver mirror;
    FakeVideoSink video;
    FakeAudioSink audio;
    QTcpServer remote;
};

// What a test cast is made of: a test source as capture, and the peer that peerFor names for
// each receiver. The newest source goes to *lastSource when given.
struct TestCast {
    std::function<MirrorPeer&(const DevicePtr&)> peerFor;
    VideoSockListManager* socks = nullptr;
    CastMoreListManager* more = nullptr;
    FakeInputInjector* injector = nullptr;
    QVVirtualDisplayManager* displays = nullptr;
    std::shared_ptr<casttest::TestSource>* lastSource = nullptr;

    CastManagerOptions options() const {
        CastManagerOptions o;
        o.sourceFactory = [c = *this](qint64, QVVirtualDisplayManager*, bool) {
            CastCaptureSource s;
            auto source = std::make_shared<casttest::TestSource>(ScreenSourceKind::Sck, QSize(320, 240), c.socks, c.more);
            if (c.lastSource) *c.lastSource = source;
            s.sck = source;
            return s;
        };
        o.audioStreamFactory = [] { return std::make_shared<AudioStream>(0); };
        o.sessionOptions = [c = *this](const DevicePtr& d) {
            MirrorPeer& p = c.peerFor(d);
            RTSP2Options r;
            r.port = p.mirror.port();
            r.videoPort = p.video.port();
            r.videoSockListManager = c.socks;
            r.remoteController.port = p.remote.serverPort();
            r.remoteController.injector = c.injector;
            r.remoteController.isApplicationActive = [] { return true; };
            r.remoteController.permissionPresenter = [](const QString&, const QString&, const QString&) {};
            return r;
        };
        o.castMoreListManager = more;
        o.videoSockListManager = socks;
        o.virtualDisplayManager = displays;
        return o;
    }
};

// A connected receiver as the connected page finds it, on the fake clock: the only window, English
// texts, and the receiver "Meeting Room 4" at the fake moderator's address with its moderator
// channel up. A test's own SetUp calls this one first (and stops on a fatal failure), makes its
// page, and deletes the page before calling TearDown.
class ConnectedReceiverTest : public ::testing::Test {
protected:
    explicit ConnectedReceiverTest(const QString& peerIp) : peer(peerIp) {}

    void SetUp() override {
        clock.install();
        QuorviGlobal::setOnlyWindow(&window);
        LanguageManager::sharedManager().setLanguage("en");
        ASSERT_TRUE(peer.isListening());
        device = connectedDevice(peer.address());
        describeDevice(*device);
        ASSERT_NE(moderator.CreateSocket(peer.address(), peer.port()), nullptr);
        ASSERT_TRUE(waitUntil([&] { return peer.hasClient(); }));
    }
    void TearDown() override {
        DataManage::sharedDataManage().curConnectDevice.reset();
    }
    // The receiver's modes, set before its moderator channel comes up.
    virtual void describeDevice(Device&) {}

    // Services of a connected page that talk over this moderator channel.
    ConnectSucceedServices pageServices() {
        ConnectSucceedServices s;
        s.moderator = &moderator;
        return s;
    }
    // Shows the page on the window, with no warning shown so far.
    void showPage(ConnectSucceedViewController* page) {
        window.setContentView(page);
        closeWarning();
    }
    // Closes the warning and forgets which one it was.
    static void closeWarning() {
        warn().close();
        warn().masterConWarn_button->setObjectName(QString());
    }
    static MasterControlWarnWindowController& warn() { return MasterControlWarnWindowController::sharedInteractionTipWindow(); }

    FakeClock clock;
    TempHome home;
    Window window;
    FakeModerator peer;
    ConnectManage moderator;
    DevicePtr device;
};

}  // namespace sessiontest
