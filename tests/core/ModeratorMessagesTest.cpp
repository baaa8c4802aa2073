/*
 * Checks how the channel turns received lines into notifications and device fields, and calls on
 * ConnectManage into sent lines. Incoming tests push bytes through the fake receiver with
 * deliver(), which sends a marker message behind them and returns the notifications posted before
 * it, in order. Outgoing tests call a method and compare the object the fake received. Both work
 * on a device shared with the channel, so the table tests reset its fields before each row. The
 * last test covers the conversions of JSON values on their own, without a connection.
 */
#include "ModeratorTestSupport.h"

#include <QJsonDocument>
#include <QJsonArray>
#include <functional>
#include <limits>

namespace {

// Pushed after each message under test: its notification tells that everything before it has
// been handled.
const QJsonObject kSentinel{{"replyCastRequest", -999}};

// Text that is not a JSON object gives an empty object and no error, so a typing mistake in an
// expected literal shows up as a failed comparison.
QJsonObject parse(const char* json) { return QJsonDocument::fromJson(json).object(); }

}  // namespace

class ModeratorMessagesTest : public ModeratorFixture {
protected:
    void SetUp() override {
        ModeratorFixture::SetUp();
        connectChannel(false);
        // The client info goes out unasked after connecting. Waiting for it here keeps it out of
        // the counts the tests take, and clearing posted afterwards drops what connecting itself
        // posted.
        ASSERT_TRUE(waitUntil([&] { return fake.receivedWithKey("reportClientInfo").size() == 1; }));
        posted.clear();
    }

    // Pushes raw bytes and returns what they caused (the sentinel's notification removed).
    QList<Notification> deliver(const QByteArray& bytes) {
        posted.clear();
        fake.push(bytes);
        fake.pushMessage(kSentinel);
        const bool done = waitUntil([&] {
            return std::any_of(posted.begin(), posted.end(), [](const Notification& n) {
                return n.name == kReplyCastRequestNotification && n.object.toLongLong() == -999;
            });
        });
        EXPECT_TRUE(done);
        QList<Notification> out;
        for (const Notification& n : posted) {
            // Name and value both have to match, so a replyCastRequest under test, such as the one
            // with the value 1, stays in the result.
            if (!(n.name == kReplyCastRequestNotification && n.object.toLongLong() == -999)) out.append(n);
        }
        return out;
    }

    // Keeps the order of posting, so comparing with a list also checks the sequence.
    QStringList names(const QList<Notification>& ns) const {
        QStringList out;
        for (const Notification& n : ns) out.append(n.name);
        return out;
    }
};

