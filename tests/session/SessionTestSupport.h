#pragma once

#include "cast/AudioStream.h"
#include "cast/CastManager.h"
#include "cast/CastMoreListManager.h"
#include "cast/VideoSockListManager.h"
#include "peers/FakeAudioSink.h"
#include "peers/FakeMirrorReceiver.h"
#include "peers/FakeVideoSink.h"
#include "platform/QVVirtualDisplayManager.h"
#include "platform/fake/FakeInputInjector.h"
#include "session/ConnectSucceedViewController.h"
#include "session/SessionServices.h"

#include <QStringList>
#include <QTcpServer>

namespace sessiontest {

// Records what the page asks of the side services, in order.
struct ServiceLog : ReceiverPing, SharedFileServer, ReceiverCameraSession {
    QStringList calls;
    void startPing(const QString& host) override { calls << "startPing " + host; }
    void stopPing() override { calls << "stopPing"; }
    void initHttpServer() override { calls << "initHttpServer"; }
    void startBYOM(const QString& host) override { calls << "startBYOM " + host; }
    void closeBYOM(bool camera, bool microphone) override {
        calls << QStringLiteral("closeBYOM %1 %2").arg(camera).arg(microphone);
    }
    void quitBYOM() override { calls << "quitBYOM"; }
    void teardownCam() override { calls << "teardownCam"; }
    void stopBYOM() override { calls << "stopBYOM"; }
    int count(const QString& call) const { return int(calls.count(call)); }
};

// The receiver's mirroring ports on one address, enough for a cast whose main session stays up.
struct MirrorPeer {
    explicit MirrorPeer(const QString& address)
        : mirror(QHostAddress(address)), video(QHostAddress(address)), audio(QHostAddress(address)) {
        mirror.setAudioDataPort(audio.port());
        remote.listen(QHostAddress(address), 0);
    }
    FakeMirrorReceiver mirror;
    FakeVideoSink video;
    FakeAudioSink audio;
    QTcpServer remote;
};

// The options of a cast whose sessions reach peer, with the test's lists, input and displays;
// the caller adds the capture source.
inline CastManagerOptions castOptionsTo(MirrorPeer& peer, VideoSockListManager& socks, CastMoreListManager& more,
                                        FakeInputInjector& injector, QVVirtualDisplayManager& displays) {
    CastManagerOptions o;
    o.audioStreamFactory = [] { return std::make_shared<AudioStream>(0); };
    o.sessionOptions = [&peer, &socks, &injector](const DevicePtr&) {
        RTSP2Options r;
        r.port = peer.mirror.port();
        r.videoPort = peer.video.port();
        r.videoSockListManager = &socks;
        r.remoteController.port = peer.remote.serverPort();
        r.remoteController.injector = &injector;
        r.remoteController.isApplicationActive = [] { return true; };
        r.remoteController.permissionPresenter = [](const QString&, const QString&, const QString&) {};
        return r;
    };
    o.castMoreListManager = &more;
    o.videoSockListManager = &socks;
    o.virtualDisplayManager = &displays;
    return o;
}

// The shell's side of the page.
struct ShellRecorder : ConnectSucceedOperator {
    int disconnects = 0;
    void disConnectOperator() override { ++disconnects; }
};

}  // namespace sessiontest
