/*
 * Checks the text commands sent to a receiver and the handling of its replies. A command goes
 * through the shared QVGlobalSocket, where a write tap records its bytes, tag, timeout and flags,
 * and a FakeReceiver on a loopback address records what arrives. Replies come back over the same
 * channel to the callback of the command that is waiting. Time-outs run on the fake clock, so
 * tests step to the millisecond before a limit and then onto it. The last test needs no channel
 * and applies server info replies directly to a Device.
 */
#include "core/QVDeviceCommand.h"

#include "core/DataManage.h"
#include "core/QVGlobalSocket.h"
#include "core/QuorviGlobal.h"
#include "peers/FakeReceiver.h"
#include "platform/UserDefaults.h"
#include "platform/fake/FakeClock.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <clocale>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Each test that starts a receiver passes its own number, so no two of them share an address.
QString addressFor(int n) { return QStringLiteral("127.8.122.%1").arg(n); }

// One call of the write tap. Timeout is in seconds, and the commands here that wait for no reply
// pass -1.
struct Write {
    QByteArray data;
    double timeout;
    qint64 tag;
    bool remove;
    bool block;
};

// Commands write through the shared channel, connected here to a fake receiver.
class CommandTest : public ::testing::Test {
protected:
    CommandTest() { clock.install(); }
    // The defaults are shared by the whole process, so the name is removed here, which also
    // happens when a test stops at a failed assertion.
    ~CommandTest() override {
        UserDefaults::standard().removeObject(QVDeviceCommand::kClientNameKey);
    }

    void SetUp() override {
        DataManage::sharedDataManage().curConnectDevice = nullptr;
        // The shared socket outlives each fixture, so every test installs a tap that points at its
        // own writes. The tap also reports commands given while no channel is connected.
        QVGlobalSocket::sharedInstance().setWriteTap([this](const QByteArray& d, double t, qint64 tag, bool r, bool b) {
            writes.push_back({d, t, tag, r, b});
        });
    }

    // The channel sends one request of its own on connecting, and waiting for it gives each test a
    // fixed start: the first command is request 1, not 0. That request does not pass the tap, so
    // writes is still empty afterwards. A failed assertion leaves only this helper, not the test
    // that called it.
    void connectTo(FakeReceiver& fake) {
        ASSERT_TRUE(fake.start());
        auto& channel = QVGlobalSocket::sharedInstance();
        ASSERT_NE(channel.createSocketWithTimerOut(fake.address(), fake.controlPort(), 3.0), nullptr);
        ASSERT_TRUE(waitUntil([&] { return channel.socket()->isConnected() && fake.requests().size() == 1; }));
    }

    FakeClock clock;
    std::vector<Write> writes;
};

}  // namespace

