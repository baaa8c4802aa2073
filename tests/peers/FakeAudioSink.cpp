/*
 * Binds a UDP socket, checks each datagram as an RTP packet and decodes its payload into
 * left-channel samples that a test can measure. Socket readiness drives onReadyRead, which drains
 * the queue into take; take keeps the raw bytes, notes header problems and hands what follows the
 * 12-byte header to decode. Problems gather as text in faults_ and do not stop the stream, so a
 * test reads that list along with the counters. The static functions work on a plain sample vector
 * and need no instance.
 */
#include "peers/FakeAudioSink.h"

#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QVariant>
#include <cstring>
#include <algorithm>
#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace {
// AudioSpecificConfig of AAC-ELD, 44100 Hz, 2 channels, 480-sample frames, no SBR.
const uint8_t kEldConfig[4] = {0xF8, 0xE8, 0x50, 0x00};
}  // namespace

FakeAudioSink::FakeAudioSink(const QHostAddress& address, quint16 port, QObject* parent)
    : QObject(parent), address_(address), socket_(new QUdpSocket(this)) {
    if (socket_->bind(address, port)) {
        socket_->setReadBufferSize(0);
        // Asks for a 4 << 20 = 4194304 byte kernel queue, so a burst during a busy event loop is
        // less likely to show up as sequence breaks. It follows bind because the option needs an
        // existing socket.
        socket_->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, QVariant(4 << 20));
        connect(socket_, &QUdpSocket::readyRead, this, &FakeAudioSink::onReadyRead);
    }
    const AVCodec* codec = avcodec_find_decoder_by_name("aac");  // FFmpeg's own, not fdk-aac
    if (!codec) {
        faults_ << "no FFmpeg AAC decoder";
        return;
    }
    decoder_ = avcodec_alloc_context3(codec);
    // avcodec_free_context frees extradata, so it must come from FFmpeg's allocator. The zeroed
    // padding is required because bitstream readers may read past the end.
    decoder_->extradata = static_cast<uint8_t*>(av_mallocz(sizeof kEldConfig + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(decoder_->extradata, kEldConfig, sizeof kEldConfig);
    decoder_->extradata_size = sizeof kEldConfig;
    decoder_->sample_rate = 44100;
    av_channel_layout_default(&decoder_->ch_layout, 2);
    if (avcodec_open2(decoder_, codec, nullptr) < 0) {
        faults_ << "cannot open the AAC decoder";
        // Resets decoder_ to null, which decode tests; headers are still checked without a
        // decoder.
        avcodec_free_context(&decoder_);
    }
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
}

FakeAudioSink::~FakeAudioSink() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&decoder_);
}

bool FakeAudioSink::isListening() const { return socket_->state() == QAbstractSocket::BoundState; }

quint16 FakeAudioSink::port() const { return socket_->localPort(); }

void FakeAudioSink::onReadyRead() {
    while (socket_->hasPendingDatagrams()) {
        const QNetworkDatagram d = socket_->receiveDatagram();
        if (d.isValid()) take(d.data());
    }
}

void FakeAudioSink::take(const QByteArray& datagram) {
    packets_ << datagram;
    const auto* b = reinterpret_cast<const uint8_t*>(datagram.constData());
    // Exactly 12 bytes would be a header with no payload. A rejected size stays in packets_ but
    // not in sequence_, so the next good packet is compared with the last accepted one.
    if (datagram.size() <= 12 || datagram.size() > 2048) {
        faults_ << QString("packet of %1 bytes").arg(datagram.size());
        return;
    }
    // 0x80 means version 2 with no padding, extension or contributing sources, which is what puts
    // the payload at offset 12.
    if (b[0] != 0x80) faults_ << QString("byte 0 is %1").arg(b[0], 2, 16, QChar('0'));
    if (b[1] != 0x60) faults_ << QString("byte 1 is %1").arg(b[1], 2, 16, QChar('0'));
    if (b[8] != 0x01 || b[9] != 0 || b[10] != 0 || b[11] != 0) faults_ << "synchronisation source is not 01 00 00 00";
    const quint16 seq = quint16((b[2] << 8) | b[3]);
    // The cast wraps the expected number, so 0 correctly follows 65535.
    if (!sequence_.isEmpty() && seq != quint16(sequence_.last() + 1)) {
        faults_ << QString("sequence %1 follows %2").arg(seq).arg(sequence_.last());
    }
    // Stored even after a break, so one gap gives one fault: 5, 8, 9 reports only 8 after 5.
    sequence_ << seq;
    decode(datagram.mid(12));
}

