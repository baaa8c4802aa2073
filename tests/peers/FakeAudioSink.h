#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QStringList>
#include <vector>

class QUdpSocket;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;

// A receiver's audio data port: takes the RTP packets of a cast's sound on a loopback address,
// checks every header and the run of sequence numbers, and decodes the AAC-ELD with FFmpeg's own
// AAC decoder, configured as a receiver is (44100 Hz, 2 channels, 480-sample frames).
class FakeAudioSink : public QObject {
    Q_OBJECT
public:
    explicit FakeAudioSink(const QHostAddress& address = QHostAddress("127.0.0.2"), quint16 port = 0,
                           QObject* parent = nullptr);
    ~FakeAudioSink() override;

    bool isListening() const;
    QHostAddress address() const { return address_; }
    quint16 port() const;

    // Every datagram as it arrived.
    const QList<QByteArray>& packets() const { return packets_; }
    qsizetype packetCount() const { return packets_.size(); }
    const QList<quint16>& sequenceNumbers() const { return sequence_; }
    // What was wrong with the stream (headers, sizes, sequence breaks, undecodable units).
    const QStringList& faults() const { return faults_; }
    // Decoded samples of the left channel, and how many frames the decoder gave.
    const std::vector<float>& leftSamples() const { return left_; }
    int decodedFrames() const { return decodedFrames_; }
    int decodedSampleRate() const { return sampleRate_; }
    int decodedChannels() const { return channels_; }

    // The frequency of a tone from the median time between its upward swings through zero
    // (samples near silence do not count), after skipping the first samples.
    static double toneFrequency(const std::vector<float>& samples, int sampleRate, size_t skip);
    static double rms(const std::vector<float>& samples, size_t skip);
    // How many samples are louder than level.
    static size_t countLouder(const std::vector<float>& samples, float level);

private:
    void onReadyRead();
    void take(const QByteArray& datagram);
    void decode(const QByteArray& accessUnit);

    QHostAddress address_;
    QUdpSocket* socket_ = nullptr;
    AVCodecContext* decoder_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    QList<QByteArray> packets_;
    QList<quint16> sequence_;
    QStringList faults_;
    std::vector<float> left_;
    int decodedFrames_ = 0;
    int sampleRate_ = 0;
    int channels_ = 0;
};
