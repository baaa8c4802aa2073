/*
 * Checks the bookkeeping behind casting to several receivers: the list of devices, the list of
 * video sockets with its one main socket, and the write queue inside each socket. The sockets are
 * never connected, so the first packet written stays in progress and later ones pile up, which
 * makes queue lengths exact without a network. The main socket is chosen by comparing a receiver's
 * address with the current device, which is shared by the whole process. Packets are built from
 * small hand-made NAL units, because their type decides whether a socket may resume after
 * dropping.
 */
#include "cast/CastMoreListManager.h"
#include "cast/MediaPacketHeader.h"
#include "cast/VideoConnection.h"
#include "cast/VideoSockListManager.h"
#include "core/DataManage.h"

#include <gtest/gtest.h>
#include <atomic>
#include <thread>

namespace {

DevicePtr device(const QString& ip, const QString& name = "Room", qint64 fps = 30) {
    auto d = std::make_shared<Device>();
    d->mHostIp = ip;
    d->mDevicename = name;
    d->mFps = fps;
    d->mPort = 8121;
    return d;
}

QByteArray packet(quint16 type, const QByteArray& payload) { return MediaPacketHeader::frame(type, payload, 0); }

// Builds a four-byte start code, the header byte and filler. The size includes the header, so the
// default of 20 gives 24 bytes. The filler has no zero bytes and so cannot form a false start
// code.
QByteArray nal(int header, int size = 20) {
    QByteArray b(4 + size, char(0x5a));
    b[0] = 0;
    b[1] = 0;
    b[2] = 0;
    b[3] = 1;
    b[4] = char(header);
    return b;
}

// Sets the process-wide current device for one test and clears it on leaving, also after a failed
// assertion, so the next test does not inherit a main receiver.
struct CurrentDevice {
    explicit CurrentDevice(const DevicePtr& d) { DataManage::sharedDataManage().curConnectDevice = d; }
    ~CurrentDevice() { DataManage::sharedDataManage().curConnectDevice.reset(); }
};

}  // namespace

TEST(CastMoreListManager, AddKeepsOnePlacePerIpAndUpdatesItsFields) {
    CastMoreListManager list;
    auto a = device("10.0.0.5", "A");
    list.addDevice(a);
    list.addDevice(device("10.0.0.6", "B"));
    EXPECT_EQ(list.getCastMoreIpList(), QStringList({"10.0.0.5", "10.0.0.6"}));
    EXPECT_NE(list.findDeviceByIp("10.0.0.5").get(), a.get()) << "the list holds a copy";

    auto again = device("10.0.0.5", "A renamed", 60);
    again->mAudioPort = 7000;
    again->mServer_features = 0x41;
    again->mUnReg = true;
    again->pwd = "not copied";
    list.addDevice(again);
    EXPECT_EQ(list.getCastMoreIpList(), QStringList({"10.0.0.5", "10.0.0.6"}));
    const DevicePtr listed = list.findDeviceByIp("10.0.0.5");
    EXPECT_EQ(listed->mDevicename, "A renamed");
    EXPECT_EQ(listed->mFps, 60);
    EXPECT_EQ(listed->mAudioPort, 7000);
    EXPECT_EQ(listed->mServer_features, 0x41);
    EXPECT_TRUE(listed->mUnReg);
    EXPECT_TRUE(listed->pwd.isEmpty()) << "only the seven cast fields are copied";
    // The two still differ in pwd, so equality looks only at the cast fields.
    EXPECT_TRUE(CastMoreListManager::isDeviceEqual(listed, again));
    EXPECT_FALSE(CastMoreListManager::isDeviceEqual(listed, a));
    EXPECT_FALSE(CastMoreListManager::isDeviceEqual(listed, nullptr));
}

