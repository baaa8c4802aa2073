/*
 * Splits Annex-B payloads into units and puts a 4-byte length in place of each start code, the
 * form H264Session is set up for. A parameter-set payload is cut once, at its second start code,
 * while a frame payload is walked from start code to start code. Both paths end in
 * reorganizationNalu, which calls the delegate before it returns. Pushes share the gathering
 * buffer without a lock, so the owner must not let them overlap.
 */
#include "preview/H264DecoderBuffer.h"

#include "platform/Log.h"

namespace {

bool isStartCode4(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1; }
bool isStartCode3(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

// Offsets of the first two start codes of the given width among offsets 0 to len - 5.
int findSPSOrPPSIndex(const uint8_t* data, int len, int startCodeLength, int* spsIndex, int* ppsIndex) {
    int hits = 0;
    for (int i = 0; i + 4 < len && hits < 2; ++i) {
        const bool hit = startCodeLength == 4 ? isStartCode4(data + i) : isStartCode3(data + i);
        if (!hit) continue;
        (hits == 0 ? *spsIndex : *ppsIndex) = i;
        ++hits;
    }
    return hits;
}

void appendLength(QByteArray& out, int n) {
    const char be[4] = {char((n >> 24) & 0xff), char((n >> 16) & 0xff), char((n >> 8) & 0xff), char(n & 0xff)};
    out.append(be, 4);
}

}  // namespace

H264DecoderBuffer::H264DecoderBuffer() = default;

void H264DecoderBuffer::clear() {
    bigNaluPacketData_.resize(0);
}

void H264DecoderBuffer::pushFirstFrameData(const uint8_t* data, int dataLen) {
    // Four-byte codes are tried first because 00 00 01 also matches inside 00 00 00 01, one byte
    // late. With codes at 0 and 20, bytes 0 to 19 become one unit and the rest the other.
    spsIndex_ = ppsIndex_ = 0;
    if (!data || dataLen <= 0) return;
    if (findSPSOrPPSIndex(data, dataLen, 4, &spsIndex_, &ppsIndex_) == 0)
        findSPSOrPPSIndex(data, dataLen, 3, &spsIndex_, &ppsIndex_);
    QVLogInfo("sps index = {}, pps index = {}", spsIndex_, ppsIndex_);
    parseDecoderParamData(data, ppsIndex_);
    parseDecoderParamData(data + ppsIndex_, dataLen - ppsIndex_);
}

void H264DecoderBuffer::parseDecoderParamData(const uint8_t* data, int dataLen) {
    int startCodeLength = 0;
    if (dataLen > 4 && isStartCode4(data))
        startCodeLength = 4;
    else if (dataLen > 3 && isStartCode3(data))
        startCodeLength = 3;
    // A part has to begin with its start code; an empty part, or one with other bytes in front, is
    // dropped.
    if (startCodeLength == 0) return;
    reorganizationNalu(data + startCodeLength, dataLen - startCodeLength, startCodeLength);
}

void H264DecoderBuffer::pushNotFirstFrameData(const uint8_t* data, int dataLen) {
    if (!data || dataLen <= 0) return;
    int pos = 0;
    for (;;) {
        // The next start code, with at least one byte after its first three.
        int startCodeLength = 0;
        int at = pos;
        for (; at + 3 < dataLen; ++at) {
            if (isStartCode3(data + at)) {
                startCodeLength = 3;
                break;
            }
            if (isStartCode4(data + at)) {
                startCodeLength = 4;
                break;
            }
        }
        if (startCodeLength == 0) return;

        const int begin = at + startCodeLength;
        // The unit runs up to 00 00 00 or 00 00 01. H.264 escapes both patterns inside a unit, so
        // they can only lie between units.
        int end = begin;
        while (end < dataLen) {
            if (end + 2 < dataLen && data[end] == 0 && data[end + 1] == 0 && (data[end + 2] == 0 || data[end + 2] == 1))
                break;
            ++end;
        }
        if (end == begin) return;

        int following = 0;
        if (end + 3 <= dataLen && isStartCode3(data + end))
            following = 3;
        else if (end + 4 <= dataLen && isStartCode4(data + end))
            following = 4;
        // Used as a flag rather than a width: 3 means another unit follows, 4 means this one
        // completes the picture. For 00 00 01 65 AA 00 00 01 65 BB the first unit gets 3 and
        // waits, the second gets 4 and both leave as one packet.
        const int nextStartCodeLength = (following && end + following < dataLen) ? 3 : 4;

        reorganizationNalu(data + begin, end - begin, nextStartCodeLength);
        pos = end;
    }
}

void H264DecoderBuffer::reorganizationNalu(const uint8_t* unit, int unitLen, int nextStartCodeLength) {
    if (unitLen <= 0) return;
    // The type is in the low five bits of the first byte: 0x67 gives 7 (SPS), 0x65 gives 5 (a
    // slice).
    const int naluType = unit[0] & 31;
    if (naluType == kNaluSEI || naluType == kNaluSPS || naluType == kNaluPPS) {
        single_.resize(0);
        appendLength(single_, unitLen);
        single_.append(reinterpret_cast<const char*>(unit), unitLen);
        if (delegate_) delegate_->decoderBuffer(this, single_, naluType);
        return;
    }
    appendLength(bigNaluPacketData_, unitLen);
    bigNaluPacketData_.append(reinterpret_cast<const char*>(unit), unitLen);
    if (nextStartCodeLength == 4) {
        if (delegate_) delegate_->decoderBuffer(this, bigNaluPacketData_, naluType);
        bigNaluPacketData_.resize(0);
    }
}
