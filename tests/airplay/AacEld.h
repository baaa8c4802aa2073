#pragma once
// AAC-ELD frames made straight with the fdk-aac encoder library (not the application's own
// encoder), and a frequency estimate of decoded PCM.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fdk-aac/aacenc_lib.h>
#include <string>
#include <vector>

namespace airplaytest {

// Encodes a stereo sine of freq Hz at 44100 Hz into raw AAC-ELD frames of 480 samples.
inline std::vector<std::string> encodeEldTone(double freq, int frames) {
    std::vector<std::string> out;
    HANDLE_AACENCODER enc = nullptr;
    if (aacEncOpen(&enc, 0, 2) != AACENC_OK) return out;
    aacEncoder_SetParam(enc, AACENC_AOT, AOT_ER_AAC_ELD);
    aacEncoder_SetParam(enc, AACENC_SBR_MODE, 0);
    aacEncoder_SetParam(enc, AACENC_SAMPLERATE, 44100);
    aacEncoder_SetParam(enc, AACENC_CHANNELMODE, MODE_2);
    aacEncoder_SetParam(enc, AACENC_GRANULE_LENGTH, 480);
    aacEncoder_SetParam(enc, AACENC_BITRATE, 128000);
    aacEncoder_SetParam(enc, AACENC_TRANSMUX, TT_MP4_RAW);
    if (aacEncEncode(enc, nullptr, nullptr, nullptr, nullptr) != AACENC_OK) {
        aacEncClose(&enc);
        return out;
    }
    std::vector<INT_PCM> pcm(480 * 2);
    std::vector<UCHAR> bits(4096);
    long n = 0;
    for (int f = 0; f < frames + 8 && int(out.size()) < frames; ++f) {
        for (int i = 0; i < 480; ++i, ++n) {
            const auto s = INT_PCM(std::lround(12000.0 * std::sin(2 * M_PI * freq * double(n) / 44100.0)));
            pcm[size_t(i) * 2] = s;
            pcm[size_t(i) * 2 + 1] = s;
        }
        void* inPtr = pcm.data();
        INT inId = IN_AUDIO_DATA, inSize = INT(pcm.size() * sizeof(INT_PCM)), inEl = sizeof(INT_PCM);
        void* outPtr = bits.data();
        INT outId = OUT_BITSTREAM_DATA, outSize = INT(bits.size()), outEl = 1;
        AACENC_BufDesc inDesc{1, &inPtr, &inId, &inSize, &inEl};
        AACENC_BufDesc outDesc{1, &outPtr, &outId, &outSize, &outEl};
        AACENC_InArgs inArgs{INT(pcm.size()), 0};
        AACENC_OutArgs outArgs{};
        if (aacEncEncode(enc, &inDesc, &outDesc, &inArgs, &outArgs) != AACENC_OK) break;
        if (outArgs.numOutBytes > 0) out.emplace_back(reinterpret_cast<char*>(bits.data()), size_t(outArgs.numOutBytes));
    }
    aacEncClose(&enc);
    return out;
}

// An RTP packet: version 2, payload type 96, the sequence number, a timestamp and SSRC.
inline std::string rtpPacket(uint16_t seq, const std::string& payload, uint32_t timestamp = 0) {
    std::string p(12, '\0');
    p[0] = char(0x80);
    p[1] = char(0x60);
    p[2] = char(seq >> 8);
    p[3] = char(seq & 0xff);
    for (int i = 0; i < 4; ++i) p[size_t(4 + i)] = char(timestamp >> (24 - 8 * i));
    p[8] = 0x12;
    p[9] = 0x34;
    p[10] = 0x56;
    p[11] = 0x78;
    return p + payload;
}

// Frequency of the left channel of interleaved 16-bit stereo PCM, from its zero crossings.
inline double leftFrequency(const std::string& pcm) {
    const size_t samples = pcm.size() / 4;
    if (samples < 2) return 0;
    int crossings = 0;
    int16_t prev;
    std::memcpy(&prev, pcm.data(), 2);
    for (size_t i = 1; i < samples; ++i) {
        int16_t s;
        std::memcpy(&s, pcm.data() + i * 4, 2);
        if ((prev < 0) != (s < 0)) ++crossings;
        prev = s;
    }
    return crossings / 2.0 * 44100.0 / double(samples);
}

}  // namespace airplaytest