TEST(CastMoreListManager, UnknownAndNullAddressesChangeNothing) {
    CastMoreListManager list;
    list.addDevice(device("10.0.0.5"));
    list.removeDevice("10.0.0.9");
    // Modifying an unknown address does not add it; only addDevice makes a new place.
    list.modifyDevice(device("10.0.0.9", "ghost"));
    EXPECT_EQ(list.getCastMoreIpList(), QStringList({"10.0.0.5"}));
    EXPECT_FALSE(list.findDeviceByIp("10.0.0.9"));
    EXPECT_FALSE(list.findDeviceByIp(QString()));
    list.removeDevice("10.0.0.5");
    EXPECT_TRUE(list.getCastMoreIpList().isEmpty());
    list.addDevice(device("10.0.0.7"));
    list.clearDevsList();
    EXPECT_TRUE(list.castMoreDevListArray().isEmpty());
}

TEST(VideoSockListManager, MainSocketIsTheCurrentReceiversAndOutlivesAClear) {
    VideoSockListManager socks;
    EXPECT_EQ(socks.getMainVideoSockQueueCount(), 0) << "no main socket";
    CurrentDevice current(device("127.0.0.2"));

    auto further = std::make_shared<VideoSocket>(nullptr);
    socks.addVideoSock(further, device("127.0.0.3"));
    EXPECT_FALSE(socks.mainVideoSock());

    auto main = std::make_shared<VideoSocket>(nullptr);
    socks.addVideoSock(main, device("127.0.0.2"));
    EXPECT_EQ(socks.mainVideoSock(), main);
    EXPECT_EQ(socks.getVideoSockList().size(), 2);
    EXPECT_EQ(socks.findVideoSockByDev(device("127.0.0.3")), further);

    // An unconnected socket never finishes its first write: the next packets wait behind it.
    main->writePacket(packet(257, nal(0x41)), 1);
    EXPECT_EQ(socks.getMainVideoSockQueueCount(), 0) << "the write in progress does not count";
    main->writePacket(packet(257, nal(0x41)), 2);
    main->writePacket(packet(257, nal(0x41)), 3);
    // Three packets were written: one is in progress and two wait.
    EXPECT_EQ(socks.getMainVideoSockQueueCount(), 2);
    further->writePacket(packet(257, nal(0x41)), 1);
    further->writePacket(packet(257, nal(0x41)), 2);
    EXPECT_EQ(socks.getMainVideoSockQueueCount(), 2) << "further receivers never hold frames back";

    socks.clearVideoSockList();
    EXPECT_TRUE(socks.getVideoSockList().isEmpty());
    EXPECT_EQ(socks.mainVideoSock(), main) << "stays until a newer main socket connects";

    auto newer = std::make_shared<VideoSocket>(nullptr);
    socks.addVideoSock(newer, device("127.0.0.2"));
    // The old main socket had two packets waiting. A count of 0 shows that the newer one has taken
    // its place.
    EXPECT_EQ(socks.getMainVideoSockQueueCount(), 0);
    socks.removeVideoSock(device("127.0.0.2"));
    // Removing the receiver takes its socket off the list but, like the clear above, leaves the
    // main socket in place.
    EXPECT_EQ(socks.mainVideoSock(), newer);
}

TEST(VideoSockListManager, CountIsReadSafelyWhileTheMainSocketChanges) {
    // Capture threads read the count while the main thread replaces the main socket.
    VideoSockListManager socks;
    CurrentDevice current(device("127.0.0.2"));
    std::atomic<bool> stop{false};
    std::atomic<qint64> reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const qint64 n = socks.getMainVideoSockQueueCount();
            EXPECT_GE(n, 0);
            // A socket carries either no packets or two, of which one is in progress, so a reader
            // can see 0 or 1 and nothing else.
            EXPECT_LE(n, 1);
            ++reads;
        }
    });
    for (int i = 0; i < 2000; ++i) {
        auto s = std::make_shared<VideoSocket>(nullptr);
        if (i % 2) {
            // Written before the socket is added, so the reader never meets a queue while it is
            // being filled.
            s->writePacket(packet(257, nal(0x41)), 1);
            s->writePacket(packet(257, nal(0x41)), 2);
        }
        socks.addVideoSock(s, device("127.0.0.2"));
    }
    while (reads.load() < 1000) std::this_thread::yield();
    stop = true;
    reader.join();
}

