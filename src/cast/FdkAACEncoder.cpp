/*
 * Cuts a stream of PCM bytes into fixed granules and turns them into raw AAC access units for a
 * delegate. initEncoder() opens and configures the fdk-aac handle from format_, and encode() then
 * collects input in pcmData_ and drains it one granule at a time. Input short of a granule waits
 * for the next call. Closing or reopening the encoder leaves those waiting bytes in place.
 */
#include "cast/FdkAACEncoder.h"

#include "platform/Log.h"

#include <cstring>
#include <vector>

namespace {

// The encoder's description of a single buffer; it points into this object, which therefore
// stays where it is made.
struct OneBuffer {
    // fdk-aac expects arrays of buffers, ids and sizes; with numBufs at 1, the address of each
    // single member serves as a one-element array. The data itself stays the caller's.
    OneBuffer(void* data, INT identifier, INT bytes, INT elementBytes)
        : pointer(data), id(identifier), size(bytes), elementSize(elementBytes) {
        desc.numBufs = 1;
        desc.bufs = &pointer;
        desc.bufferIdentifiers = &id;
        desc.bufSizes = &size;
        desc.bufElSizes = &elementSize;
    }
    OneBuffer(const OneBuffer&) = delete;
    OneBuffer& operator=(const OneBuffer&) = delete;

    void* pointer;
    INT id, size, elementSize;
    AACENC_BufDesc desc{};
};

}  // namespace

FdkAACEncoderFormat FdkAACEncoderFormat::aacLowComplexity(int channels, int sampleRate) {
    FdkAACEncoderFormat f;
    f.profile = 2;
    f.channels = channels;
    f.sampleRate = sampleRate;
    // Two channels give 128000 bit/s, and the granule becomes 1024 * 2 * 2 = 4096 bytes.
    f.bitRate = 64000 * channels;
    f.frameLength = 1024;
    return f;
}

FdkAACEncoder::FdkAACEncoder() { initEncoder(); }

FdkAACEncoder::FdkAACEncoder(const FdkAACEncoderFormat& format) : format_(format) { initEncoder(); }

FdkAACEncoder::~FdkAACEncoder() { finish(); }

void FdkAACEncoder::initEncoder() {
    finish();
    channel = format_.channels;
    samplerate = format_.sampleRate;
    bitrate = format_.bitRate;
    profile = format_.profile;
    framelen = format_.frameLength;
    // Cleared first, so that a failed reopening does not leave the previous encoder's figures in
    // info().
    std::memset(&info_, 0, sizeof info_);

    // Only mono and stereo are accepted, as the channel mode below is either MODE_1 or MODE_2.
    if (channel < 1 || channel > 2 || aacEncOpen(&handle_, 0, UINT(channel)) != AACENC_OK) {
        handle_ = nullptr;
        QVConsole("aac EncOpen failed \n");
        return;
    }
    const struct {
        AACENC_PARAM param;
        UINT value;
        const char* failure;
    } params[] = {
        {AACENC_AOT, UINT(profile), "aacEncoder_SetParam AACENC_AOT failed \n"},
        {AACENC_GRANULE_LENGTH, UINT(framelen), "aacEncoder_SetParam AACENC_GRANULE_LENGTH failed \n"},
        {AACENC_SAMPLERATE, UINT(samplerate), "aacEncoder_SetParam AACENC_SAMPLERATE failed \n"},
        {AACENC_CHANNELMODE, UINT(channel == 1 ? MODE_1 : MODE_2), "aacEncoder_SetParam AACENC_CHANNELMODE failed \n"},
        {AACENC_CHANNELORDER, 1, "aacEncoder_SetParam AACENC_CHANNELORDER failed \n"},
        {AACENC_BITRATE, UINT(bitrate), "aacEncoder_SetParam AACENC_BITRATE failed \n"},
        {AACENC_TRANSMUX, TT_MP4_RAW, "aacEncoder_SetParam AACENC_TRANSMUX failed \n"},
    };
    for (const auto& p : params) {
        if (aacEncoder_SetParam(handle_, p.param, p.value) != AACENC_OK) {
            QVConsole(fmt::runtime(p.failure));
            return;
        }
    }
    // A call without buffers encodes nothing; it makes fdk-aac apply the parameters set above. It
    // has to precede aacEncInfo, which reports the resulting frame length that encode() relies on.
    if (aacEncEncode(handle_, nullptr, nullptr, nullptr, nullptr) != AACENC_OK) {
        QVConsole("aacEncEncode aacEncEncode failed \n");
        return;
    }
    if (aacEncInfo(handle_, &info_) != AACENC_OK) {
        QVConsole("aacEncInfo  failed \n");
        return;
    }
    QVConsole("fdkaac encoder init successfully");
}

void FdkAACEncoder::encode(const QByteArray& pcm) {
    pcmData_.append(pcm);
    // An encoder that keeps failing must not let samples pile up: the oldest whole frames go.
    const int granule = granuleBytes();
    const int frameBytes = 2 * channel;
    if (pcmData_.size() > maxPendingBytes()) {
        qsizetype excess = pcmData_.size() - maxPendingBytes();
        // Rounds the cut up to whole frames so that left and right samples stay in step. With the
        // default format, 19206 waiting bytes exceed the limit of 19200 by 6; the cut becomes 8
        // and leaves 19198.
        excess += (frameBytes - excess % frameBytes) % frameBytes;
        pcmData_.remove(0, excess);
    }
    std::vector<int16_t> inBuf(size_t(granule) / 2);
    while (pcmData_.size() >= granule) {
        uint8_t outBuf[kOutputBufferBytes];
        std::memcpy(inBuf.data(), pcmData_.constData(), size_t(granule));
        std::memset(outBuf, 0, sizeof outBuf);

        OneBuffer in(inBuf.data(), IN_AUDIO_DATA, granule, 2);
        OneBuffer out(outBuf, OUT_BITSTREAM_DATA, kOutputBufferBytes, 1);

        AACENC_InArgs inArgs{};
        // Counts samples over all channels, not frames: 2 * 480 = 960 by default, matching the
        // granule of 1920 bytes. The frame length reported by the encoder must therefore agree
        // with the one in format_.
        inArgs.numInSamples = channel * INT(info_.frameLength);
        inArgs.numAncBytes = 0;
        AACENC_OutArgs outArgs{};

        if (aacEncEncode(handle_, &in.desc, &out.desc, &inArgs, &outArgs) != AACENC_OK) {
            QVConsole("aacEncEncode error \n");
            break;  // the granule stays for the next call
        }
        if (outArgs.numOutBytes > 0) {
            // This constructor copies the bytes, so the delegate may keep the unit after outBuf is
            // gone.
            const QByteArray accessUnit(reinterpret_cast<const char*>(outBuf), outArgs.numOutBytes);
            // Removed before the delegate is called, so a call back into encode() from there does
            // not meet this granule again.
            pcmData_.remove(0, granule);
            if (delegate_) delegate_->gotAACEncodedData(accessUnit);
            continue;
        }
        QVConsole("not get frame ,return");
        // The call succeeded and the encoder has taken the samples in, so keeping them would feed
        // them twice.
        pcmData_.remove(0, granule);
    }
}

void FdkAACEncoder::finish() {
    if (handle_) aacEncClose(&handle_);
    handle_ = nullptr;
}