TEST_F(CommandTest, EveryCommandWritesItsBytesWithItsTagTimeoutAndBlock) {
    struct Case {
        const char* name;
        std::function<void()> send;
        QByteArray bytes;
        qint64 tag;
        double timeout;
        bool block;
    };
    // The key value -4294967297 needs more than 32 bits; cut to 32 it would be sent as -1. The
    // typed text has five characters but six UTF-8 bytes, and the length sent is 5.
    const std::vector<Case> cases = {
        {"getServerInfo", [] { QVDeviceCommand::getServerInfo([](const OptionalError&, const QByteArray&) {}); },
         "getServerInfo\r\n1\r\n\r\n", 0, 1.4, true},
        {"checkDevPwd", [] { QVDeviceCommand::checkDevPwd("s3cret", [](const OptionalError&, bool) {}); },
         "CHECKPASSWORD\r\ns3cret\r\n\r\n", 0, 3.0, true},
        {"sayByeBye", [] { QVDeviceCommand::sayByeBye(); }, "sayByebye\r\nAnna's Mac\r\n\r\n", 0, -1, false},
        {"sayHello", [] { QVDeviceCommand::sayHello(); }, "sayHello\r\nAnna's Mac\r\n3\r\n\r\n", 0, -1, false},
        {"OpenFile", [] { QVDeviceCommand::OpenFile("/Volumes/Data/a b.pdf", "application/pdf"); },
         "Openfile\r\nOpen /Volumes/Data/a b.pdf application/pdf\r\n\r\n", 0, -1, false},
        {"TVMirrorStart", [] { QVDeviceCommand::TVMirrorStart(); }, "TVMirrorStart\r\n0\r\n\r\n", 0, -1, false},
        {"TVMirrorStartV2", [] { QVDeviceCommand::TVMirrorStartV2(); }, "TVMirrorStartV2\r\n0\r\n\r\n", 0, -1, false},
        {"TVMirrorStop", [] { QVDeviceCommand::TVMirrorStop(); }, "TVMirrorStop\r\n0\r\n\r\n", 0, -1, false},
        {"TVMirrorStopV2", [] { QVDeviceCommand::TVMirrorStopV2(); }, "TVMirrorStopV2\r\n0\r\n\r\n", 0, -1, false},
        {"tvScreenCapStart", [] { QVDeviceCommand::tvScreenCapStart(); }, "TVScreenCapStart\r\n0\r\n\r\n", 0, -1, false},
        {"sendKeyMsg", [] { QVDeviceCommand::sendKeyMsg(-4294967297LL); }, "KEYEVENT\r\n-4294967297\r\n\r\n", 0, -1,
         false},
        {"clearAnnotation", [] { QVDeviceCommand::clearAnnotation(); }, "CLEAR\r\ntrue\r\n\r\n", 444, -1, false},
        {"annotation on", [] { QuorviGlobal::startOrStopAnnotation(1); }, "DRAW\r\n1\r\n\r\n", 111, -1, false},
        {"annotation off", [] { QuorviGlobal::startOrStopAnnotation(0); }, "DRAW\r\n0\r\n\r\n", 0, -1, false},
        {"pen style", [] { QuorviGlobal::setAnnotationColor(16711680, 4); }, "PEN_STYLE\r\n16711680\r\n4\r\n\r\n", 222,
         -1, false},
        {"stroke moves", [] { QuorviGlobal::sendMsgAction(2, 0.5f, 1.25f); }, "PAINT_MSG\r\n2 0.500000 1.250000\r\n\r\n",
         333, -1, false},
        {"negative stroke point", [] { QuorviGlobal::sendMsgAction(0, -3.0f, 1920.0f); },
         "PAINT_MSG\r\n0 -3.000000 1920.000000\r\n\r\n", 333, -1, false},
        {"typed text", [] { QuorviGlobal::inputKeyBoard(1, 5, QString::fromUtf8("h\xC3\xA9llo")); },
         "CONTENT\r\n1\r\n5 h\xC3\xA9llo\r\n\r\n", 888, -1, false},
    };
    UserDefaults::standard().setString(QVDeviceCommand::kClientNameKey, "Anna's Mac");
    FakeReceiver fake(addressFor(1));
    fake.setSilent(true);
    connectTo(fake);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, so that exactly one write can be demanded of each command.
        writes.clear();
        const int before = int(fake.requests().size());
        c.send();
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].data, c.bytes);
        EXPECT_EQ(writes[0].tag, c.tag);
        EXPECT_DOUBLE_EQ(writes[0].timeout, c.timeout);
        EXPECT_TRUE(writes[0].remove);
        EXPECT_EQ(writes[0].block, c.block);
        // Waiting for the arrival before the next command makes last() below the request of this
        // case.
        ASSERT_TRUE(waitUntil([&] { return int(fake.requests().size()) == before + 1; }));
        EXPECT_EQ(fake.requests().last().raw, c.bytes);
    }
    // The annotation off case was the last to set this state, and the pen, stroke and text
    // commands after it have not turned it on again.
    EXPECT_FALSE(QuorviGlobal::getIsAnnotation());
    QuorviGlobal::startOrStopAnnotation(1);
    EXPECT_TRUE(QuorviGlobal::getIsAnnotation());
}

