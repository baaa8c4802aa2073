/*
 * Checks the bytes that encoded video is wrapped in on its way to a receiver: the 128-byte header
 * with length, type and time, the change from length-prefixed units to Annex B start codes, and
 * the scrambling of a payload's first 16 bytes. The classes are called directly, without sockets
 * or an encoder. Small helpers build both the input and the expected bytes from the same units, so
 * a case states only what differs. Time comes from a fake clock, an explicit value or the real
 * monotonic clock, depending on the test. The last test also uses the shared UserDefaults and
 * removes its keys again.
 */
#include "cast/H264Packet.h"
#include "cast/MediaPacketHeader.h"
#include "cast/SafetyFrameScramble.h"
#include "platform/UserDefaults.h"
#include "platform/fake/FakeClock.h"

#include <gtest/gtest.h>
#include <cmath>
#include <ctime>
#include <numeric>

namespace {

// Takes int so that values above 127 can stand in a brace list; as char elements they would be
// narrowing errors where char is signed.
QByteArray bytes(std::initializer_list<int> values) {
    QByteArray b;
    for (int v : values) b.append(char(v));
    return b;
}

// Puts a four-byte big-endian length before each unit. A unit of 301 bytes, 0x12D, gets 00 00 01
// 2D.
QByteArray lengthPrefixed(const QList<QByteArray>& units) {
    QByteArray out;
    for (const QByteArray& u : units) {
        const quint32 n = quint32(u.size());
        out.append(bytes({int(n >> 24), int((n >> 16) & 0xff), int((n >> 8) & 0xff), int(n & 0xff)}));
        out.append(u);
    }
    return out;
}

// The expected counterpart of lengthPrefixed(): a four-byte start code replaces each length, so
// the total size stays the same. An empty unit leaves a bare start code.
QByteArray annexB(const QList<QByteArray>& units) {
    QByteArray out;
    for (const QByteArray& u : units) out.append(bytes({0, 0, 0, 1})).append(u);
    return out;
}

}  // namespace

TEST(MediaPacketHeader, GoldenBytesOfTheParameterSetExample) {
    // Monotonic clock at 5,025,678,901,234 ns: 5,025,678 ms.
    FakeClock clock;
    clock.install();
    clock.advance(5'025'678);
    const QByteArray payload(23, char(0x42));
    const QByteArray packet = MediaPacketHeader::frame(MediaPacketHeader::kParameterSets, payload);

    ASSERT_EQ(packet.size(), 128 + 23);
    // Fields are little-endian: length 0x17 = 23 at 0, type 0x0100 = 256 at 4, two zero bytes, the
    // fraction at 8, the seconds 0x13A1 = 5025 at 12. The fraction is 0.678 * 2^32 = 2911987826.7,
    // cut to 0xAD916872, and it comes before the seconds.
    EXPECT_EQ(packet.left(16), bytes({0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x72, 0x68, 0x91, 0xAD, 0xA1,
                                      0x13, 0x00, 0x00}));
    EXPECT_EQ(packet.mid(16, 112), QByteArray(112, '\0'));
    EXPECT_EQ(packet.mid(128), payload);

    const auto parsed = MediaPacketHeader::parse(packet.constData(), packet.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->payloadLength, 23u);
    EXPECT_EQ(parsed->streamType, 256);
    EXPECT_EQ(parsed->timestampSeconds, 5025u);
    EXPECT_EQ(parsed->timestampFraction, 2911987826u);
}

TEST(MediaPacketHeader, TimestampOfTheSystemClockIsTheTimeSinceBoot) {
    auto uptimeMs = [] {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return qint64(ts.tv_sec) * 1000 + qint64(ts.tv_nsec) / 1000000;
    };
    // Without a fake clock the exact stamp is unknown, so readings taken before and after bracket
    // it.
    const qint64 before = uptimeMs();
    const QByteArray packet = MediaPacketHeader::frame(MediaPacketHeader::kScreenFrame, QByteArray(4, 'x'));
    const qint64 after = uptimeMs();

    const auto parsed = MediaPacketHeader::parse(packet.constData(), packet.size());
    ASSERT_TRUE(parsed);
    // Rounds because the fraction was cut off when written. 678 ms comes back as slightly less
    // than 678, and plain truncation would give 677, possibly below the earlier reading.
    const qint64 stamped =
        qint64(parsed->timestampSeconds) * 1000 + qint64(std::llround(parsed->timestampFraction * 1000.0 / 4294967296.0));
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);
}

