#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <optional>

// The fixed 128-byte header in front of every media payload on the mirroring video connection
// and the streams the receiver sends back. Little-endian throughout:
//   0  u32 payload length (header not counted)
//   4  u16 stream type
//   6  u16 zero
//   8  u32 timestamp fraction of a second, in units of 1/2^32 s (millisecond resolution)
//  12  u32 timestamp whole seconds
//  16  112 zero bytes
struct MediaPacketHeader {
    static constexpr int kSize = 128;
    // Receivers take header plus payload up to 2 MiB.
    static constexpr qint64 kMaxPacketSize = 2 * 1024 * 1024;
    static constexpr qint64 kMaxPayloadLength = kMaxPacketSize - kSize;  // 2,097,024
    // A screen parameter-set payload is shorter than this.
    static constexpr qint64 kMaxParameterSetLength = 1024;

    enum StreamType : quint16 {
        kParameterSets = 256,
        kScreenFrame = 257,
        kScrambledScreenFrame = 259,
        kCameraParameterSets = 512,
        kCameraFrame = 513,
        kReceiverAudio = 514,
    };

    quint32 payloadLength = 0;
    quint16 streamType = 0;
    quint32 timestampFraction = 0;
    quint32 timestampSeconds = 0;

    // A header for a payload of the given type and length, stamped with a millisecond count of
    // the monotonic clock. Only the low 16 bits of the type are kept.
    static MediaPacketHeader make(qint64 type, quint32 payloadLength, qint64 monotonicMs);

    // The two timestamp fields for a millisecond count: whole seconds, and the milliseconds of
    // the current second on the 2^32 scale. Computed in 64 bits, so a long uptime does not wrap.
    static void timestampFor(qint64 monotonicMs, quint32* seconds, quint32* fraction);

    // Writes the 128 bytes at dst.
    void writeTo(char* dst) const;
    QByteArray toBytes() const;

    // Reads a header from at least kSize bytes; nothing when there are fewer.
    static std::optional<MediaPacketHeader> parse(const char* data, qint64 size);

    // One buffer: the header stamped with the clock's current time, then the payload.
    static QByteArray frame(qint64 type, const QByteArray& payload);
    static QByteArray frame(qint64 type, const QByteArray& payload, qint64 monotonicMs);
};