TEST_F(CommandTest, WireNumbersIgnoreAGermanLocale) {
    // The returned pointer may be overwritten by the next setlocale call, so the name is copied.
    const std::string savedC = std::setlocale(LC_ALL, nullptr);
    const QLocale savedQt;
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "the German locale is missing: run scripts/bootstrap.sh";
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    QuorviGlobal::sendMsgAction(2, 0.5f, 1.25f);
    // 1234.5 would also show a grouping mark. In German notation it could read 1.234,500000, which
    // a receiver expecting a decimal point would misread. The values are exact binary fractions,
    // so six decimals involve no rounding.
    QuorviGlobal::sendMsgAction(1, 1234.5f, -0.125f);
    // Both locales are restored before the first assertion on the results, so a failure does not
    // carry German formatting into later tests.
    std::setlocale(LC_ALL, savedC.c_str());
    QLocale::setDefault(savedQt);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].data, "PAINT_MSG\r\n2 0.500000 1.250000\r\n\r\n");
    EXPECT_EQ(writes[1].data, "PAINT_MSG\r\n1 1234.500000 -0.125000\r\n\r\n");
}

TEST_F(CommandTest, TextFromUsersAndPeersCannotAddALine) {
    // Line breaks separate the fields of a command. If these were kept, the receiver would see
    // KEYEVENT on a line of its own; with them removed the name is sent as MacKEYEVENT3.
    UserDefaults::standard().setString(QVDeviceCommand::kClientNameKey, "Mac\r\nKEYEVENT\r\n3");
    FakeReceiver fake(addressFor(2));
    fake.setSilent(true);
    connectTo(fake);
    QVDeviceCommand::sayByeBye();
    QVDeviceCommand::sayHello();
    // A check without a callback is allowed and is still sent.
    QVDeviceCommand::checkDevPwd("pw\r\n\r\nTVMirrorStart\r\n0", nullptr);
    QVDeviceCommand::OpenFile("/Volumes/x\n\nKEYEVENT", "text/plain\r\n");
    // The text has 9 characters including its line breaks and 6 without them, so the length passed
    // in does not fit what is sent.
    QuorviGlobal::inputKeyBoard(1, 9, "ab\r\ncd\nef");
    // The channel's own first request and the five commands make six.
    ASSERT_TRUE(waitUntil([&] { return fake.requests().size() == 6; }));
    // Gives a surplus request the chance to arrive before the count is checked again.
    QCoreApplication::processEvents();
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 6);
    EXPECT_EQ(requests[1].raw, "sayByebye\r\nMacKEYEVENT3\r\n\r\n");
    EXPECT_EQ(requests[2].raw, "sayHello\r\nMacKEYEVENT3\r\n3\r\n\r\n");
    EXPECT_EQ(requests[3].raw, "CHECKPASSWORD\r\npwTVMirrorStart0\r\n\r\n");
    EXPECT_EQ(requests[4].raw, "Openfile\r\nOpen /Volumes/xKEYEVENT text/plain\r\n\r\n");
    // The length sent is that of the text as sent.
    EXPECT_EQ(requests[5].raw, "CONTENT\r\n1\r\n6 abcdef\r\n\r\n");
}

TEST_F(CommandTest, CommandsWithoutTheirInputsSendNothing) {
    FakeReceiver fake(addressFor(3));
    fake.setSilent(true);
    // No channel yet: a file cannot be opened.
    QVDeviceCommand::OpenFile("/Volumes/a.txt", "text/plain");
    EXPECT_TRUE(writes.empty());
    connectTo(fake);
    // An absent name differs from an empty one: without a stored name neither greeting is sent.
    UserDefaults::standard().removeObject(QVDeviceCommand::kClientNameKey);
    QVDeviceCommand::sayByeBye();
    QVDeviceCommand::sayHello();
    QVDeviceCommand::OpenFile(QString(), "text/plain");
    QVDeviceCommand::OpenFile("/Volumes/a.txt", QString());
    EXPECT_TRUE(writes.empty());
    // A stored empty name is a name.
    UserDefaults::standard().setString(QVDeviceCommand::kClientNameKey, "");
    QVDeviceCommand::sayByeBye();
    ASSERT_EQ(writes.size(), 1u);
    // The empty name still takes up its line, so the command keeps its number of fields.
    EXPECT_EQ(writes[0].data, "sayByebye\r\n\r\n\r\n");
}

