#pragma once

#include "cast/ScreenEncoder.h"
#include "core/Device.h"
#include "support/EncoderSession.h"

#include <QByteArray>
#include <QList>
#include <QSize>
#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace casttest {

// A receiver record at ip.
inline DevicePtr receiver(const QString& ip) {
    auto d = std::make_shared<Device>();
    d->mHostIp = ip;
    d->mDevicename = "Receiver " + ip;
    return d;
}

// A BGRA test picture: a gradient with a square that moves with index, and a band of fine
// stripes, so consecutive frames differ a little, as a screen does.
inline PixelBuffer makeFrame(int width, int height, int index) {
    QByteArray bytes(width * height * 4, Qt::Uninitialized);
    auto* p = reinterpret_cast<uint8_t*>(bytes.data());
    const int sx = (index * 7) % std::max(1, width - 32);
    const int sy = (index * 3) % std::max(1, height - 32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* px = p + (size_t(y) * width + x) * 4;
            const bool square = x >= sx && x < sx + 32 && y >= sy && y < sy + 32;
            const bool stripe = y > height / 2 && y < height / 2 + 16 && (x / 2) % 2 == 0;
            px[0] = square ? 30 : uint8_t(x * 255 / std::max(1, width - 1));
            px[1] = square ? 200 : uint8_t(y * 255 / std::max(1, height - 1));
            px[2] = stripe ? 250 : uint8_t((x + y) / 4);
            px[3] = 255;
        }
    }
    return PixelBuffer::fromBytes(bytes, width, height, width * 4);
}

struct Rgb {
    int r, g, b;
};

// BT.601 studio range, as the encoder's colour conversion makes it.
inline Rgb toYuv(const Rgb& c) {
    return {((66 * c.r + 129 * c.g + 25 * c.b + 128) >> 8) + 16, ((-38 * c.r - 74 * c.g + 112 * c.b + 128) >> 8) + 128,
            ((112 * c.r - 94 * c.g - 18 * c.b + 128) >> 8) + 128};
}

inline bool near(const Rgb& a, const Rgb& b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

struct SentPacket {
    QByteArray data;
    qint64 tag;
};

// Records what a source hands its delegate.
struct PacketRecorder : VideoPacketSink {
    QList<SentPacket> sent;
    int stops = 0;
    void sendVideoPacket(const QByteArray& data, qint64 tag) override { sent.append({data, tag}); }
    void videoStreamDidStop() override { ++stops; }
};

// A capture source without capture: the test hands it images. Start and stop do what every
// source does with the encoder.
class TestSource : public VideoStreamSource {
public:
    TestSource(ScreenSourceKind kind, QSize capture, VideoSockListManager* socks, CastMoreListManager* more)
        : VideoStreamSource(kind, socks, more), capture(capture) {
        const QSize size = ScreenEncoder::fittedSize(capture, 1920, 1080, kind == ScreenSourceKind::Arm ? 8 : 2);
        this->screenWidth = size.width();
        this->screenHeight = size.height();
    }
    void startScreenCapture() override {
        ++starts;
        this->firstFrame = true;
        this->initEncoder();
    }
    void stopScreenCapture(bool) override {
        ++stops;
        this->finishEncoder();
    }
    QSize captureSizeInPixels() override { return capture; }

    bool feed(int index) {
        return this->encodeImage(makeFrame(int(this->screenWidth.load()), int(this->screenHeight.load()), index));
    }

    QSize capture;
    int starts = 0;
    int stops = 0;
};

}  // namespace casttest