TEST(MediaPacketHeader, TimestampTable) {
    struct Case {
        qint64 ms;
        quint32 seconds;
        quint32 fraction;
    };
    // Fractions are cut, not rounded: 0.999 * 2^32 = 4290672328.7 gives ...328. In the last case
    // 4,294,967,296,000 ms are exactly 2^32 seconds, whose low 32 bits are 0, while the remaining
    // 250 ms still give a quarter of 2^32.
    const Case cases[] = {
        {0, 0, 0},
        {999, 0, 4290672328u},  // 0.999 s on the 2^32 scale
        {1000, 1, 0},
        {1500, 1, 2147483648u},
        // Past 2^31 ms (24.8 days) the count no longer wraps into negative seconds.
        {2'147'483'648LL, 2'147'483, 2783138807u},
        {qint64(4'294'967'296'000LL) + 250, 0, 1073741824u},  // seconds keep their low 32 bits
    };
    for (const Case& c : cases) {
        // Starts at 1 so that a case expecting 0 passes only if the function really wrote the
        // value.
        quint32 s = 1, f = 1;
        MediaPacketHeader::timestampFor(c.ms, &s, &f);
        EXPECT_EQ(s, c.seconds) << c.ms;
        EXPECT_EQ(f, c.fraction) << c.ms;
    }
}

TEST(MediaPacketHeader, KeepsTheLowSixteenBitsOfTheTypeAndRejectsShortInput) {
    // 0x10101 needs 17 bits; the header keeps 0x0101. An empty payload still makes a full 128-byte
    // packet.
    const QByteArray packet = MediaPacketHeader::frame(0x10101, QByteArray(), 0);
    ASSERT_EQ(packet.size(), 128);
    const auto h = MediaPacketHeader::parse(packet.constData(), packet.size());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->streamType, 0x0101);
    EXPECT_EQ(h->payloadLength, 0u);
    // One byte short of a header is refused, and so is a null pointer even when the stated size
    // would be enough.
    EXPECT_FALSE(MediaPacketHeader::parse(packet.constData(), 127));
    EXPECT_FALSE(MediaPacketHeader::parse(nullptr, 128));
}

TEST(H264Packet, AnnexBConversionTable) {
    const QByteArray sei = bytes({0x06, 0x05, 0x01, 0xff});
    // 301 bytes with the leading 0x65, so its length uses two bytes of the prefix and a reader
    // taking only the lowest would fail.
    const QByteArray idr = QByteArray(300, char(0x11)).prepend(char(0x65));
    const QByteArray slice2 = bytes({0x65, 0x88, 0x80});
    const QByteArray whole = lengthPrefixed({sei, idr, slice2});

    struct Case {
        const char* name;
        QByteArray input;
        QByteArray expected;
        // The input offset just past the last converted unit, which tells a caller how much was
        // used.
        qint64 end;
    };
    // In the truncated case the units end at 4 + 301 + 8 = 313 of 315 bytes. The oversized first
    // length 0x7fffffff would overflow a signed 32-bit offset once the prefix is added. A zero
    // length counts as a unit only when more than a bare prefix came in: alone it yields nothing.
    const Case cases[] = {
        {"several units", whole, annexB({sei, idr, slice2}), whole.size()},
        {"one unit", lengthPrefixed({idr}), annexB({idr}), idr.size() + 4},
        // Exactly a length prefix: nothing converted.
        {"total of four", bytes({0, 0, 0, 0}), QByteArray(), 0},
        {"empty", QByteArray(), QByteArray(), 0},
        {"shorter than a prefix", bytes({0, 0, 1}), QByteArray(), 0},
        // A trailing piece shorter than a prefix stays unconverted.
        {"truncated prefix", lengthPrefixed({sei, idr}) + bytes({0, 0}), annexB({sei, idr}),
         sei.size() + idr.size() + 8},
        // A length running past the end: the units before it stay, the broken one is not copied.
        {"length past the end", lengthPrefixed({sei}) + bytes({0, 0, 1, 0, 0x41, 0x9a}), annexB({sei}), sei.size() + 4},
        {"first length past the end", bytes({0x7f, 0xff, 0xff, 0xff, 0x65, 0x88}), QByteArray(), 0},
        // A zero-length unit in the middle becomes a bare start code.
        {"empty unit", lengthPrefixed({sei, QByteArray(), slice2}), annexB({sei, QByteArray(), slice2}),
         sei.size() + slice2.size() + 12},
    };
    for (const Case& c : cases) {
        // Starts at -1 so that the expected 0 has to be written by the call.
        qint64 end = -1;
        EXPECT_EQ(H264Packet::annexBFromLengthPrefixed(c.input, &end), c.expected) << c.name;
        EXPECT_EQ(end, c.end) << c.name;
    }
}

TEST(H264Packet, ParameterSetPayloadNeedsBothSets) {
    auto format = std::make_shared<H264FormatDescription>();
    format->parameterSets = {bytes({0x67, 0x42, 0x00, 0x1f}), bytes({0x68, 0xce, 0x3c, 0x80})};
    EncodedSample sample;
    sample.formatDescription = format;
    sample.data = lengthPrefixed({bytes({0x65, 0x01})});

    H264Packet packet;
    packet.packetizeSPS_PPS(sample);
    EXPECT_EQ(packet.data, annexB(format->parameterSets));

    // The frame conversion does not touch the sets.
    EXPECT_EQ(H264Packet(sample).data, annexB({bytes({0x65, 0x01})}));

    auto onlySps = std::make_shared<H264FormatDescription>();
    onlySps->parameterSets = {format->parameterSets.first()};
    sample.formatDescription = onlySps;
    // The same packet object is used again on purpose: an empty result also shows that the sets
    // from the successful call before are dropped.
    packet.packetizeSPS_PPS(sample);
    EXPECT_TRUE(packet.data.isEmpty());

    // No format description at all has to end the same way as an incomplete one.
    sample.formatDescription.reset();
    packet.packetizeSPS_PPS(sample);
    EXPECT_TRUE(packet.data.isEmpty());
}