TEST_F(CommandTest, ServerInfoGivesTheFirstReplyOnlyOrTimesOut) {
    FakeReceiver fake(addressFor(4));
    // The reply is delivered in pieces, yet the callback must get it once and complete.
    fake.scriptServerInfo(FakeReceiver::typicalServerInfo(), FakeReceiver::Delivery::Split);
    connectTo(fake);
    std::vector<std::pair<OptionalError, QByteArray>> got;
    QVDeviceCommand::getServerInfo([&](const OptionalError& e, const QByteArray& d) { got.emplace_back(e, d); });
    ASSERT_TRUE(waitUntil([&] { return !got.empty(); }));
    // Sent after the callback has run, so this text must not reach it a second time.
    fake.send("{\"late\":1}");
    ASSERT_TRUE(waitUntil([&] { return fake.writeCount() == 3; }));
    QCoreApplication::processEvents();
    // Well past the 1.4 s limit, so a time-out left armed after the reply would show up as a
    // second result.
    clock.advance(5000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].first);
    EXPECT_EQ(QJsonDocument::fromJson(got[0].second).object(), FakeReceiver::typicalServerInfo());
    EXPECT_FALSE(QVGlobalSocket::sharedInstance().hasPendingReplyBlock());

    got.clear();
    fake.setSilent(true);
    QVDeviceCommand::getServerInfo([&](const OptionalError& e, const QByteArray& d) { got.emplace_back(e, d); });
    // The limit is 1.4 s: nothing may happen at 1399 ms, and the next millisecond brings the
    // error.
    clock.advance(1399);
    EXPECT_TRUE(got.empty());
    clock.advance(1);
    ASSERT_EQ(got.size(), 1u);
    // The inner parentheses keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ(got[0].first, (Error{"timeOut", 102, QString()}));
    EXPECT_TRUE(got[0].second.isEmpty());
    clock.advance(5000);
    EXPECT_EQ(got.size(), 1u);
}

TEST_F(CommandTest, PasswordRepliesAreReadFailureWordsFirst) {
    // decided: answered at once; otherwise the check fails as a time-out 3.0 s after the request.
    struct Case {
        QByteArray reply;
        bool decided;
        bool ok;
    };
    // A failure word decides even when success is also present, as in the fourth case. The
    // spelling falied counts as a failure word too.
    const std::vector<Case> cases = {
        {"CHECKPASSWORD\r\nsuccess\r\n\r\n", true, true},
        {"CHECKPASSWORD\r\nfailed\r\n\r\n", true, false},
        {"CHECKPASSWORD\r\nfalied\r\n\r\n", true, false},
        {"failed, not success\r\n\r\n", true, false},
        {"CHECKPASSWORD\r\nwrong\r\n\r\n", false, false},
        {"CHECKPASSWORD\r\nunsuccessful\r\n\r\n", false, false},  // words, not parts of words
        {"successfully failedover\r\n\r\n", false, false},
        {"\xff\xfe success\r\n\r\n", false, false},  // not UTF-8
    };
    FakeReceiver fake(addressFor(5));
    connectTo(fake);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.toStdString());
        // Drops the reply scripted for the previous case, so only this case's reply can answer.
        fake.clearScript();
        fake.addReply({"CHECKPASSWORD", std::nullopt, c.reply, FakeReceiver::Delivery::Whole, {}});
        std::vector<std::pair<OptionalError, bool>> got;
        // Writes are not cleared between cases, so progress is counted from here: one write for
        // the request and a second if the wait is armed again.
        const size_t writesBefore = writes.size();
        QVDeviceCommand::checkDevPwd("pw", [&](const OptionalError& e, bool ok) { got.emplace_back(e, ok); });
        // An undecided reply shows as the wait being armed again (a write without bytes).
        ASSERT_TRUE(waitUntil([&] { return c.decided ? !got.empty() : writes.size() == writesBefore + 2; }));
        if (c.decided) {
            clock.advance(5000);  // no time-out follows a deciding reply
            ASSERT_EQ(got.size(), 1u);
            EXPECT_FALSE(got[0].first);
            EXPECT_EQ(got[0].second, c.ok);
        } else {
            EXPECT_TRUE(got.empty());
            clock.advance(2999);
            EXPECT_TRUE(got.empty());
            clock.advance(1);
            ASSERT_EQ(got.size(), 1u);
            // Must hold before the error is dereferenced below, since an empty optional has no
            // code to read.
            ASSERT_TRUE(got[0].first);
            EXPECT_EQ(got[0].first->code, 102);
            EXPECT_FALSE(got[0].second);
            clock.advance(5000);
            EXPECT_EQ(got.size(), 1u);
        }
    }
}

