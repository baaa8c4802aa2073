#pragma once

// The receiver's microphone on this machine: each buffer the built-in stream receiver gets from
// the receiver's microphone stream is converted to the virtual microphone's format and sent as
// datagrams to 127.0.0.1:51065, where the virtual microphone plays it as an input device.
//
// Threads:
// - main thread (BYOMManager): construction, startMicrophone, stopMicrophone, destruction.
//   startMicrophone and stopMicrophone are serialised by a lock, so a stop from another thread
//   (the disconnect's background work) is safe as well. What they ask of the sound server is
//   done in the microphone's conversations (VirtualMicrophone::converse), which hold up neither.
// - the stream receiver's RTP audio thread: reInitResampleHandle and sendAudioDataToDriver.
//   The converter is guarded by a lock of its own, so a new stream's thread may set it up while
//   an old stream's thread still sends.
// - isMicrophoneOn, currentControlType and the counters: any thread.

#include "cast/QVAudioResampleHandle.h"
#include "platform/Error.h"
#include "platform/LatestAsk.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

class DatagramSender;
class VirtualMicrophone;

inline constexpr const char* kVirtualMicHost = "127.0.0.1";
inline constexpr quint16 kVirtualMicPcmPort = 51065;

// Sends the virtual microphone's PCM (interleaved 32-bit float, 2 channels, 44100 Hz, host
// order, no header) from an ephemeral port to host:port. Sending never waits: a datagram that
// cannot be delivered is lost. Safe to call from any thread.
class BYOMAudioUdpClient {
public:
    // The largest datagram sent: the largest IPv4 UDP payload, cut to whole frames. A longer
    // buffer goes out as several datagrams in order, none of them splitting a frame.
    static constexpr qint64 kBytesPerFrame = 8;
    static constexpr qint64 kMaxDatagramBytes = 65507 - 65507 % kBytesPerFrame;

    BYOMAudioUdpClient(const QString& host, qint64 port);  // initWithHost:port:
    ~BYOMAudioUdpClient();
    BYOMAudioUdpClient(const BYOMAudioUdpClient&) = delete;
    BYOMAudioUdpClient& operator=(const BYOMAudioUdpClient&) = delete;

    void sendData(const QByteArray& data);
    void close();

    const QString& ipAddr() const { return ipAddr_; }
    qint64 port() const { return port_; }
    // Datagrams handed to the system so far.
    quint64 datagramsSent() const;

private:
    QString ipAddr_;
    qint64 port_;
    std::unique_ptr<DatagramSender> udpSocket_;
};

class BYOMAudioManager {
public:
    // Input formats of the receiver's microphone, by control type.
    static constexpr double kNewerChannelInputRate = 44100;  // type 1
    static constexpr double kOlderChannelInputRate = 22050;  // type 2
    // One trace line per this many buffers.
    static constexpr int kTraceEvery = 500;

    // Makes the UDP client for 127.0.0.1:port and removes a virtual microphone that a run which
    // ended without stopping left behind. microphone: the device behind the port (null: the
    // system's, VirtualMicrophone::current()); it must outlive this object.
    explicit BYOMAudioManager(quint16 port = kVirtualMicPcmPort, VirtualMicrophone* microphone = nullptr);
    // Removes the virtual microphone when it is up (quit).
    ~BYOMAudioManager();
    BYOMAudioManager(const BYOMAudioManager&) = delete;
    BYOMAudioManager& operator=(const BYOMAudioManager&) = delete;

    // --- main thread ---
    // The receiver's microphone is on: sets up the virtual microphone, named for the receiver
    // (receiverName; a generic name when empty), and from now on forwards audio, only from
    // receiverAddress (dotted IPv4). Calling it again moves it to another receiver. On an error
    // the microphone goes off again; the error is returned when the microphone answered at once,
    // else logged when it answers.
    OptionalError startMicrophone(const QString& receiverAddress, const QString& receiverName = QString());
    // The microphone is off (also at disconnect): audio is dropped from now on and the virtual
    // microphone removed. Nothing happens when it is already off.
    void stopMicrophone();
    bool isMicrophoneOn() const { return microphoneOn_.load(); }

    // --- stream receiver's RTP audio thread ---
    // Stores the type; 1 and 2 make a new converter for the type, others keep the old one.
    void reInitResampleHandle(qint64 type);
    // Converts one buffer of the receiver's microphone by the stored type and sends it. Dropped
    // while the microphone is off, before the first set-up (type 0), or when converting fails.
    void sendAudioDataToDriver(const QByteArray& data);
    // The same, for a buffer that came from fromAddress: dropped unless that is the receiver the
    // microphone was started for.
    void sendAudioDataToDriver(const QByteArray& data, const QString& fromAddress);

    qint64 currentControlType() const { return currentControlType_.load(); }
    const BYOMAudioUdpClient& byomAudioUdpClient() const { return *byomAudioUdpClient_; }

private:
    QByteArray convert(const QByteArray& data);
    // Main thread: the microphone's answer to the start counted start.
    void startAnswered(const LatestAsk::Ticket& start, const QString& receiverAddress, const OptionalError& err);

    std::mutex converterMutex_;
    std::unique_ptr<QVAudioResampleHandle> byomAudioResampleHandle_;
    std::unique_ptr<BYOMAudioUdpClient> byomAudioUdpClient_;
    std::atomic<qint64> currentControlType_{0};
    std::atomic<int> traceCount_{0};

    VirtualMicrophone* microphone_;
    mutable std::mutex microphoneMutex_;  // guards the receiver address and start/stop
    QString receiverAddress_;
    std::atomic<bool> microphoneOn_{false};
    // Starts and stops (under the lock): an answer to an earlier start, or one that comes after
    // this is gone, is not acted on.
    LatestAsk microphoneStarts_;
};
