#pragma once

#include "support/EncoderSession.h"

#include <QByteArray>

// The Annex-B bytes of one H.264 payload sent to receivers: either one access unit (each NAL
// unit behind the start code 00 00 00 01) or the parameter sets (start code, SPS, start code,
// PPS). Each conversion makes a new buffer.
class H264Packet {
public:
    H264Packet() = default;
    // The frame payload of an encoded sample.
    explicit H264Packet(const EncodedSample& sample) { packetizeAVC(sample); }

    // Replaces data with the sample's NAL units in Annex-B form.
    void packetizeAVC(const EncodedSample& sample);
    // Replaces data with the parameter-set payload of the sample's format; empty when either
    // set is missing.
    void packetizeSPS_PPS(const EncodedSample& sample);

    // The length-prefixed to Annex-B walk over raw bytes. endOffset receives where the walk
    // stopped (equal to the size when every unit was whole).
    static QByteArray annexBFromLengthPrefixed(const QByteArray& avcc, qint64* endOffset = nullptr);

    QByteArray data;
};
