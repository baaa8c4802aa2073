#pragma once

#include "session/ConnectSucceedViewController.h"
#include "session/SessionServices.h"

#include <QStringList>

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

// The shell's side of the page.
struct ShellRecorder : ConnectSucceedOperator {
    int disconnects = 0;
    void disConnectOperator() override { ++disconnects; }
};

}  // namespace sessiontest
