// The tests of a suite share a process; TestMain.cpp puts process-wide state back after each. Two
// tests run in that order in a child: the first leaves state behind, the second must not find it.
#include "support/TestSupport.h"

#include "cast/CastMoreListManager.h"
#include "core/DataManage.h"
#include "core/PasswordProtector.h"
#include "core/PeerLog.h"
#include "core/QuorviGlobal.h"
#include "platform/Clock.h"
#include "platform/NetworkInfo.h"
#include "platform/Window.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeNetworkInfo.h"
#include "ui/FlatButton.h"
#include "ui/OtherTipWindowController.h"

#include <QPointer>
#include <gtest/gtest.h>

namespace {

constexpr char kChildVariable[] = "QUORVI_FRESH_START_CHILD";
const QString kPeer = QStringLiteral("10.9.8.7");

// What the first child test leaves for the second to look at.
struct LeftBehind {
    std::unique_ptr<Window> mainWindow;
    std::unique_ptr<Timer> timer;  // made under the first test's clock, kept like a shared window's
    QPointer<QObject> handedToDeleteLater;
};
LeftBehind& leftBehind() {
    static LeftBehind left;
    return left;
}

}  // namespace

TEST(FreshStartPerTest, ChildLeavesStateBehind) {
    if (!qEnvironmentVariableIsSet(kChildVariable)) GTEST_SKIP() << "runs inside the last test";
    static FakeClock clock;  // outlives the test, still installed
    clock.install();
    static FakeNetworkInfo network;
    network.install();
    leftBehind().mainWindow = std::make_unique<Window>();
    QuorviGlobal::setOnlyWindow(leftBehind().mainWindow.get());
    QuorviGlobal::setIsCasting(true);
    QuorviGlobal::setConnectPin("123456");
    QuorviGlobal::setIsConnectByPin(true);
    DataManage::sharedDataManage().curConnectDevice = std::make_shared<Device>();
    DataManage::sharedDataManage().boardcastIp = "10.9.8.255";
    for (int i = 0; i < PasswordProtector::sharedProtector().maxAttempts(); ++i)
        PasswordProtector::sharedProtector().recordFailedAttempt();
    EXPECT_TRUE(PasswordProtector::sharedProtector().isLocked());
    auto added = std::make_shared<Device>();
    added->mHostIp = kPeer;
    CastMoreListManager::getInstance().addDevice(added);
    HistoryDeviceList record;
    record.deviceIp = kPeer;
    record.timeInterval = 1000.0;
    QuorviGlobal::realm_insertOrUpdate(record);
    qint64 held = 0;
    for (int i = 0; i <= qvlog::PeerLogGate::kBurst; ++i) qvlog::peerGate().admit(kPeer, held);
    EXPECT_FALSE(qvlog::peerGate().admit(kPeer, held)) << "the peer's budget is spent";
    OtherTipWindowController::sharedOtherTipWindow().show();
    FlatButton::setPointerInsideFlatButton(true);
    {
        std::unique_ptr<FakeClock> gone = std::make_unique<FakeClock>();
        leftBehind().timer = gone->createTimer();
    }
    auto* object = new QObject;
    leftBehind().handedToDeleteLater = object;
    object->deleteLater();
}

TEST(FreshStartPerTest, ChildFindsAFreshStart) {
    if (!qEnvironmentVariableIsSet(kChildVariable)) GTEST_SKIP() << "runs inside the last test";
    EXPECT_NE(dynamic_cast<SystemClock*>(&Clock::current()), nullptr) << "the system's clock";
    EXPECT_EQ(dynamic_cast<FakeNetworkInfo*>(&NetworkInfo::current()), nullptr) << "the system's network facts";
    EXPECT_EQ(QuorviGlobal::getOnlyWindow(), nullptr);
    leftBehind().mainWindow.reset();
    EXPECT_FALSE(QuorviGlobal::getIsCasting());
    EXPECT_TRUE(QuorviGlobal::getConnectPin().isNull());
    EXPECT_FALSE(QuorviGlobal::getIsConnectByPin());
    EXPECT_EQ(DataManage::sharedDataManage().curConnectDevice, nullptr);
    EXPECT_TRUE(DataManage::sharedDataManage().boardcastIp.isEmpty());
    // Read before isLocked(), which clears a count whose lock has run out.
    EXPECT_EQ(PasswordProtector::sharedProtector().failedAttempts(), 0);
    EXPECT_FALSE(PasswordProtector::sharedProtector().lastFailedAttempt().has_value());
    EXPECT_FALSE(PasswordProtector::sharedProtector().isLocked());
    EXPECT_TRUE(CastMoreListManager::getInstance().castMoreDevListArray().isEmpty());
    // The history is empty in the fresh home, and takes records again.
    EXPECT_TRUE(QuorviGlobal::realm_selectAll().isEmpty());
    HistoryDeviceList record;
    record.deviceIp = kPeer;
    record.timeInterval = 2000.0;
    QuorviGlobal::realm_insertOrUpdate(record);
    const auto stored = QuorviGlobal::realm_selectByIp(kPeer);
    ASSERT_TRUE(stored.has_value()) << "the history's tables are made again";
    EXPECT_EQ(stored->timeInterval, 2000.0);
    qint64 held = -1;
    EXPECT_TRUE(qvlog::peerGate().admit(kPeer, held)) << "a fresh budget for the peer";
    EXPECT_EQ(held, 0);
    EXPECT_FALSE(OtherTipWindowController::sharedOtherTipWindow().isVisible());
    EXPECT_FALSE(FlatButton::pointerInsideFlatButton());
    EXPECT_TRUE(leftBehind().handedToDeleteLater.isNull()) << "deleted at the end of the test that asked";
    // The timer whose clock went runs on this test's clock.
    FakeClock clock;
    clock.install();
    int fired = 0;
    ASSERT_TRUE(leftBehind().timer);
    leftBehind().timer->start(50, false, [&] { ++fired; });
    clock.advance(50);
    EXPECT_EQ(fired, 1);
    leftBehind().timer.reset();
}

TEST(FreshStartPerTest, EachTestFindsWhatTheOneBeforeLeftUndone) {
    QProcessEnvironment env;
    env.insert(kChildVariable, "1");
    env.insert("GTEST_SHUFFLE", "0");  // the two in the order written
    const ChildTestRun child = runTestInChild("FreshStartPerTest.Child*", env);
    ASSERT_TRUE(child.ended) << "the child hung:\n" << child.output.toStdString();
    EXPECT_EQ(child.exitCode, 0) << child.output.toStdString();
    EXPECT_TRUE(child.output.contains("[  PASSED  ] 2 tests")) << child.output.toStdString();
}