TEST_F(CommandTest, AnUndecidedPasswordReplyLeavesTheCheckOpenForTheDecidingOne) {
    FakeReceiver fake(addressFor(7));
    connectTo(fake);
    fake.addReply({"CHECKPASSWORD", std::nullopt, "CHECKPASSWORD\r\nchecking\r\n\r\n", FakeReceiver::Delivery::Whole, {}});
    std::vector<std::pair<OptionalError, bool>> got;
    QVDeviceCommand::checkDevPwd("pw", [&](const OptionalError& e, bool ok) { got.emplace_back(e, ok); });
    // The write without bytes shows that the channel has read the undecided reply and is waiting
    // again. Only then may the deciding reply be sent, or the two could be read as one.
    ASSERT_TRUE(waitUntil([&] { return writes.size() == 2 && writes[1].data.isEmpty(); }));
    // Still inside the 3.0 s limit, so the check is open when the answer comes.
    clock.advance(2000);
    ASSERT_TRUE(fake.send("CHECKPASSWORD\r\nsuccess\r\n\r\n"));
    ASSERT_TRUE(waitUntil([&] { return !got.empty(); }));
    EXPECT_FALSE(got[0].first);
    EXPECT_TRUE(got[0].second);
    // The decided check must leave no time-out behind that would call back again.
    clock.advance(5000);
    EXPECT_EQ(got.size(), 1u);
}

TEST_F(CommandTest, PasswordCheckTimesOutAndAKeyCancelsItsWait) {
    FakeReceiver fake(addressFor(6));
    fake.setSilent(true);
    connectTo(fake);
    std::vector<std::pair<OptionalError, bool>> got;
    QVDeviceCommand::checkDevPwd("pw", [&](const OptionalError& e, bool ok) { got.emplace_back(e, ok); });
    clock.advance(2999);
    EXPECT_TRUE(got.empty());
    clock.advance(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first->code, 102);
    EXPECT_FALSE(got[0].second);

    got.clear();
    QVDeviceCommand::checkDevPwd("pw", [&](const OptionalError& e, bool ok) { got.emplace_back(e, ok); });
    // The key goes out while the second check is still waiting, and it drops that check's
    // callback. Neither a late answer nor the time-out may report to it any more.
    QVDeviceCommand::sendKeyMsg(36);
    fake.setSilent(false);
    // Has to exist before the answer is sent, or the log line that proves the read could be
    // missed.
    LogCapture log;
    fake.send("success\r\n\r\n");
    // auth, two password checks, the key
    ASSERT_TRUE(waitUntil([&] { return fake.requests().size() == 4; }));
    // The channel has read the late answer once it logs it.
    ASSERT_TRUE(waitUntil([&] { return log.contains("8121 socket read") && log.contains("success"); }));
    // More than three times the limit of the check, so a wait that survived the key would have
    // ended by now.
    clock.advance(10000);
    EXPECT_TRUE(got.empty());
}

