/*
 * Builds, writes and reads the header that precedes a media payload. frame makes a stamped header,
 * lays it out with writeTo and appends the payload; parse reads the same offsets back, so the two
 * must change together.
 */
#include "cast/MediaPacketHeader.h"

#include "platform/Clock.h"

#include <QtEndian>
#include <cstring>

// A negative count is taken as 0. For example, 12345 ms gives 12 seconds and 345 ms, which is
// 0.345 * 2^32 = 1481763717 after the fraction is cut off.
void MediaPacketHeader::timestampFor(qint64 monotonicMs, quint32* seconds, quint32* fraction) {
    const qint64 ms = monotonicMs < 0 ? 0 : monotonicMs;
    *seconds = quint32(quint64(ms / 1000));
    // The same arithmetic in the same order as the receivers' own senders, so the bits agree.
    const double scaled = double((ms % 1000) * 1000) * 4294967296.0 * 0.000001;
    *fraction = quint32(quint64(scaled));
}

MediaPacketHeader MediaPacketHeader::make(qint64 type, quint32 payloadLength, qint64 monotonicMs) {
    MediaPacketHeader h;
    h.payloadLength = payloadLength;
    h.streamType = quint16(quint64(type) & 0xffff);
    timestampFor(monotonicMs, &h.timestampSeconds, &h.timestampFraction);
    return h;
}

void MediaPacketHeader::writeTo(char* dst) const {
    // toBytes and frame pass uninitialized buffers, so the bytes not written below are zero only
    // because of this.
    std::memset(dst, 0, kSize);
    qToLittleEndian<quint32>(payloadLength, dst);
    qToLittleEndian<quint16>(streamType, dst + 4);
    qToLittleEndian<quint32>(timestampFraction, dst + 8);
    qToLittleEndian<quint32>(timestampSeconds, dst + 12);
}

QByteArray MediaPacketHeader::toBytes() const {
    QByteArray bytes(kSize, Qt::Uninitialized);
    writeTo(bytes.data());
    return bytes;
}

std::optional<MediaPacketHeader> MediaPacketHeader::parse(const char* data, qint64 size) {
    // Needs the whole header; length and type are returned as read, without a range check.
    if (!data || size < kSize) return std::nullopt;
    MediaPacketHeader h;
    h.payloadLength = qFromLittleEndian<quint32>(data);
    h.streamType = qFromLittleEndian<quint16>(data + 4);
    h.timestampFraction = qFromLittleEndian<quint32>(data + 8);
    h.timestampSeconds = qFromLittleEndian<quint32>(data + 12);
    return h;
}

QByteArray MediaPacketHeader::frame(qint64 type, const QByteArray& payload) {
    return frame(type, payload, Clock::current().monotonicMs());
}

QByteArray MediaPacketHeader::frame(qint64 type, const QByteArray& payload, qint64 monotonicMs) {
    QByteArray packet(kSize + payload.size(), Qt::Uninitialized);
    make(type, quint32(payload.size()), monotonicMs).writeTo(packet.data());
    // An empty payload gives a packet of the header alone.
    if (!payload.isEmpty()) std::memcpy(packet.data() + kSize, payload.constData(), size_t(payload.size()));
    return packet;
}
