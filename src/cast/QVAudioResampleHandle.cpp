/*
 * Wraps one libswresample context that converts packed PCM. initWithInputSampleRate must succeed
 * first: it records both stream descriptions and creates the context. The resample methods work
 * out how many output bytes to allow for and pass the data to convert, which runs the context and
 * trims the result. The context lives across calls, so consecutive buffers should belong to one
 * stream.
 */
#include "cast/QVAudioResampleHandle.h"

#include "platform/Log.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace {

constexpr quint32 kLinearPCM = 0x6C70636D;  // 'lpcm'

// Sizes follow from bits and channels: 16 bits and 2 channels give 16 / 8 * 2 = 4 bytes per frame,
// and the same per packet. An unknown format leaves the flags at 0.
QVAudioResampleHandle::StreamDescription describe(double rate, quint32 channels, quint32 bits, quint32 format) {
    QVAudioResampleHandle::StreamDescription d;
    d.mSampleRate = rate;
    d.mFormatID = kLinearPCM;
    if (format == QVAudioResampleHandle::kFormatSignedInteger) d.mFormatFlags = 12;
    if (format == QVAudioResampleHandle::kFormatFloat) d.mFormatFlags = 9;
    d.mChannelsPerFrame = channels;
    d.mBitsPerChannel = bits;
    d.mBytesPerFrame = d.mBytesPerPacket = (bits / 8) * channels;
    d.mFramesPerPacket = 1;
    d.mReserved = 0;
    return d;
}

// These are the packed formats, which is why convert passes a single plane. Other pairs of format
// and depth give AV_SAMPLE_FMT_NONE, which makes the setup fail.
AVSampleFormat sampleFormat(quint32 format, quint32 bits) {
    if (format == QVAudioResampleHandle::kFormatSignedInteger && bits == 16) return AV_SAMPLE_FMT_S16;
    if (format == QVAudioResampleHandle::kFormatSignedInteger && bits == 32) return AV_SAMPLE_FMT_S32;
    if (format == QVAudioResampleHandle::kFormatFloat && bits == 32) return AV_SAMPLE_FMT_FLT;
    if (format == QVAudioResampleHandle::kFormatFloat && bits == 64) return AV_SAMPLE_FMT_DBL;
    return AV_SAMPLE_FMT_NONE;
}

}  // namespace

QVAudioResampleHandle::~QVAudioResampleHandle() { swr_free(&converter_); }

void QVAudioResampleHandle::initWithInputSampleRate(double inputSampleRate, quint32 inputChannels,
                                                    quint32 inputBitDepth, quint32 inputFormat,
                                                    double outputSampleRate, quint32 outputChannels,
                                                    quint32 outputBitDepth, quint32 outputFormat) {
    // swr_free also nulls the pointer, so when this setup fails converter_ stays null and convert
    // reports an error instead of running with the old settings.
    swr_free(&converter_);
    input_ = describe(inputSampleRate, inputChannels, inputBitDepth, inputFormat);
    output_ = describe(outputSampleRate, outputChannels, outputBitDepth, outputFormat);

    const AVSampleFormat inFmt = sampleFormat(inputFormat, inputBitDepth);
    const AVSampleFormat outFmt = sampleFormat(outputFormat, outputBitDepth);
    int status = AVERROR(EINVAL);
    // The rates are cut to whole numbers for libswresample, so anything below 1 would become 0.
    if (inFmt != AV_SAMPLE_FMT_NONE && outFmt != AV_SAMPLE_FMT_NONE && inputChannels > 0 && outputChannels > 0 &&
        inputChannels <= 8 && outputChannels <= 8 && inputSampleRate >= 1 && outputSampleRate >= 1) {
        AVChannelLayout inLayout, outLayout;
        av_channel_layout_default(&inLayout, int(inputChannels));
        av_channel_layout_default(&outLayout, int(outputChannels));
        SwrContext* swr = nullptr;
        status = swr_alloc_set_opts2(&swr, &outLayout, outFmt, int(outputSampleRate), &inLayout, inFmt,
                                     int(inputSampleRate), 0, nullptr);
        if (status >= 0 && inputChannels == 1 && outputChannels == 2) {
            // Mono goes to both sides at full level, not spread at -3 dB.
            const double matrix[2] = {1.0, 1.0};
            // Two output rows of one input column, hence a stride of 1. libswresample takes a
            // custom matrix only before swr_init.
            status = swr_set_matrix(swr, matrix, 1);
        }
        if (status >= 0) status = swr_init(swr);
        if (status >= 0) {
            // Ownership passes to the member only after a successful init; until then the local
            // pointer has to be freed here.
            converter_ = swr;
        } else {
            swr_free(&swr);
        }
        av_channel_layout_uninit(&inLayout);
        av_channel_layout_uninit(&outLayout);
    }
    if (!converter_) QVLogError("AudioConverterNew failed with status {}", status);
}

