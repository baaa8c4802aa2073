#pragma once

#include <QByteArray>
#include <fdk-aac/aacenc_lib.h>

class FdkAACEncoderDelegate {
public:
    virtual ~FdkAACEncoderDelegate() = default;
    // One raw AAC-ELD access unit.
    virtual void gotAACEncodedData(const QByteArray& accessUnit) = 0;
};

// What an FdkAACEncoder makes. The default is the cast's AAC-ELD.
struct FdkAACEncoderFormat {
    int profile = 39;  // audio object type: 39 AAC-ELD, 2 AAC-LC
    int channels = 2;
    int sampleRate = 44100;
    int bitRate = 192000;
    int frameLength = 480;  // frames per access unit

    static FdkAACEncoderFormat aacLowComplexity(int channels, int sampleRate);
    int granuleBytes() const { return frameLength * channels * 2; }
};

// AAC encoder (fdk-aac), by default AAC-ELD: 2 channels, 44100 Hz, 192 kbit/s, 480-frame
// granules, raw access units. Takes interleaved 16-bit PCM of any length and encodes every
// whole granule.
class FdkAACEncoder {
public:
    static constexpr int kGranuleBytes = 1920;  // 480 frames x 2 channels x 16 bits
    static constexpr int kOutputBufferBytes = 4096;
    // While the encoder fails, samples wait at most this long (10 granules) before the oldest go.
    static constexpr int kMaxPendingBytes = 10 * kGranuleBytes;

    FdkAACEncoder();
    explicit FdkAACEncoder(const FdkAACEncoderFormat& format);
    ~FdkAACEncoder();
    FdkAACEncoder(const FdkAACEncoder&) = delete;
    FdkAACEncoder& operator=(const FdkAACEncoder&) = delete;

    void initEncoder();
    void encode(const QByteArray& pcm);
    void finish();

    // Not owned; the owner clears it before it goes away.
    FdkAACEncoderDelegate* delegate() const { return delegate_; }
    void setDelegate(FdkAACEncoderDelegate* delegate) { delegate_ = delegate; }
    QByteArray pcmData() const { return pcmData_; }
    void setPcmData(const QByteArray& data) { pcmData_ = data; }

    bool isOpen() const { return handle_ != nullptr; }
    const FdkAACEncoderFormat& format() const { return format_; }
    const AACENC_InfoStruct& info() const { return info_; }

private:
    int granuleBytes() const { return format_.granuleBytes(); }
    int maxPendingBytes() const { return 10 * granuleBytes(); }

    FdkAACEncoderFormat format_;
    HANDLE_AACENCODER handle_ = nullptr;
    AACENC_InfoStruct info_{};
    int channel = 0;
    int samplerate = 0;
    int bitrate = 0;
    int profile = 0;
    int framelen = 0;
    FdkAACEncoderDelegate* delegate_ = nullptr;
    QByteArray pcmData_;
};
