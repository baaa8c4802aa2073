#include "cast/H264Packet.h"

#include "platform/Log.h"

#include <QtEndian>

namespace {
constexpr char kStartCode[4] = {0, 0, 0, 1};
}

QByteArray H264Packet::annexBFromLengthPrefixed(const QByteArray& avcc, qint64* endOffset) {
    QByteArray out;
    const qint64 total = avcc.size();
    if (endOffset) *endOffset = 0;
    if (total == 4) {
        QVConsole("bufferoffset ==== {}  totalLen {}", 0, 4);
        return out;
    }
    out.reserve(total);
    qint64 offset = 0;
    // At least one unit, then on while a further length prefix and something after it remain.
    do {
        if (offset + 4 > total) break;  // fewer bytes than a length prefix
        const quint32 length = qFromBigEndian<quint32>(avcc.constData() + offset);
        // A unit claiming more bytes than remain is not converted: the stream ends there.
        if (qint64(length) > total - offset - 4) break;
        out.append(kStartCode, 4);
        out.append(avcc.constData() + offset + 4, qsizetype(length));
        offset += 4 + qint64(length);
    } while (offset < total - 4);
    if (offset != total) QVConsole("bufferoffset ==== {}  totalLen {}", offset, total);
    if (endOffset) *endOffset = offset;
    return out;
}

void H264Packet::packetizeAVC(const EncodedSample& sample) { data = annexBFromLengthPrefixed(sample.data); }

void H264Packet::packetizeSPS_PPS(const EncodedSample& sample) {
    data = QByteArray();
    if (!sample.formatDescription) return;
    const auto sps = sample.formatDescription->parameterSetAtIndex(0);
    const auto pps = sample.formatDescription->parameterSetAtIndex(1);
    if (!sps || !pps) return;
    data.reserve(8 + sps->size() + pps->size());
    data.append(kStartCode, 4);
    data.append(*sps);
    data.append(kStartCode, 4);
    data.append(*pps);
}
