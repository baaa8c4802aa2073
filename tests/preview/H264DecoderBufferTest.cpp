/*
 * Feeds hand-written Annex-B payloads to the buffer and compares the packets it hands its
 * delegate, each unit's start code replaced by a 4-byte big-endian length. Most checks go through
 * push, which sets up a fresh buffer and recorder per payload, so no state passes from one case to
 * the next. Two tests keep a buffer of their own, to see what a second payload finds there and
 * which offsets are stored. Parameter sets and frames enter by different methods, and the delegate
 * calls are expected before the push returns.
 */
#include "preview/H264DecoderBuffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Call {
    Bytes packet;
    int type;
    bool operator==(const Call&) const = default;
};

// Copies each packet's bytes during the callback, so the record does not depend on how long the
// buffer keeps its data.
struct Recorder : H264DecoderBufferDelegate {
    std::vector<Call> calls;
    void decoderBuffer(H264DecoderBuffer*, const QByteArray& packet, int naluType) override {
        calls.push_back({Bytes(packet.begin(), packet.end()), naluType});
    }
};

// The payload in a heap block of exactly its size, so ASan sees any read past its end.
std::vector<Call> push(const Bytes& payload, bool parameterSets) {
    Recorder r;
    H264DecoderBuffer buffer;
    buffer.setDelegate(&r);
    // An empty payload is passed as a null pointer with length 0, so both push methods must accept
    // that pair.
    std::unique_ptr<uint8_t[]> exact(payload.empty() ? nullptr : new uint8_t[payload.size()]);
    std::copy(payload.begin(), payload.end(), exact.get());
    if (parameterSets)
        buffer.pushFirstFrameData(exact.get(), int(payload.size()));
    else
        buffer.pushNotFirstFrameData(exact.get(), int(payload.size()));
    return r.calls;
}

struct Case {
    const char* name;
    bool parameterSets;
    Bytes payload;
    std::vector<Call> want;
};

TEST(H264DecoderBuffer, SplitsPayloadsIntoLengthPrefixedPackets) {
    // The expected type is the low five bits of a unit's first byte: 0x67 gives 7, 0x68 gives 8,
    // 0x65 gives 5. Slices that share a packet get one type between them: in the first row 0x65
    // comes first, yet the packet is reported as 1. Each unit inside it still has its own length,
    // 4, 3 and 3.
    const std::vector<Case> cases = {
        {"slices of one frame make one picture packet",
         false,
         {0, 0, 0, 1, 0x65, 0x88, 0x99, 0xAA, 0, 0, 0, 1, 0x41, 0xBB, 0xCC, 0, 0, 1, 0x41, 0x99, 0x88},
         {{{0, 0, 0, 4, 0x65, 0x88, 0x99, 0xAA, 0, 0, 0, 3, 0x41, 0xBB, 0xCC, 0, 0, 0, 3, 0x41, 0x99, 0x88}, 1}}},
        {"SEI before an IDR slice is handed on first",
         false,
         {0, 0, 0, 1, 0x06, 0x05, 0x01, 0, 0, 0, 1, 0x65, 0x11, 0x22},
         {{{0, 0, 0, 3, 0x06, 0x05, 0x01}, 6}, {{0, 0, 0, 3, 0x65, 0x11, 0x22}, 5}}},
        {"parameter sets behind 4-byte start codes",
         true,
         {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB},
         {{{0, 0, 0, 2, 0x67, 0xAA}, 7}, {{0, 0, 0, 2, 0x68, 0xBB}, 8}}},
        {"parameter sets behind 3-byte start codes",
         true,
         {0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB},
         {{{0, 0, 0, 2, 0x67, 0xAA}, 7}, {{0, 0, 0, 2, 0x68, 0xBB}, 8}}},
        {"a single parameter set is the whole payload", true, {0, 0, 0, 1, 0x67, 0x42, 0x00}, {{{0, 0, 0, 3, 0x67, 0x42, 0x00}, 7}}},
        {"parameter sets not behind a start code give nothing", true, {0x67, 0xAA, 0xBB, 0, 0, 0, 1, 0x68, 0xBB}, {}},
        {"a frame without start code gives nothing", false, {0x65, 0x88, 0x99, 0xAA, 0x01, 0x02}, {}},
        {"00 00 02 inside a unit does not split it",
         false,
         {0, 0, 1, 0x41, 0x00, 0x00, 0x02, 0x7F},
         {{{0, 0, 0, 5, 0x41, 0x00, 0x00, 0x02, 0x7F}, 1}}},
        {"bytes before the first start code are skipped",
         false,
         {0x12, 0x34, 0, 0, 1, 0x41, 0x9A},
         {{{0, 0, 0, 2, 0x41, 0x9A}, 1}}},
        {"a start code with nothing after it ends the payload", false, {0, 0, 0, 1, 0x41, 0x9A, 0, 0, 0, 1}, {{{0, 0, 0, 2, 0x41, 0x9A}, 1}}},
        {"an SPS inside a frame payload is handed on alone",
         false,
         {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x01},
         {{{0, 0, 0, 2, 0x67, 0x42}, 7}, {{0, 0, 0, 2, 0x68, 0xCE}, 8}, {{0, 0, 0, 2, 0x65, 0x01}, 5}}},
    };
    for (const Case& c : cases) EXPECT_EQ(push(c.payload, c.parameterSets), c.want) << c.name;
}