// Counts whole frames on both sides. With 4-byte input frames, 10 bytes are 2 frames, and the last
// 2 bytes are dropped, not carried to the next call.
QByteArray QVAudioResampleHandle::convert(const QByteArray& data, qint64 outputCapacityBytes, const char* failure) {
    if (!converter_ || input_.mBytesPerPacket == 0 || output_.mBytesPerFrame == 0) {
        QVLogError(fmt::runtime(failure), AVERROR(EINVAL));
        return QByteArray();
    }
    const int inFrames = int(data.size() / qint64(input_.mBytesPerPacket));
    const int outCapacity = int(outputCapacityBytes / qint64(output_.mBytesPerFrame));
    QByteArray out(qsizetype(outCapacity) * output_.mBytesPerFrame, Qt::Uninitialized);
    const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(data.constData())};
    uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(out.data())};
    // Without a whole input frame a null input is passed, which libswresample takes as a request
    // to flush. Output beyond the capacity stays buffered in the context.
    const int got = swr_convert(converter_, outPlanes, outCapacity, inFrames > 0 ? in : nullptr, inFrames);
    if (got < 0) {
        QVLogError(fmt::runtime(failure), got);
        return QByteArray();
    }
    // A rate change may yield fewer frames than the capacity, and the rest of the buffer is
    // uninitialized.
    out.truncate(qsizetype(got) * output_.mBytesPerFrame);
    return out;
}

// A zero frame size means no usable setup; going through convert logs the failure and avoids the
// division. Otherwise 400 bytes of 4-byte frames are 100 frames, which need 800 bytes when output
// frames take 8.
QByteArray QVAudioResampleHandle::resamplePCMData1(const QByteArray& data) {
    if (input_.mBytesPerPacket == 0) return convert(data, 0, "AudioConverterConvertComplexBuffer failed with status {}");
    const qint64 frames = data.size() / qint64(input_.mBytesPerPacket);
    return convert(data, frames * output_.mBytesPerPacket, "AudioConverterConvertComplexBuffer failed with status {}");
}

QByteArray QVAudioResampleHandle::resamplePCMData3(const QByteArray& data) { return resamplePCMData1(data); }

QByteArray QVAudioResampleHandle::resamplePCMData2(const QByteArray& data) {
    if (input_.mBytesPerFrame == 0 || input_.mSampleRate <= 0) return convert(data, 0, "Error converting audio data: {}");
    // The exact ratio of frame sizes: an integer quotient would give nothing when the output
    // frame is the smaller one.
    const double frameRatio = double(output_.mBytesPerFrame) / double(input_.mBytesPerFrame);
    // From 48000 to 44100 with 4-byte frames on both sides, 1000 bytes give 918.75, cut to 918,
    // and convert allows 918 / 4 = 229 frames.
    const qint64 outLength = qint64(frameRatio * (output_.mSampleRate / input_.mSampleRate) * double(data.size()));
    return convert(data, outLength, "Error converting audio data: {}");
}