namespace {

// Multiplying by 5 reaches each of the 16 positions once, since 5 and 16 share no factor, so the
// table is a true reordering: 3, 8, 13, 2, 7 and so on.
SafetyFrameScramble testPair() {
    std::array<uint8_t, 16> addends{};
    std::array<quint32, 16> table{};
    for (int i = 0; i < 16; ++i) {
        addends[size_t(i)] = uint8_t(0xf0 + i);  // wraps past 255 for most bytes
        table[size_t(i)] = quint32((i * 5 + 3) % 16);
    }
    return SafetyFrameScramble(addends, table);
}

}  // namespace

TEST(SafetyFrameScramble, AddsThenReordersTheFirstSixteenBytesOnly) {
    const SafetyFrameScramble s = testPair();
    QByteArray payload(40, '\0');
    for (int i = 0; i < payload.size(); ++i) payload[i] = char(i * 9);
    const QByteArray original = payload;

    const QByteArray out = s.scrambledCopy(payload);
    EXPECT_EQ(payload, original) << "the source payload is left alone";
    ASSERT_EQ(out.size(), payload.size());
    for (int i = 0; i < 16; ++i) {
        const int from = (i * 5 + 3) % 16;
        // The addend belongs to the source position because adding comes before reordering. For i
        // = 0 the source is 3: 27 + 243 = 270, which wraps to 14. Reordering first would give 27 +
        // 240 = 267, so 11.
        EXPECT_EQ(uint8_t(out[i]), uint8_t(uint8_t(original[from]) + 0xf0 + from)) << i;
    }
    EXPECT_EQ(out.mid(16), original.mid(16));

    // Exactly 16 bytes are scrambled whole; 15 stay as they are.
    EXPECT_NE(s.scrambledCopy(original.left(16)), original.left(16));
    EXPECT_EQ(s.scrambledCopy(original.left(15)), original.left(15));
}

// A pair is accepted from text or lists, with commas or spaces and decimal or hex numbers. It
// needs 16 addends that fit a byte and a table that names each position from 0 to 15 once.
TEST(SafetyFrameScramble, PairComesFromPreferencesAndMustBeUsable) {
    struct Case {
        const char* name;
        QVariant addends;
        QVariant table;
        bool usable;
    };
    // The same order that testPair() computes, written out as text.
    const QString table = "3 8 13 2 7 12 1 6 11 0 5 10 15 4 9 14";
    // A repeated entry is refused because another is then missing: with 0 twice, 15 never appears
    // and that source byte would be lost.
    const Case cases[] = {
        {"text of numbers", "0xf0,0xf1,0xf2,0xf3,0xf4,0xf5,0xf6,0xf7,0xf8,0xf9,0xfa,0xfb,0xfc,0xfd,0xfe,0xff", table,
         true},
        {"lists", QVariantList{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         QVariantList{15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, true},
        {"missing addends", QVariant(), table, false},
        {"missing table", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", QVariant(), false},
        {"fifteen addends", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15", table, false},
        {"addend over 255", "256 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", table, false},
        {"not a number", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 x", table, false},
        {"table repeats an entry", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", "0 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14",
         false},
        {"table entry out of range", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", "16 1 2 3 4 5 6 7 8 9 10 11 12 13 14 0",
         false},
    };
    for (const Case& c : cases) {
        QString why;
        const auto pair = SafetyFrameScramble::fromValues(c.addends, c.table, &why);
        EXPECT_EQ(pair.has_value(), c.usable) << c.name;
        // The reason is filled in exactly when the pair is refused.
        EXPECT_EQ(why.isEmpty(), c.usable) << c.name;
    }

    UserDefaults& d = UserDefaults::standard();
    // The defaults are shared by the whole process, so both keys are cleared first; a stored pair
    // would otherwise hide the check that there is no built-in one.
    d.removeObject(SafetyFrameScramble::kAddendsKey);
    d.removeObject(SafetyFrameScramble::kTableKey);
    EXPECT_FALSE(SafetyFrameScramble::fromDefaults(d)) << "no pair is built in";
    d.setString(SafetyFrameScramble::kAddendsKey, "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16");
    d.setString(SafetyFrameScramble::kTableKey, table);
    const auto pair = SafetyFrameScramble::fromDefaults(d);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->addends()[15], 16);
    EXPECT_EQ(pair->table()[0], 3u);
    // Removed again so that later code reading the defaults does not find this pair.
    d.removeObject(SafetyFrameScramble::kAddendsKey);
    d.removeObject(SafetyFrameScramble::kTableKey);
}
