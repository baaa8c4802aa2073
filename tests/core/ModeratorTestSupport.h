#pragma once

#include "core/ConnectManage.h"
#include "core/DataManage.h"
#include "core/PeerLog.h"
#include "peers/FakeModerator.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "platform/fake/FakeClock.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QEvent>
#include <algorithm>
#include <gtest/gtest.h>

// A moderator channel under test, a fake receiver on 127.0.0.2 and a connected current device,
// on a fake clock. Every notification of the channel is recorded.
class ModeratorFixture : public ::testing::Test {
protected:
    FakeClock clock;
    FakeModerator fake{QStringLiteral("127.0.0.2"), 0};
    std::unique_ptr<ConnectManage> cm;
    DevicePtr device;
    QList<Notification> posted;

    void SetUp() override {
        clock.install();
        // The receiver's line budget starts afresh with the test's clock.
        qvlog::peerGate().reset();
        ASSERT_TRUE(fake.isListening());
        UserDefaults::standard().setString("QuorviMacClientName", "Meeting Mac");
        device = std::make_shared<Device>();
        device->mHostIp = fake.address();
        device->heart_beatPort = fake.port();
        device->isConnect = true;
        DataManage::sharedDataManage().curConnectDevice = device;
        DataManage::sharedDataManage().lastSendStopMirTime = 0;
        cm = std::make_unique<ConnectManage>();
        for (const char* name :
             {kConnectManageConnectSucNotification, kAckTimeOutNotification, kDeviceOfflineNotification,
              kMirrorControlChangeNotification, kCastModeChangeNotification, kMultiScreenModelChangeNotification,
              kCastStatusChangeNotification, kTVMirrorModeChangeNotification, kInviteCastNotification,
              kCancelCastInviteNotification, kReplyClientInfoNotification, kReplyCastRequestNotification,
              kReportInfoNotification, kRequestShareFileNotification, kReplySafeModeCastRequestNotification}) {
            NotificationCenter::defaultCenter().addObserver(this, name, [this](const Notification& n) { posted.append(n); });
        }
    }

    void TearDown() override {
        NotificationCenter::defaultCenter().removeObserver(this);
        cm.reset();
        // Sockets replaced during the test go away now, while the fake clock still exists.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        DataManage::sharedDataManage().curConnectDevice.reset();
    }

    int count(const char* name) const {
        return int(std::count_if(posted.begin(), posted.end(), [name](const Notification& n) { return n.name == name; }));
    }
    QList<Notification> named(const char* name) const {
        QList<Notification> out;
        for (const Notification& n : posted) {
            if (n.name == name) out.append(n);
        }
        return out;
    }

    // Opens the channel the way the connected page does (connect, then the heartbeat) and waits
    // until it is established. Without heartbeat the timer is stopped again after its first tick.
    void connectChannel(bool heartbeat = true) {
        const int before = count(kConnectManageConnectSucNotification);
        cm->setRemoveReConnect(false);
        ASSERT_NE(cm->CreateSocket(fake.address(), fake.port()), nullptr);
        cm->startChectACK();
        if (!heartbeat) cm->stopChectACK();
        ASSERT_TRUE(waitUntil([&] { return count(kConnectManageConnectSucNotification) == before + 1; }));
        ASSERT_TRUE(waitUntil([&] { return fake.hasClient(); }));
        // The heartbeat sent at the start has arrived before the test goes on.
        if (heartbeat) {
            ASSERT_TRUE(waitUntil([&] { return !fake.heartbeats().isEmpty(); }));
        }
    }

    // Writes a marker line on the channel and waits until the fake has read it: whatever the
    // channel wrote before has arrived then.
    void untilWrittenArrives() {
        const qsizetype before = fake.receivedWithKey("testMarker").size();
        cm->sendData(ConnectManage::removeNewline(R"({"testMarker":1})"));
        ASSERT_TRUE(waitUntil([&] { return fake.receivedWithKey("testMarker").size() == before + 1; }));
    }

    // The channel has not started a connection since it made `socket` at `attempt` (every
    // attempt makes a new socket and notes its time).
    void expectNoConnectAttemptSince(const AsyncSocket* socket, double attempt) const {
        EXPECT_EQ(cm->tcpSocket(), socket);
        EXPECT_EQ(cm->lastReconnectTime(), attempt);
        EXPECT_FALSE(cm->isReconnecting());
    }

    // Time of the last data the channel received, in epoch milliseconds.
    qint64 lastDataMs() const { return qint64(cm->reciveBordCastTime() * 1000.0 + 0.5); }
};
