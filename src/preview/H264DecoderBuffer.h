#pragma once

#include <QByteArray>
#include <cstdint>

// The H.264 NAL unit types the preview tells apart.
constexpr int kNaluSEI = 6;
constexpr int kNaluSPS = 7;
constexpr int kNaluPPS = 8;

class H264DecoderBuffer;

// Receives the packets cut by H264DecoderBuffer, synchronously on the pushing thread.
class H264DecoderBufferDelegate {
public:
    virtual ~H264DecoderBufferDelegate() = default;
    // packet: one or more units, each a 4-byte big-endian length and the unit's bytes; naluType:
    // the type of the last unit. packet is valid during the call only.
    virtual void decoderBuffer(H264DecoderBuffer* buffer, const QByteArray& packet, int naluType) = 0;
};

// Cuts the Annex-B payloads of a receiver's H.264 stream (units behind 00 00 00 01 or 00 00 01)
// into length-prefixed packets: every SEI, SPS and PPS on its own, all slices of one frame
// payload together as one picture packet.
class H264DecoderBuffer {
public:
    H264DecoderBuffer();

    void setDelegate(H264DecoderBufferDelegate* delegate) { delegate_ = delegate; }

    // A parameter-set payload (stream type 256 or 512): start code, SPS, start code, PPS.
    void pushFirstFrameData(const uint8_t* data, int dataLen);
    // A frame payload (stream type 257 or 513).
    void pushNotFirstFrameData(const uint8_t* data, int dataLen);
    // Forgets the slices gathered for an unfinished picture.
    void clear();

    // Offsets of the first and second start code of the last parameter-set payload.
    int spsIndex() const { return spsIndex_; }
    int ppsIndex() const { return ppsIndex_; }

private:
    void parseDecoderParamData(const uint8_t* data, int dataLen);
    // Converts one unit (its bytes without start code) and hands it on.
    void reorganizationNalu(const uint8_t* unit, int unitLen, int nextStartCodeLength);

    H264DecoderBufferDelegate* delegate_ = nullptr;
    QByteArray bigNaluPacketData_;
    QByteArray single_;
    int spsIndex_ = 0;
    int ppsIndex_ = 0;
};
