/*
 * Checks how the reverse-cast byte stream is cut into packets and passed on, first on the handle
 * alone, then through the server connected to a fake sender. The handle tests feed chunks, drain,
 * and only then look at the recorder and the bytes left over. The tests that stream through the
 * server poll until the decoder side has received enough. Packets are built either by the
 * program's own framing or by hand, where a header has to be wrong.
 */
#include "H264Clip.h"
#include "peers/FakeReverseCastSender.h"

#include "../cast/CastTestSupport.h"
#include "byom/AirPlayReceiverService.h"
#include "cast/MediaPacketHeader.h"
#include "core/DataManage.h"
#include "preview/H264Decoder.h"
#include "preview/QVReverseCastServer.h"
#include "support/TestSupport.h"

#include <QtEndian>
#include <gtest/gtest.h>

#include <mutex>

namespace {

struct Delivered {
    int type;
    QByteArray payload;
    QString ip;
    bool audio = false;
    bool operator==(const Delivered&) const = default;
};

// Both callbacks append to one list under the lock, so the order between video and audio packets
// is kept. The bytes are copied, so the record does not depend on the caller's buffer after the
// callback returns.
struct ReverseCastRecorder : QVReverseCastHandleDelegate {
    std::mutex mutex;
    QList<Delivered> got;
    void reverseCastHandle(QVReverseCastHandle*, const QString& ip, const uint8_t* data, int length, int type) override {
        std::lock_guard lock(mutex);
        got.append({type, QByteArray(reinterpret_cast<const char*>(data), length), ip});
    }
    void reverseCastHandleAudio(QVReverseCastHandle*, const QString& ip, const uint8_t* data, int length,
                                int audioType) override {
        std::lock_guard lock(mutex);
        // The audio flag takes part in the comparison, so audio of type 4 can never pass for a
        // video packet of type 4.
        got.append({audioType, QByteArray(reinterpret_cast<const char*>(data), length), ip, true});
    }
};

// A header of the given length field and type (the rest zero), then the payload.
QByteArray packet(qint32 length, quint16 type, const QByteArray& payload = {}) {
    // The length goes into bytes 0 to 3 and the type into bytes 4 and 5, both little-endian. The
    // length is written as given and not taken from the payload, so a test can announce more bytes
    // than it sends.
    QByteArray h(128, '\0');
    qToLittleEndian<qint32>(length, h.data());
    qToLittleEndian<quint16>(type, h.data() + 4);
    return h + payload;
}

QByteArray framed(int type, const QByteArray& payload) { return MediaPacketHeader::frame(type, payload); }

TEST(QVReverseCastHandle, CutsPacketsAcrossAndWithinChunks) {
    struct Case {
        const char* name;
        QList<QByteArray> chunks;
        QList<Delivered> want;
        // Bytes the handle still holds after draining; above zero only while a packet is
        // incomplete.
        qsizetype leftOver;
    };
    // The payload has 7 bytes, so the packet has 128 + 7 = 135. The three-chunk case cuts it at
    // 50, inside the header, and at 130, two bytes into the payload.
    const QByteArray a = framed(257, "frame-a");
    const QByteArray b = framed(256, "sets-b");
    // The largest payload whose packet still fits the buffer: 2097152 - 128 = 2097024. The last
    // case announces one byte more, which makes its header count as garbage.
    const QByteArray big(QVReverseCastHandle::kMaxBuffered - 128, 'x');
    const QList<Case> cases = {
        {"two packets in one chunk", {a + b}, {{257, "frame-a", "127.0.0.2"}, {256, "sets-b", "127.0.0.2"}}, 0},
        {"one packet in three chunks", {a.left(50), a.mid(50, 80), a.mid(130)}, {{257, "frame-a", "127.0.0.2"}}, 0},
        {"garbage of length -1 is dropped a byte at a time",
         {QByteArray(4, char(0xFF)) + a},
         {{257, "frame-a", "127.0.0.2"}},
         0},
        {"a header only (length 0) is skipped", {packet(0, 257) + a}, {{257, "frame-a", "127.0.0.2"}}, 0},
        {"garbage with a plausible length but no stream type is dropped",
         {QByteArray("\x10\x00\x00\x00\x07\x00", 6) + a},
         {{257, "frame-a", "127.0.0.2"}},
         0},
        {"an unknown type is skipped", {packet(3, 259, "abc") + a}, {{257, "frame-a", "127.0.0.2"}}, 0},
        {"audio arrives as audio type 4", {packet(2, 514, "pc")}, {{4, "pc", "127.0.0.2", true}}, 0},
        {"camera packets are video packets", {packet(3, 512, "cam") + packet(1, 513, "c")},
         {{512, "cam", "127.0.0.2"}, {513, "c", "127.0.0.2"}}, 0},
        {"a packet of 2 MiB less the header is waited for", {packet(qint32(big.size()), 257, big.left(1000))}, {},
         128 + 1000},
        {"an announced 2097025 bytes costs one byte", {packet(2097025, 257) + a}, {{257, "frame-a", "127.0.0.2"}}, 0},
    };
    for (const Case& c : cases) {
        ReverseCastRecorder r;
        // Declared after the recorder, so it is destroyed first and its delegate pointer stays
        // valid for its whole life.
        QVReverseCastHandle handle(QStringLiteral("127.0.0.2"), &r);
        for (const QByteArray& chunk : c.chunks) handle.handleMessage(chunk);
        // The recorder's list is read below without its lock, so deliveries must be finished by
        // then.
        handle.drain();
        EXPECT_EQ(r.got, c.want) << c.name;
        EXPECT_EQ(handle.bufferedBytes(), c.leftOver) << c.name;
    }
}

TEST(QVReverseCastHandle, AWholeBigPacketArrivesAndOverflowEmptiesTheBuffer) {
    ReverseCastRecorder r;
    QVReverseCastHandle handle(QStringLiteral("127.0.0.2"), &r);
    const QByteArray big(QVReverseCastHandle::kMaxBuffered - 128, 'x');
    const QByteArray p = packet(qint32(big.size()), 257, big);
    // In many small chunks: consuming from the front must not copy the buffer per chunk.
    for (qsizetype at = 0; at < p.size(); at += 1500) handle.handleMessage(p.mid(at, 1500));
    handle.drain();
    ASSERT_EQ(r.got.size(), 1);
    EXPECT_EQ(r.got[0].payload.size(), big.size());

    // Past 2 MiB of buffered bytes everything is dropped and reading goes on.
    handle.handleMessage(packet(qint32(big.size()), 257, big.left(big.size() - 1)));
    // The unfinished packet holds 128 + 2097023 = 2097151 bytes, one short of being whole. These
    // 300 bring the total to 2097451, past the limit, so everything goes, even though the missing
    // byte has now arrived.
    handle.handleMessage(QByteArray(300, 'y'));
    handle.drain();
    EXPECT_EQ(handle.bufferedBytes(), 0);
    handle.handleMessage(framed(257, "after"));
    handle.drain();
    // The big packet and "after" make two; the overflowed packet was not delivered.
    ASSERT_EQ(r.got.size(), 2);
    EXPECT_EQ(r.got[1].payload, "after");
}

// The 1048576 garbage bytes stay below the 2 MiB limit, so they have to be skipped by resyncing
// and are not thrown out as an overflow.
TEST(QVReverseCastHandle, LongGarbageIsSkippedInLinearTime) {
    ReverseCastRecorder r;
    QVReverseCastHandle handle(QStringLiteral("127.0.0.2"), &r);
    // 1 MiB of 0xFF: a million one-byte resyncs; a copy per resync would take minutes.
    handle.handleMessage(QByteArray(1 << 20, char(0xFF)) + framed(257, "x"));
    handle.drain();
    ASSERT_EQ(r.got.size(), 1);
}

TEST(QVReverseCastServer, StartWithoutAddressFailsWith1001) {
    QVReverseCastServer server(std::make_shared<H264Decoder>());
    OptionalError error;
    EXPECT_FALSE(server.startReceiveMirror(QString(), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "com.quorvi.ReverseCastServerErrorDomain");
    EXPECT_EQ(error->code, 1001);
    EXPECT_EQ(error->message, "IP address cannot be nil or empty.");
    EXPECT_FALSE(server.isStarted());
    // An empty string that is not null is refused as well, and the error argument may be left out.
    EXPECT_FALSE(server.startReceiveMirror(QStringLiteral("")));
}

// Keeps what the server hands to the screen decoder. The lock covers both the list and the
// address, so a test polls with count() and takes the lock itself before comparing contents.
struct ScreenRecorder : ReceiverScreenDecoder {
    std::mutex mutex;
    QList<QPair<int, QByteArray>> got;
    QString from;
    void decodeFrameData(const uint8_t* data, int dataLen, int flag, const QString& ip) override {
        std::lock_guard lock(mutex);
        got.append({flag, QByteArray(reinterpret_cast<const char*>(data), dataLen)});
        from = ip;
    }
    void exitPreviewForAbnormalBySelf() override {}
    int count() {
        std::lock_guard lock(mutex);
        return int(got.size());
    }
};

TEST(QVReverseCastServer, ReceivesFromTheReceiverAndResyncsAfterGarbage) {
    FakeReverseCastSender receiver;
    ASSERT_TRUE(receiver.isListening());
    auto screen = std::make_shared<ScreenRecorder>();
    QVReverseCastServer server(screen, receiver.port());
    ASSERT_TRUE(server.startReceiveMirror(receiver.address()));
    // A successful start does not yet mean that the sender has its client, so nothing is pushed
    // before it does.
    ASSERT_TRUE(waitUntil([&] { return receiver.hasClient(); }));

    // Of these five pieces three reach the screen decoder: type 256 with flag 0, types 257 and 513
    // with flag 1. The 11 garbage bytes are skipped and the audio packet of type 514 does not go
    // to this decoder.
    receiver.push(framed(256, "sets") + QByteArray("\xFF\xFF\xFF\xFFgarbage", 11) + framed(257, "frame") +
                  packet(4, 514, "tone") + framed(513, "cam"));
    ASSERT_TRUE(waitUntil([&] { return screen->count() == 3; }));
    {
        // The lock is held for this block only, so it is free again before the server is
        // restarted.
        std::lock_guard lock(screen->mutex);
        EXPECT_EQ(screen->got, (QList<QPair<int, QByteArray>>{{0, "sets"}, {1, "frame"}, {1, "cam"}}));
        EXPECT_EQ(screen->from, receiver.address());
    }
    // The stream runs one way: the server sends the receiver nothing after connecting.
    EXPECT_EQ(receiver.bytesFromClient(), 0);

    // A second start drops the first connection and makes a new one.
    ASSERT_TRUE(server.startReceiveMirror(receiver.address()));
    ASSERT_TRUE(waitUntil([&] { return receiver.connectionCount() == 2; }));
    EXPECT_TRUE(server.stopReceiveMirror());
    EXPECT_FALSE(server.isStarted());
}

TEST(QVReverseCastServer, AClipPulledOverTheConnectionDecodes) {
    FakeReverseCastSender receiver;
    auto device = std::make_shared<Device>();
    device->mHostIp = receiver.address();
    DataManage::sharedDataManage().curConnectDevice = device;
    auto decoder = std::make_shared<H264Decoder>();
    struct Window : H264DecoderDelegate {
        int pictures = 0;
        void h264Decoder(const DecodedPicture&) override { ++pictures; }
    } window;
    decoder->setDelegate(&window);
    const h264clip::Clip clip = h264clip::make(160, 120, 10, [](int i) { return casttest::makeFrame(160, 120, i); });
    {
        // The server lives in this block only, so it is gone before the delegate is cleared below.
        QVReverseCastServer server(decoder, receiver.port());
        ASSERT_TRUE(server.startReceiveMirror(receiver.address()));
        for (const auto& p : clip.payloads) receiver.push(framed(p.type, p.data));
        // One picture is not enough: the mailbox must be empty too, so that no queued payload is
        // left when the server goes.
        ASSERT_TRUE(waitUntil([&] { return window.pictures > 0 && decoder->mailbox().isEmpty(); }));
    }
    // The window is destroyed before the decoder, which was declared earlier, so the decoder must
    // let go of its pointer first.
    decoder->setDelegate(nullptr);
    // The shared manager outlives this test and would otherwise carry the device into the next
    // one.
    DataManage::sharedDataManage().curConnectDevice.reset();
}

}  // namespace