// Each row gives one line, the notifications it must cause in order, and an optional check of
// payload and device. An empty list means the line is passed over or changes nothing that is
// reported.
TEST_F(ModeratorMessagesTest, EachIncomingMessageReachesItsNotificationAndFields) {
    struct Row {
        const char* line;
        QStringList notifications;
        std::function<void(const QList<Notification>&, const Device&)> check;
    };
    const Row rows[] = {
        {R"({"replyHeartbeat":1,"castMode":2,"castState":0,"mirrorMode":0,"multiScreen":0})",
         {"castModeChange"},
         [](const QList<Notification>& n, const Device& d) {
             // castMode 2 differs from the stored sendfileModel of 1 and is reported, while the
             // three zeros in the same line match a freshly reset device and are not.
             EXPECT_EQ(n[0].object.toLongLong(), 2);
             EXPECT_EQ(d.sendfileModel, 1);  // stored by the page, not the channel
         }},
        {R"({"replyHeartbeat":1,"castMode":"1","castState":"1","mirrorMode":3,"multiScreen":2,"hardCodeState":0})",
         {"MultiScreenModelChange", "castStatusChange", "TVMirrorModeChange"},
         [](const QList<Notification>&, const Device& d) {
             // castMode is "1" here, equal to the stored 1, so it posts nothing. Numbers sent as
             // text count like numbers: castState "1" is stored as 1. hardCodeState is stored
             // without a notification.
             EXPECT_EQ(d.multiScreenModel, 2);
             EXPECT_EQ(d.castStatus, 1);
             EXPECT_EQ(d.mirrorModel, 3);
             EXPECT_EQ(d.hardCodeState, 0);
         }},
        {R"({"replyHeartbeat":1,"castMode":1,"mirrorControl":2})",
         {"mirrorControlChange"},
         [](const QList<Notification>&, const Device& d) { EXPECT_EQ(d.mirrorControl, 2); }},
        {R"({"replyHeartbeat":1,"castMode":1,"mirrorControl":0})", {}, nullptr},
        {R"({"requestCastClient":"N"})", {}, nullptr},
        {R"({"inviteCast":7})", {"inviteCast"},
         [](const QList<Notification>& n, const Device&) { EXPECT_EQ(n[0].object.toInt(), 7); }},
        {R"({"cancelCastInvite":"N"})", {"cancelCastInvite"},
         [](const QList<Notification>& n, const Device&) { EXPECT_FALSE(n[0].object.isValid()); }},
        {R"({"disconnectClient":"N"})", {"DeviceOffline"},
         [](const QList<Notification>& n, const Device&) {
             EXPECT_EQ(n[0].object.value<Error>().domain, kDisconnectByReceiverDomain);
             EXPECT_EQ(n[0].object.value<Error>().code, 1);
         }},
        {R"({"replyClientInfo":"N","rotation":90,"supportMirror":0,"deviceName":"Room <b>7</b>","platform":"android",)"
         R"("isProVersion":"1","safeMode":true})",
         {"replyClientInfo"},
         [](const QList<Notification>&, const Device& d) {
             EXPECT_EQ(d.serverRotation, 90);
             EXPECT_TRUE(d.reciveSevInfo);
             // This field is the opposite of the key: supportMirror 0 sets it, and 1 in the next
             // row clears it.
             EXPECT_TRUE(d.unnSupportMirror);
             EXPECT_EQ(d.mDevicename, "Room <b>7</b>");  // kept as text, shown as text
             EXPECT_EQ(d.serverPlatform, "android");
             EXPECT_TRUE(d.isPro);
             EXPECT_TRUE(d.dravekSafetyVer);
             EXPECT_FALSE(d.complexNetworkSupport);  // absent means NO
         }},
        {R"({"replyClientInfo":"N","supportMirror":1,"complexNetworkSupport":1,"isProVersion":0})",
         {"replyClientInfo"},
         [](const QList<Notification>&, const Device& d) {
             EXPECT_FALSE(d.unnSupportMirror);
             EXPECT_TRUE(d.complexNetworkSupport);
             EXPECT_FALSE(d.isPro);
             EXPECT_EQ(d.mDevicename, "Hall");  // untouched without the key
         }},
        {R"({"replyCastRequest":"1"})", {"replyCastRequest"},
         [](const QList<Notification>& n, const Device&) {
             // The text "1" is posted as a 64-bit integer, not as the string that came in.
             EXPECT_EQ(n[0].object.typeId(), QMetaType::LongLong);
             EXPECT_EQ(n[0].object.toLongLong(), 1);
         }},
        {R"({"replyExitFullscreen":"N"})", {}, nullptr},
        {R"({"reportInfo":"N","deviceName":"Board","features":"100000","rotation":180})", {"reportInfo"},
         [](const QList<Notification>&, const Device& d) {
             EXPECT_EQ(d.mDevicename, "Board");
             // features is hexadecimal text: "100000" becomes 1048576, not one hundred thousand.
             // In the next row "ffffffff" fills all 32 bits of a signed number and gives -1.
             EXPECT_EQ(d.mFps, 0x100000);
             EXPECT_EQ(d.serverRotation, 180);
         }},
        {R"({"reportInfo":"N","features":"ffffffff"})", {"reportInfo"},
         [](const QList<Notification>&, const Device& d) { EXPECT_EQ(d.mFps, -1); }},
        {R"({"reportInfo":"N","features":12})", {"reportInfo"},
         [](const QList<Notification>&, const Device& d) { EXPECT_EQ(d.mFps, 30); }},  // not text: unchanged
        {R"({"requestShareFile":"N","fileName":"plan.pdf","fileSize":1024})", {"requestShareFile"},
         [](const QList<Notification>& n, const Device&) {
             // The payload is the whole message as a map, its own key included, so receivers of
             // the notification can read the other fields by name.
             const QVariantMap m = n[0].object.toMap();
             EXPECT_EQ(m.value("fileName").toString(), "plan.pdf");
             EXPECT_EQ(m.value("fileSize").toInt(), 1024);
             EXPECT_TRUE(m.contains("requestShareFile"));
         }},
        {R"({"replySafeModeCastRequest":0,"reason":"busy"})", {"replySafeModeCastRequest"},
         [](const QList<Notification>& n, const Device&) {
             EXPECT_EQ(n[0].object.toMap().value("reason").toString(), "busy");
         }},
        // Keys decide, in the fixed order; words inside values decide nothing.
        {R"({"reportInfo":"N","inviteCast":3})", {"inviteCast"}, nullptr},
        {R"({"replyClientInfo":"N","deviceName":"disconnectClient inviteCast"})", {"replyClientInfo"},
         [](const QList<Notification>&, const Device& d) { EXPECT_EQ(d.mDevicename, "disconnectClient inviteCast"); }},
        {R"({"note":"replyHeartbeat disconnectClient"})", {}, nullptr},
        {R"(not json disconnectClient)", {}, nullptr},
        {R"(["disconnectClient"])", {}, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        *device = Device{};
        device->mHostIp = fake.address();
        device->heart_beatPort = fake.port();
        device->isConnect = true;
        // From here on the values are picked to make changes visible: sendfileModel 1 keeps
        // castMode 1 silent, hardCodeState 1 shows a received 0, mFps 30 shows that a bad value
        // was ignored, and complexNetworkSupport true shows that a missing key clears it.
        device->mDevicename = "Hall";
        device->sendfileModel = 1;
        device->hardCodeState = 1;
        device->mFps = 30;
        device->complexNetworkSupport = true;
        const QList<Notification> got = deliver(QByteArray(row.line) + '\n');
        EXPECT_EQ(names(got), row.notifications);
        // The checks read n[0] without looking, so they run only when the number of notifications
        // is right.
        if (row.check && got.size() == row.notifications.size()) row.check(got, *device);
    }
}

TEST_F(ModeratorMessagesTest, ReportInfoIsAnswered) {
    deliver(R"({"reportInfo":"N"})"
            "\n");
    ASSERT_TRUE(waitUntil([&] { return fake.receivedWithKey("replyInfo").size() == 1; }));
    // Compares the whole object, so an extra key in the reply would fail too.
    EXPECT_EQ(fake.receivedWithKey("replyInfo").first(), parse(R"({"replyInfo":"N"})"));
}

TEST_F(ModeratorMessagesTest, HeartbeatReplyWithoutDeviceStillReportsMirrorControl) {
    // castMode 2 has no device to be compared with now and posts nothing; mirrorControl is still
    // reported.
    DataManage::sharedDataManage().curConnectDevice.reset();
    const QList<Notification> got = deliver(R"({"replyHeartbeat":1,"mirrorControl":1,"castMode":2})"
                                            "\n");
    EXPECT_EQ(names(got), QStringList{"mirrorControlChange"});
}

// The limit itself already counts as over: 1499 ms after the stop the value is ignored, at 1500 ms
// it is applied.
TEST_F(ModeratorMessagesTest, MirrorControlIsIgnoredFor1500msAfterThePreviewStop) {
    struct Row {
        qint64 sinceStopMs;
        bool applied;
    };
    for (const Row r : {Row{1000, false}, Row{1499, false}, Row{1500, true}, Row{5000, true}}) {
        SCOPED_TRACE(r.sinceStopMs);
        // Reset for each row, because a value left over from the row before would be no change and
        // would post nothing.
        device->mirrorControl = 0;
        device->hardCodeState = 1;
        device->sendfileModel = 1;
        // The clock is not moved while the message is delivered, so the distance to the stop is
        // exactly the row's value.
        DataManage::sharedDataManage().lastSendStopMirTime = clock.epochMs() - r.sinceStopMs;
        const QList<Notification> got =
            deliver(R"({"replyHeartbeat":1,"hardCodeState":0,"mirrorControl":1,"castMode":2})"
                    "\n");
        // hardCodeState is taken in any case; everything after mirrorControl only when applied.
        EXPECT_EQ(device->hardCodeState, 0);
        EXPECT_EQ(device->mirrorControl, r.applied ? 1 : 0);
        EXPECT_EQ(names(got), r.applied ? (QStringList{"mirrorControlChange", "castModeChange"}) : QStringList{});
    }
}

TEST_F(ModeratorMessagesTest, MessagesAreFramedByLinesAcrossReads) {
    // Two messages in one read.
    EXPECT_EQ(names(deliver(R"({"inviteCast":1})"
                            "\n"
                            R"({"cancelCastInvite":"N"})"
                            "\n")),
              (QStringList{"inviteCast", "cancelCastInvite"}));

    // One message split over two reads is kept until its end arrives.
    posted.clear();
    clock.advance(1);  // so the read of the first half shows as the time of the last data
    fake.push(R"({"inviteCast":)");
    // Makes sure the first half has been read on its own; otherwise both halves could arrive in
    // one read and the test would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return lastDataMs() == clock.epochMs(); }));
    EXPECT_TRUE(posted.isEmpty());
    EXPECT_EQ(names(deliver(" 42}\n")), QStringList{"inviteCast"});

    // A whole object without its line feed is a message too.
    posted.clear();
    fake.push(R"({"cancelCastInvite":"N"})");
    // deliver() does not fit here: its marker would follow directly on the same line and hide
    // whether the object was accepted without a line feed.
    ASSERT_TRUE(waitUntil([&] { return count(kCancelCastInviteNotification) == 1; }));

    // A broken line costs only itself.
    EXPECT_EQ(names(deliver("{\"inviteCast\":\n{\"cancelCastInvite\":\"N\"}\n")), QStringList{"cancelCastInvite"});
}

TEST_F(ModeratorMessagesTest, OutgoingMessagesAreOneJsonObjectPerLine) {
    // The farewell row would otherwise make the fake close the connection, and the messages sent
    // after the table could not arrive.
    fake.closeOnFarewell = false;
    struct Row {
        const char* name;
        std::function<void(ConnectManage&)> send;
        const char* expected;
    };
    // Most rows only pin down key and value. The one cut to 32 bits passes 0x100000009, whose
    // lower half is 9, and 9 is what goes out.
    const Row rows[] = {
        {"exitFullscreen", [](ConnectManage& c) { c.exitFullscreen(); }, R"({"exitFullscreen":"N"})"},
        {"requestCast", [](ConnectManage& c) { c.requestCast(7); }, R"({"requestCast":7})"},
        {"requestCast cut to 32 bits", [](ConnectManage& c) { c.requestCast(0x100000009LL); }, R"({"requestCast":9})"},
        {"cancelCast", [](ConnectManage& c) { c.cancelCast(); }, R"({"cancelCastRequest":"N"})"},
        {"sendexitWait", [](ConnectManage& c) { c.sendexitWait(); }, R"({"exitWait":"N"})"},
        {"AcceptedCast", [](ConnectManage& c) { c.AcceptedCast(2); }, R"({"replyCastInvite":2})"},
        {"replyShareFile", [](ConnectManage& c) { c.replyShareFile(1); }, R"({"replyShareFile":1})"},
        {"replyShareFileStatus", [](ConnectManage& c) { c.replyShareFileStatus(0); }, R"({"shareFileStatus":0})"},
        {"replySevInfo", [](ConnectManage& c) { c.replySevInfo(); }, R"({"replyInfo":"N"})"},
        {"getClientList", [](ConnectManage& c) { c.getClientList(); }, R"({"getClientList":"getClientList"})"},
        {"acceptHost", [](ConnectManage& c) { c.acceptHost(true); }, R"({"acceptHost":true})"},
        {"assignHost", [](ConnectManage& c) { c.assignHost("10.1.2.3"); }, R"({"assignHost":true,"clientIP":"10.1.2.3"})"},
        {"assignClientCast", [](ConnectManage& c) { c.assignClientCast("10.1.2.3"); },
         R"({"assignClientCast":true,"clientIP":"10.1.2.3"})"},
        {"disconnectWithSever", [](ConnectManage& c) { c.disconnectWithSever("10.1.2.3"); },
         R"({"disconnectWithServer":true,"clientIP":"10.1.2.3"})"},
        {"allowClientCast", [](ConnectManage& c) { c.allowClientCast("10.1.2.3", false); },
         R"({"allowClientCast":false,"clientIP":"10.1.2.3"})"},
        {"assignFullScreen", [](ConnectManage& c) { c.assignFullScreen("10.1.2.3", true); },
         R"({"assignFullScreen":true,"clientIP":"10.1.2.3"})"},
        {"oathConnect", [](ConnectManage& c) { c.oathConnect("room", {}); }, R"({"oathConnect":"room"})"},
        {"farewell", [](ConnectManage& c) { c.writeWillDisconnect(); }, R"({"disconnect":"N"})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const qsizetype before = fake.received().size();
        row.send(*cm);
        // Waits for exactly one more message, so a call that sends two can fail here, and last()
        // below is the one this row caused.
        ASSERT_TRUE(waitUntil([&] { return fake.received().size() == before + 1; }));
        EXPECT_EQ(fake.received().last(), parse(row.expected));
    }
    EXPECT_TRUE(fake.badLines().isEmpty());

    // No address, no message.
    const qsizetype before = fake.received().size();
    // Nothing can be waited for when nothing is sent, so a second message follows as a marker. Had
    // the call with the empty address written a line, that line would arrive first and either the
    // count or the comparison would fail.
    cm->allowClientCast(QString(), true);
    cm->sendexitWait();
    ASSERT_TRUE(waitUntil([&] { return fake.received().size() == before + 1; }));
    EXPECT_EQ(fake.received().last(), parse(R"({"exitWait":"N"})"));
}

TEST_F(ModeratorMessagesTest, ExitWaitLeavesTheWaitingRoom) {
    device->waitStaus = 1;
    cm->exitWait(true);
    // The state changes within the call itself, without waiting for the receiver to answer.
    EXPECT_EQ(device->waitStaus, 0);
    ASSERT_TRUE(waitUntil([&] { return fake.receivedWithKey("exitWait").size() == 1; }));
}

TEST_F(ModeratorMessagesTest, RemoveNewlineMakesOneLine) {
    // Only line feeds go: the two spaces of indentation stay, and a single line feed is put at the
    // end. Empty input therefore still gives a line feed.
    EXPECT_EQ(ConnectManage::removeNewline("{\n  \"a\": 1\n}\n"), QByteArray("{  \"a\": 1}\n"));
    EXPECT_EQ(ConnectManage::removeNewline(""), QByteArray("\n"));
}

// Pins down the three conversions used for loosely typed values, where the same field may come as
// a number, text or a boolean.
TEST(ModeratorJson, ValuesReadLikeTheReceiversWriteThem) {
    using namespace ModeratorJson;
    struct Row {
        QJsonValue v;
        qint64 integer;
        bool boolean;
        QString text;
    };
    // Integers drop the fraction (2.9 gives 2), read the leading number of a text after any spaces
    // ("42abc" gives 42) and stop at the largest 64-bit value when too big. Text can be true
    // without being a number: "yes" is true with the integer 0. Only numbers and strings have a
    // text form; booleans, null and arrays give an empty one.
    const Row rows[] = {
        {QJsonValue(2), 2, true, "2"},
        {QJsonValue(2.9), 2, true, "2.9"},
        {QJsonValue(-0.0), 0, false, "0"},
        {QJsonValue("42abc"), 42, true, "42abc"},
        {QJsonValue("  -7"), -7, true, "  -7"},
        {QJsonValue("no"), 0, false, "no"},
        {QJsonValue("yes"), 0, true, "yes"},
        {QJsonValue("0001"), 1, true, "0001"},
        {QJsonValue("99999999999999999999"), std::numeric_limits<qint64>::max(), true, "99999999999999999999"},
        {QJsonValue(1e300), std::numeric_limits<qint64>::max(), true, "1e+300"},
        {QJsonValue(true), 1, true, QString()},
        {QJsonValue(QJsonValue::Null), 0, false, QString()},
        {QJsonValue(QJsonValue::Undefined), 0, false, QString()},
        {QJsonValue(QJsonArray{1}), 0, false, QString()},
    };
    for (const Row& r : rows) {
        // A document cannot hold a bare value, so the value is wrapped in an array for the trace.
        // An undefined value turns into null there, so those two rows look alike in a failure
        // message.
        SCOPED_TRACE(QJsonDocument(QJsonArray{r.v}).toJson(QJsonDocument::Compact).toStdString());
        EXPECT_EQ(integerValue(r.v), r.integer);
        EXPECT_EQ(boolValue(r.v), r.boolean);
        // Null and empty strings compare equal in Qt, so this does not tell which of the two is
        // returned.
        EXPECT_EQ(textValue(r.v), r.text);
    }
}