TEST(VideoSocket, ResumePoints) {
    struct Case {
        const char* name;
        QByteArray packet;
        bool resume;
    };
    // In H.264 the low five bits of the header give the unit type: 0x65 is 5 (IDR), 0x41 is 1 (P
    // frame here), 0x06 is 6 (SEI), 0x67 and 0x68 are 7 and 8 (parameter sets). An SEI is skipped
    // and the first picture unit decides, so an IDR behind a P frame does not count. mid(1)
    // removes one zero and leaves a three-byte start code.
    const Case cases[] = {
        {"parameter sets", packet(256, nal(0x67) + nal(0x68)), true},
        {"IDR frame", packet(257, nal(0x65)), true},
        {"IDR behind an SEI", packet(257, nal(0x06) + nal(0x65)), true},
        {"IDR with three-byte start codes", packet(257, nal(0x65).mid(1)), true},
        {"P frame", packet(257, nal(0x41)), false},
        {"P frame behind an SEI", packet(257, nal(0x06) + nal(0x41) + nal(0x65)), false},
        {"scrambled frame", packet(259, nal(0x65)), false},
        {"empty frame", packet(257, QByteArray()), false},
        {"short buffer", QByteArray(100, '\0'), false},
    };
    for (const Case& c : cases) EXPECT_EQ(VideoSocket::isResumePoint(c.packet), c.resume) << c.name;
}

TEST(VideoSocket, PastTheBoundDropsUntilTheReceiverCanDecodeAgain) {
    VideoSocket sock(nullptr);
    const QByteArray p = packet(257, nal(0x41, 1000));
    sock.writePacket(p, 0);  // in progress, forever: the socket is not connected
    for (int i = 0; i < VideoSocket::kMaxQueuedPackets; ++i) sock.writePacket(p, i + 1);
    EXPECT_EQ(sock.writeQueueCount(), quint64(VideoSocket::kMaxQueuedPackets));
    EXPECT_EQ(sock.droppedPackets(), 0u);

    sock.writePacket(p, 100);
    EXPECT_EQ(sock.droppedPackets(), 1u);
    EXPECT_EQ(sock.writeQueueCount(), quint64(VideoSocket::kMaxQueuedPackets));

    // Room again (writes finished), but a P frame would not decode: still dropped.
    for (int i = 0; i < 10; ++i) sock.didWrite();
    EXPECT_EQ(sock.writeQueueCount(), quint64(VideoSocket::kMaxQueuedPackets - 10));
    sock.writePacket(p, 101);
    // Type 259 is dropped although its payload looks like an IDR frame, because a scrambled packet
    // is no resume point. That makes 1 + 1 + 1 = 3 drops.
    sock.writePacket(packet(259, nal(0x65)), 102);
    EXPECT_EQ(sock.droppedPackets(), 3u);
    EXPECT_EQ(sock.writeQueueCount(), quint64(VideoSocket::kMaxQueuedPackets - 10));

    // Parameter sets (before a forced key frame) resume the flow, and what follows is kept.
    sock.writePacket(packet(256, nal(0x67) + nal(0x68)), 103);
    sock.writePacket(packet(257, nal(0x65)), 104);
    sock.writePacket(p, 105);
    EXPECT_EQ(sock.droppedPackets(), 3u);
    // Ten places were free and three packets were accepted: 10 - 3 = 7 below the bound.
    EXPECT_EQ(sock.writeQueueCount(), quint64(VideoSocket::kMaxQueuedPackets - 7));

    // The byte bound holds as well.
    VideoSocket bytes(nullptr);
    const QByteArray big = packet(257, QByteArray(1024 * 1024, char(1)));
    // One packet is in progress and at most seven wait, too few for the packet bound, so the drops
    // can come only from the byte bound.
    for (int i = 0; i < 8; ++i) bytes.writePacket(big, i);
    EXPECT_LE(bytes.queuedBytes(), VideoSocket::kMaxQueuedBytes);
    EXPECT_GT(bytes.droppedPackets(), 0u);

    sock.clear();
    EXPECT_EQ(sock.writeQueueCount(), 0u);
}