TEST(H264DecoderBuffer, ShortAndEmptyPayloadsAreReadOnlyWithinTheirBytes) {
    // Every payload of 0 to 4 bytes over the bytes that matter (0, 1 and a unit byte): splitting
    // reads nothing past the end (ASan) and hands on only whole units.
    const uint8_t alphabet[] = {0x00, 0x01, 0x65};
    for (int len = 0; len <= 4; ++len) {
        int combos = 1;
        for (int i = 0; i < len; ++i) combos *= 3;
        for (int n = 0; n < combos; ++n) {
            Bytes payload;
            // Reads n as a base-3 number, lowest digit first, so each n gives a different payload:
            // for length 2, n = 5 gives 0x65, 0x01. Lengths 0 to 4 make 1 + 3 + 9 + 27 + 81 = 121
            // payloads, each pushed both ways.
            for (int i = 0, k = n; i < len; ++i, k /= 3) payload.push_back(alphabet[k % 3]);
            for (bool sets : {false, true}) {
                for (const Call& call : push(payload, sets)) {
                    // Four length bytes and at least one unit byte; an empty unit must never be
                    // handed on. With payloads this short the length fits in the last prefix byte,
                    // so checking packet[3] is enough.
                    ASSERT_GE(call.packet.size(), 5u);
                    EXPECT_EQ(call.packet[3], call.packet.size() - 4);
                }
            }
        }
    }
    const Bytes oneUnit = {0, 0, 1, 0x41};
    EXPECT_EQ(push(oneUnit, false), (std::vector<Call>{{{0, 0, 0, 1, 0x41}, 1}}));
    EXPECT_TRUE(push({}, false).empty());
    EXPECT_TRUE(push({}, true).empty());
}

TEST(H264DecoderBuffer, EveryFramePayloadMakesItsOwnPictureWithoutCopiesOfTheLast) {
    Recorder r;
    H264DecoderBuffer buffer;
    buffer.setDelegate(&r);
    const Bytes a = {0, 0, 0, 1, 0x41, 0x01, 0x02};
    const Bytes b = {0, 0, 0, 1, 0x41, 0x03};
    // The longer payload goes first on purpose: if its bytes stayed in the buffer, the second
    // packet would hold more than the six bytes expected.
    buffer.pushNotFirstFrameData(a.data(), int(a.size()));
    buffer.pushNotFirstFrameData(b.data(), int(b.size()));
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.calls[1].packet, (Bytes{0, 0, 0, 2, 0x41, 0x03}));
}

TEST(H264DecoderBuffer, ParameterSetIndicesAreThoseOfTheStartCodes) {
    H264DecoderBuffer buffer;
    const Bytes sets = {0, 0, 0, 1, 0x67, 0xAA, 0xBB, 0, 0, 0, 1, 0x68, 0xBB};
    buffer.pushFirstFrameData(sets.data(), int(sets.size()));
    // Offsets point at the start code, not at the unit behind it: the SPS takes 4 + 3 bytes, so
    // the next start code is at 7. No delegate is set here, so the indices must be found without
    // one.
    EXPECT_EQ(buffer.spsIndex(), 0);
    EXPECT_EQ(buffer.ppsIndex(), 7);
}

}  // namespace
