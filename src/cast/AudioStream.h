#pragma once

#include "cast/AudioOutputSwitching.h"
#include "cast/FdkAACEncoder.h"
#include "core/MultiDelegateOC.h"
#include "platform/Clock.h"
#include "platform/VirtualAudioDevice.h"

#include <QByteArray>
#include <QHostAddress>
#include <array>
#include <deque>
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
    // Where the virtual output device sends its PCM from on 127.0.0.1 (VirtualAudioDevice::
    // sourcePort): the intake of every stream started afterwards takes datagrams from there alone.
    // The application sets it for its run; while it is 0 a stream's intake takes none.
    static void setVirtualDeviceSourcePort(quint16 port);
    // Closes the encoder, then the port. The stream is not started again.
    void stop();

    void setPauseResumeMark(bool pause) { pauseCast_ = pause; }
    bool getPauseMark() const { return pauseCast_; }

    // Sends the unit at its turn on the cadence of the sound (see cadenceUs_).
    void gotAACEncodedData(const QByteArray& accessUnit) override;
    // While a datagram is encoded: how long it waited in the intake before it was read, which its
    // units count as come that much earlier.
    std::optional<qint64> unitsWaitedUs() const { return pcmWaitedUs_; }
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

    // The units the encoder makes of one datagram of the virtual output device, which hands its
    // samples on whole granules at a time.
    static constexpr int kUnitsPerDatagram = VirtualAudioDevice::kMaxDatagramBytes /
                                             VirtualAudioDevice::kBytesPerFrame / FdkAACEncoderFormat{}.frameLength;
    static_assert(kUnitsPerDatagram * FdkAACEncoderFormat{}.frameLength * VirtualAudioDevice::kBytesPerFrame ==
                      VirtualAudioDevice::kMaxDatagramBytes,
                  "the virtual output device's datagrams hold whole granules of the encoder");
    // Units that wait for their turn at most: a datagram's, and one of the datagram before when
    // this one came up to a unit early. One more sends the oldest at once.
    static constexpr size_t kMaxWaitingUnits = kUnitsPerDatagram + 1;
    // How many of the latest units' times of coming the cadence keeps (half a second's sound).
    static constexpr size_t kRecentUnits = 46;
    // How much earlier the cadence moves per unit while it is later than the recent units came.
    static constexpr qint64 kCadenceEaseUs = 500;

private:
    // One datagram of the device, which waited waitedUs in the intake before it was read.
    void onPcm(const QByteArray& data, qint64 waitedUs);
    // Sends what waits and is due by nowUs, then the oldest of those beyond the bound, and
    // sets the timer for the next turn.
    void sendDue(qint64 nowUs);
    // A turn: reads what the device sent meanwhile, then sends what is due.
    void onTurn();
    void sendOldest();
    qint64 oldestDueUs() const;
    // The sound of the first n units of the stream.
    qint64 soundUs(qint64 n) const;

    quint16 port_;
    QHostAddress bindAddress_;
    bool pauseCast_ = false;
    quint16 seqno_ = 0;
    std::weak_ptr<AudioStreamOperator> delegate_;
    std::shared_ptr<AudioStreamMultiDelegate> multiDelegate_;
    std::unique_ptr<FdkAACEncoder> fdkEncoder_;
    std::unique_ptr<QVAudioUdpServer> audioUdpServer_;
    std::unique_ptr<QVAudioResampleHandle> doraZivuvResampleHandle_;
    // The packets leave at the pace of their sound, as the receiver plays them, each stamped as
    // it leaves. The virtual device hands its samples on a datagram at a time, a few
    // milliseconds early or late as its thread wakes: unit n is due at cadenceUs_ + soundUs(n),
    // so one that comes early waits for its turn and the device's jitter is not passed on. One
    // that comes after its turn (late, or after a pause) goes at once and moves the cadence to
    // itself; then it moves back earlier, kCadenceEaseUs a unit at most, as far as the latest of
    // the recent units came, so a unit waits no longer than the device's jitter needs. A
    // hold-up's backlog leaves at once but for the last kMaxWaitingUnits.
    // While the sound comes, the intake is read at the turns, not as each datagram comes: the
    // next datagram is due by the next unit's turn, so the stream wakes once a unit. When a turn
    // finds nothing to send and nothing came, the intake wakes the stream again as it comes.
    std::deque<QByteArray> waiting_;
    bool expectingUnits_ = false;  // a unit came since a turn last found the intake empty
    // How long the datagram the encoder makes units of now waited in the intake.
    std::optional<qint64> pcmWaitedUs_;
    qint64 units_ = 0;      // the units that came since the start
    qint64 cadenceUs_ = 0;  // on the clock's monotonic time; set by the first unit
    // Each recent unit's time of coming less its place in the sound (n's at n % kRecentUnits).
    std::array<qint64, kRecentUnits> recentUs_{};
    std::unique_ptr<Timer> turnTimer_;
};
