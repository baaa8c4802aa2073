#pragma once

#include <QByteArray>
#include <QtGlobal>

struct SwrContext;

// Converts interleaved PCM between sample formats, channel counts and rates (libswresample).
// Formats: 1 signed integer, 2 float.
class QVAudioResampleHandle {
public:
    // The description of one side of the conversion (linear PCM, packed, one frame per packet).
    struct StreamDescription {
        double mSampleRate = 0;
        quint32 mFormatID = 0;
        quint32 mFormatFlags = 0;
        quint32 mBytesPerPacket = 0;
        quint32 mFramesPerPacket = 0;
        quint32 mBytesPerFrame = 0;
        quint32 mChannelsPerFrame = 0;
        quint32 mBitsPerChannel = 0;
        quint32 mReserved = 0;
    };
    static constexpr quint32 kFormatSignedInteger = 1;
    static constexpr quint32 kFormatFloat = 2;

    QVAudioResampleHandle() = default;
    ~QVAudioResampleHandle();
    QVAudioResampleHandle(const QVAudioResampleHandle&) = delete;
    QVAudioResampleHandle& operator=(const QVAudioResampleHandle&) = delete;

    void initWithInputSampleRate(double inputSampleRate, quint32 inputChannels, quint32 inputBitDepth,
                                 quint32 inputFormat, double outputSampleRate, quint32 outputChannels,
                                 quint32 outputBitDepth, quint32 outputFormat);

    // Same sample rate on both sides: n input frames become n output frames. Null on failure.
    QByteArray resamplePCMData1(const QByteArray& data);
    QByteArray resamplePCMData3(const QByteArray& data);
    // With a rate change; the converter keeps its state from one call to the next.
    QByteArray resamplePCMData2(const QByteArray& data);

    SwrContext* audioConverter() const { return converter_; }
    const StreamDescription& inputFormat() const { return input_; }
    const StreamDescription& outputFormat() const { return output_; }

private:
    QByteArray convert(const QByteArray& data, qint64 outputCapacityBytes, const char* failure);

    SwrContext* converter_ = nullptr;
    StreamDescription input_;
    StreamDescription output_;
};
