/*
 * Turns PCM buffers into AAC access units, each with an ADTS header in front, and reports them to
 * a delegate. encode() queues the work on the encoder queue, where the converter is made and fed;
 * the converter hands its output to gotAACEncodedData(), and deliver() passes the result or an
 * error on to the callback queue. The converter belongs to the encoder queue and the delegate
 * pointer to the callback queue, which is why neither has a lock.
 */
#include "cast/AACEncoder.h"

#include "platform/Log.h"
#include "platform/SerialQueue.h"

#include <array>

namespace {

// The position in this table is the frequency index written into the ADTS header, so the order
// must not change.
constexpr std::array<int, 13> kAdtsSampleRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                  22050, 16000, 12000, 11025, 8000,  7350};

constexpr const char* kOsStatusDomain = "NSOSStatusErrorDomain";

}  // namespace

AACEncoder::AACEncoder()
    : encoderQueue_(std::make_unique<SerialQueue>("AAC Encoder Queue")),
      callbackQueue_(std::make_unique<SerialQueue>("AAC Encoder Callback Queue")) {}

AACEncoder::~AACEncoder() {
    finish();
    // The callback queue runs out before the rest goes.
    callbackQueue_.reset();
}

void AACEncoder::setDelegate(AACEncoderDelegate* delegate) {
    // Set on the queue that uses it, so the change cannot fall in the middle of a callback. Null
    // turns delivery off.
    callbackQueue_->sync([this, delegate] { delegate_ = delegate; });
}

int AACEncoder::sampleRateIndex(int sampleRate) {
    for (size_t i = 0; i < kAdtsSampleRates.size(); ++i)
        if (kAdtsSampleRates[i] == sampleRate) return int(i);
    return -1;
}

QByteArray AACEncoder::adtsDataForPacketLength(qsizetype n, int sampleRate, int channels) {
    const int index = sampleRateIndex(sampleRate);
    // An empty result means the values cannot be expressed in the header; the channel field, for
    // instance, has three bits.
    if (n < 0 || n > kMaxPayload || index < 0 || channels < 1 || channels > 7) return {};
    const qsizetype length = n + kAdtsHeaderSize;
    QByteArray h(kAdtsHeaderSize, '\0');
    h[0] = char(0xFF);
    h[1] = char(0xF9);  // MPEG-2, layer 0, no checksum
    h[2] = char((1 << 6) | (index << 2) | (channels >> 2));  // profile AAC LC
    // The 13-bit frame length, header included, is split 2, 8 and 3 bits over h[3] to h[5]. A
    // length of 207 in stereo gives 0x80, 0x19 and 0xFF.
    h[3] = char(((channels & 3) << 6) | int(length >> 11));
    h[4] = char((length >> 3) & 0xFF);
    h[5] = char(((length & 7) << 5) | 0x1F);
    h[6] = char(0xFC);
    return h;
}

void AACEncoder::encode(const QByteArray& pcm, int sampleRate, int channels, qint64 presentationTimeMs) {
    encoderQueue_->async([this, pcm, sampleRate, channels, presentationTimeMs] {
        if (sampleRateIndex(sampleRate) < 0 || channels < 1 || channels > 2) {
            deliver({}, Error{kOsStatusDomain, -50, QStringLiteral("unsupported sample format")});
            return;
        }
        // Made from the first samples, and again when their format changes.
        const FdkAACEncoderFormat wanted = FdkAACEncoderFormat::aacLowComplexity(channels, sampleRate);
        if (!converter_ || converter_->format().channels != channels || converter_->format().sampleRate != sampleRate) {
            converter_ = std::make_unique<FdkAACEncoder>(wanted);
            converter_->setDelegate(this);
            if (!converter_->isOpen()) {
                QVLogError("AudioConverterNewSpecific failed");
                converter_.reset();
                deliver({}, Error{kOsStatusDomain, -1, QStringLiteral("no AAC encoder")});
                return;
            }
        }
        // Units that come out before the next call all carry this time.
        presentationTimeMs_ = presentationTimeMs;
        QVLogDebug("PCM Buffer Size: {}", pcm.size());
        converter_->encode(pcm);
    });
}

void AACEncoder::gotAACEncodedData(const QByteArray& accessUnit) {
    // Without a converter there is no format to describe in the header, so the unit is dropped.
    if (!converter_) return;
    const FdkAACEncoderFormat& f = converter_->format();
    const QByteArray header = adtsDataForPacketLength(accessUnit.size(), f.sampleRate, f.channels);
    if (header.isEmpty()) {
        deliver({}, Error{kOsStatusDomain, -1, QStringLiteral("an access unit too long for ADTS")});
        return;
    }
    QVLogDebug("aac getdata size {}", accessUnit.size());
    deliver(header + accessUnit, std::nullopt);
}

void AACEncoder::deliver(const QByteArray& data, const OptionalError& error) {
    // Copied now, because a later encode() may change the member before the callback runs.
    const qint64 pts = presentationTimeMs_;
    callbackQueue_->async([this, data, pts, error] {
        if (delegate_) delegate_->gotAACEncodedData(data, pts, error);
    });
}

void AACEncoder::finish() {
    if (!encoderQueue_) return;
    // Takes its turn behind the buffers already queued, so they are encoded first. A later
    // encode() makes a new converter.
    encoderQueue_->sync([this] { converter_.reset(); });
}
