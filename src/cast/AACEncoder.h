#pragma once

#include "cast/FdkAACEncoder.h"
#include "platform/Error.h"

#include <QByteArray>
#include <memory>

class SerialQueue;

class AACEncoderDelegate {
public:
    virtual ~AACEncoderDelegate() = default;
    // One ADTS frame (header and AAC-LC payload) for samples that started at presentationTimeMs,
    // or the error that kept them from being encoded. On the callback queue.
    virtual void gotAACEncodedData(const QByteArray& data, qint64 presentationTimeMs, const OptionalError& error) = 0;
};

// AAC-LC encoder with ADTS framing, for the older audio sender: interleaved 16-bit PCM in,
// one ADTS frame per 1024 sample frames out, encoded on the queue "AAC Encoder Queue" and
// handed over on "AAC Encoder Callback Queue". The encoder is made from the first samples'
// format, and the ADTS header names the channel count the samples really have.
class AACEncoder final : public FdkAACEncoderDelegate {
public:
    static constexpr int kAdtsHeaderSize = 7;
    // ADTS frame lengths are 13-bit: a longer payload cannot be framed.
    static constexpr qsizetype kMaxPayload = 0x1FFF - kAdtsHeaderSize;

    AACEncoder();
    ~AACEncoder() override;
    AACEncoder(const AACEncoder&) = delete;
    AACEncoder& operator=(const AACEncoder&) = delete;

    // Held weakly; cleared by its owner before it goes away.
    void setDelegate(AACEncoderDelegate* delegate);

    // Samples of the given format; 1 or 2 channels at one of the ADTS sample rates.
    void encode(const QByteArray& pcm, int sampleRate, int channels, qint64 presentationTimeMs);
    // Waits for what is queued, then closes the encoder.
    void finish();

    // The 7 header bytes of an ADTS frame with an n-byte AAC-LC payload (MPEG-2, no checksum).
    static QByteArray adtsDataForPacketLength(qsizetype n, int sampleRate, int channels);
    // The ADTS index of a sample rate; -1 for a rate ADTS cannot name.
    static int sampleRateIndex(int sampleRate);

private:
    void gotAACEncodedData(const QByteArray& accessUnit) override;
    void deliver(const QByteArray& data, const OptionalError& error);

    std::unique_ptr<SerialQueue> encoderQueue_;
    std::unique_ptr<SerialQueue> callbackQueue_;
    // Encoder-queue state.
    std::unique_ptr<FdkAACEncoder> converter_;
    qint64 presentationTimeMs_ = 0;
    AACEncoderDelegate* delegate_ = nullptr;  // read on the callback queue
};