// Each case starts from a Device with known old values, so a field the reply does not carry can be
// seen to keep its value. A reply that is not a JSON object is refused and changes nothing.
TEST(ServerInfo, RepliesFillTheRecord) {
    struct Case {
        const char* name;
        QByteArray reply;
        QString own;
        QString host;
        bool applied;
        QString expectName;
        qint64 features;
        qint64 serverType;
        bool zorda;
        bool offersCross;
        bool cross;
    };
    const qint64 keep = 0x41;  // features before the reply
    const std::vector<Case> cases = {
        {"typical", R"({"name":"Room 4","feature":"300341","versionFeature":3,"tvMirrorCrossNetworkMode":0})",
         "10.0.1.5", "10.0.2.9", true, "Room 4", 0x300341, 3, false, false, false},
        {"zorda flavour", R"({"flavor":"zorda"})", "10.0.1.5", "10.0.1.9", true, "Old", keep, -1, true, false, false},
        {"other flavour", R"({"flavor":"zordax","feature":"0x100"})", "", "", true, "Old", 256, -1, false, false, false},
        {"sign-extended features", R"({"feature":"80000000"})", "", "", true, "Old", -2147483648LL, -1, false, false,
         false},
        {"features read up to the first non-digit", R"({"feature":" 1a;zz"})", "", "", true, "Old", 26, -1, false,
         false, false},
        {"features that are no number", R"({"feature":"zz"})", "", "", true, "Old", 0, -1, false, false, false},
        {"all ones", R"({"feature":"ffffffff"})", "", "", true, "Old", -1, -1, false, false, false},
        {"cross network, other subnet", R"({"tvMirrorCrossNetworkMode":1})", "10.0.1.5", "10.0.2.5", true, "Old", keep,
         -1, false, true, true},
        {"cross network, same subnet", R"({"tvMirrorCrossNetworkMode":1})", "10.0.1.5", "10.0.1.200", true, "Old", keep,
         -1, false, true, false},
        {"cross network, no own address", R"({"tvMirrorCrossNetworkMode":1})", QString(), "10.0.1.200", true, "Old",
         keep, -1, false, true, true},
        {"cross network as text", R"({"tvMirrorCrossNetworkMode":"1"})", "10.0.1.5", "10.0.2.5", true, "Old", keep, -1,
         false, true, true},
        {"version word only inside a value", R"({"name":"versionFeature"})", "", "", true, "versionFeature", keep, 0,
         false, false, false},
        {"a name that is no text", R"({"name":42,"feature":7})", "", "", true, "Old", keep, -1, false, false, false},
        {"an array", R"([{"name":"x"}])", "", "", false, "Old", keep, 77, false, false, false},
        {"not JSON", "success\r\n\r\n", "", "", false, "Old", keep, 77, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server type is global, so it is set again for each case. 77 remains after a refused
        // reply, -1 follows when versionFeature does not occur in the reply, and 0 when the word
        // occurs only inside a value.
        QuorviGlobal::setServerType(77);
        Device d;
        d.mDevicename = "Old";
        d.mServer_features = keep;
        d.mHostIp = c.host;
        d.isCrossNetworkMode = true;  // replaced whenever a reply is applied
        EXPECT_EQ(QVDeviceCommand::applyServerInfo(d, c.reply, c.own), c.applied);
        EXPECT_EQ(d.mDevicename, c.expectName);
        EXPECT_EQ(d.mServer_features, c.features);
        EXPECT_EQ(QuorviGlobal::getServerType(), c.serverType);
        EXPECT_EQ(d.unSupportBYom, c.zorda);
        // Only the exact flavour zorda sets this to 1; zordax leaves it at 0.
        EXPECT_EQ(d.rxType, c.zorda ? 1 : 0);
        EXPECT_EQ(d.tvMirrorCrossNetworkMode, c.offersCross);
        // A refused reply must leave the true set above, while an applied one writes the newly
        // derived value.
        EXPECT_EQ(d.isCrossNetworkMode, c.applied ? c.cross : true);
    }
}