void FakeAudioSink::decode(const QByteArray& accessUnit) {
    if (!decoder_) return;
    QByteArray padded = accessUnit;
    // FFmpeg needs zeroed bytes beyond the packet's stated size. packet_ only borrows this buffer,
    // so padded must outlive the send.
    padded.append(QByteArray(AV_INPUT_BUFFER_PADDING_SIZE, '\0'));
    packet_->data = reinterpret_cast<uint8_t*>(padded.data());
    packet_->size = int(accessUnit.size());
    if (avcodec_send_packet(decoder_, packet_) < 0) {
        faults_ << QString("undecodable access unit of %1 bytes").arg(accessUnit.size());
        return;
    }
    while (avcodec_receive_frame(decoder_, frame_) == 0) {
        ++decodedFrames_;
        sampleRate_ = frame_->sample_rate;
        channels_ = frame_->ch_layout.nb_channels;
        const auto fmt = AVSampleFormat(frame_->format);
        if (fmt == AV_SAMPLE_FMT_FLTP) {
            const auto* l = reinterpret_cast<const float*>(frame_->extended_data[0]);
            left_.insert(left_.end(), l, l + frame_->nb_samples);
        } else if (fmt == AV_SAMPLE_FMT_FLT) {
            // Interleaved samples: with 2 channels the left ones are at 0, 2, 4 and so on.
            const auto* s = reinterpret_cast<const float*>(frame_->extended_data[0]);
            for (int i = 0; i < frame_->nb_samples; ++i) left_.push_back(s[i * channels_]);
        } else {
            faults_ << QString("unexpected decoded sample format %1").arg(int(fmt));
        }
        av_frame_unref(frame_);
    }
}

// A crossing counts only once the signal has gone below -threshold and then above +threshold; its
// time is taken from the last rise through zero between them. Returns 0 for silence, too few
// samples or fewer than three periods.
double FakeAudioSink::toneFrequency(const std::vector<float>& samples, int sampleRate, size_t skip) {
    if (samples.size() <= skip + 2 || sampleRate <= 0) return 0;
    float peak = 0;
    for (size_t i = skip; i < samples.size(); ++i) peak = std::max(peak, std::fabs(samples[i]));
    // Hysteresis, so the codec's low-level noise around silence counts no crossings.
    const float threshold = 0.2f * peak;
    if (threshold <= 0) return 0;
    bool armed = false;
    size_t lastRise = 0;
    double lastCrossing = -1;
    std::vector<double> periods;
    for (size_t i = skip + 1; i < samples.size(); ++i) {
        if (samples[i] < -threshold) armed = true;
        if (samples[i - 1] < 0 && samples[i] >= 0) lastRise = i;
        if (armed && samples[i] > threshold && lastRise > skip) {
            armed = false;
            const float a = samples[lastRise - 1], b = samples[lastRise];
            // Interpolates between the two samples around zero: a = -0.1 at index 100 and b = 0.3
            // at 101 give 100.25. a is negative and b is not, so the divisor cannot be zero.
            const double at = double(lastRise - 1) + double(a / (a - b));
            if (lastCrossing >= 0) periods.push_back(at - lastCrossing);
            lastCrossing = at;
        }
    }
    if (periods.size() < 3) return 0;
    // The median period: a glitch or a gap moves a few periods, not the tone.
    std::nth_element(periods.begin(), periods.begin() + std::ptrdiff_t(periods.size() / 2), periods.end());
    // A median of 100 samples at 44100 Hz gives 441 Hz.
    return sampleRate / periods[periods.size() / 2];
}

double FakeAudioSink::rms(const std::vector<float>& samples, size_t skip) {
    if (samples.size() <= skip) return 0;
    double sum = 0;
    for (size_t i = skip; i < samples.size(); ++i) sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(samples.size() - skip));
}

size_t FakeAudioSink::countLouder(const std::vector<float>& samples, float level) {
    return size_t(std::count_if(samples.begin(), samples.end(), [level](float v) { return std::fabs(v) > level; }));
}
