#pragma once

#include "cast/AudioOutputSwitching.h"
#include "cast/FdkAACEncoder.h"
#include "core/MultiDelegateOC.h"
#include "platform/Clock.h"

#include <QByteArray>
#include <QHostAddress>
#include <memory>
#include <optional>

class QVAudioResampleHandle;
class QVAudioUdpServer;

// Receives every packet of an audio stream.
class AudioStreamOperator {
public:
    virtual ~AudioStreamOperator() = default;
    virtual void sendData(const QByteArray& packet, qint64 tag) = 0;
};

// The stream's multicast forwarder: every packet goes to each connection it holds (weakly).
class AudioStreamMultiDelegate final : public AudioStreamOperator, public MultiDelegateOC<AudioStreamOperator> {
public:
    void sendData(const QByteArray& packet, qint64 tag) override { invoke(&AudioStreamOperator::sendData, packet, tag); }
};

// The cast's sound: float PCM from the virtual output device on a local UDP port, converted to
// 16-bit, encoded to AAC-ELD and sent as RTP packets to the delegate. Main thread only.
class AudioStream : public FdkAACEncoderDelegate {
public:
    static constexpr int kRtpHeaderBytes = 12;
    static constexpr int kRtpBufferBytes = 2048;
    static constexpr int kMaxAccessUnitBytes = kRtpBufferBytes - kRtpHeaderBytes;  // 2036

    explicit AudioStream(quint16 port = kDoraZivuvPcmPort,
                         const QHostAddress& bindAddress = QHostAddress(QHostAddress::LocalHost));
    ~AudioStream() override;
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    // Builds the pipeline and opens the port; without the port the cast runs without sound.
    void start();
    // Closes the encoder, then the port. The stream is not started again.
    void stop();

    void setPauseResumeMark(bool pause) { pauseCast_ = pause; }
    bool getPauseMark() const { return pauseCast_; }

    // Sends the unit once the sound of the one before has played (see waiting_).
    void gotAACEncodedData(const QByteArray& accessUnit) override;
    void RTPPackAndSend(const uint8_t* bytes, qint32 len);
    // One packet: the 12-byte RTP header (version 2, payload type 96, seq, timestamp, 0x01
    // then zeros) and the access unit; empty for a unit a packet cannot hold.
    static QByteArray rtpPacket(quint16 seq, quint32 timestamp, const uint8_t* bytes, qint32 len);
    // The packets' timestamp: the clock's monotonic milliseconds, low 32 bits.
    static quint32 rtpTimestampNow();

    quint16 seqno() const { return seqno_; }
    void setSeqno(quint16 seqno) { seqno_ = seqno; }

    std::shared_ptr<AudioStreamOperator> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::weak_ptr<AudioStreamOperator>& delegate) { delegate_ = delegate; }
    // The forwarder the cast makes the stream's delegate, which every connection joins.
    const std::shared_ptr<AudioStreamMultiDelegate>& multiDelegate() const { return multiDelegate_; }

    FdkAACEncoder* fdkEncoder() const { return fdkEncoder_.get(); }
    QVAudioUdpServer* audioUdpServer() const { return audioUdpServer_.get(); }
    QVAudioResampleHandle* doraZivuvResampleHandle() const { return doraZivuvResampleHandle_.get(); }

private:
    void onPcm(const QByteArray& data);
    // Sends the unit at once and moves the time the next one is due.
    void sendUnit(const QByteArray& accessUnit, qint64 nowUs);
    // Sends the unit that waits for its turn, if one does.
    void sendWaiting();
    qint64 unitUs() const;

    quint16 port_;
    QHostAddress bindAddress_;
    bool pauseCast_ = false;
    quint16 seqno_ = 0;
    std::weak_ptr<AudioStreamOperator> delegate_;
    std::shared_ptr<AudioStreamMultiDelegate> multiDelegate_;
    std::unique_ptr<FdkAACEncoder> fdkEncoder_;
    std::unique_ptr<QVAudioUdpServer> audioUdpServer_;
    std::unique_ptr<QVAudioResampleHandle> doraZivuvResampleHandle_;
    // The packets leave at the pace of their sound, as the receiver plays them: the virtual
    // device hands its samples on two granules at a time (one wake-up for both), and a unit that
    // comes before the sound of the last one sent has played waits for it. At most one waits:
    // one that finds another waiting sends that one at once, so after a hold-up nothing lags by
    // more than a unit. Each packet is stamped as it leaves.
    std::optional<QByteArray> waiting_;
    qint64 nextDueUs_ = 0;  // on the clock's monotonic time
    std::unique_ptr<Timer> turnTimer_;
};
