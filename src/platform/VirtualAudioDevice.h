#pragma once

#include "platform/AudioDevices.h"
#include "platform/LatestAsk.h"

#include <QString>
#include <functional>
#include <memory>

class DatagramSender;
class QObject;

// The virtual output device that carries the machine's sound to the cast: an output device
// of the given name, and a forwarder that sends everything played into it to UDP port on
// 127.0.0.1, from a loopback port of its own (sourcePort), as datagrams of raw interleaved 32-bit float PCM, 44100 Hz, 2 channels. As a
// sound card's driver runs only while something plays, the forwarder sends nothing while the
// device is silent (every sample zero), so a quiet machine costs the cast no datagrams.
// On Linux the device is a PulseAudio null sink and the forwarder records its monitor;
// both are set up through the client API, so no administrator rights are needed.
class VirtualAudioDevice {
public:
    static constexpr int kSampleRate = 44100;
    static constexpr int kChannels = 2;
    static constexpr int kBytesPerFrame = 8;
    // 960 frames per datagram at most, which the cast reads and encodes in one wake-up: two of
    // its encoder's granules (the cast holds the two sizes together); well under a datagram's
    // limit.
    static constexpr int kMaxDatagramBytes = 960 * kBytesPerFrame;
    // After the sound server went away, tries to set everything up again after these delays,
    // doubling from the first up to the last, until it works.
    static constexpr qint64 kFirstRecoveryDelayMs = 250;
    static constexpr qint64 kMaxRecoveryDelayMs = 8000;
    // How long a start of the recording waits for the sound server.
    static constexpr int kStartTimeoutMs = 3000;

    VirtualAudioDevice(const QString& name, quint16 port);
    ~VirtualAudioDevice();
    VirtualAudioDevice(const VirtualAudioDevice&) = delete;
    VirtualAudioDevice& operator=(const VirtualAudioDevice&) = delete;

    // Makes sure a device of the name exists. Adding one never changes the default output.
    OptionalError install(AudioDevices& devices) { return install(devices, name_); }
    // The same for a device of that name, on any thread.
    static OptionalError install(AudioDevices& devices, const QString& name);
    // Removes every device of that name, also one an earlier run left; on any thread (forwarding
    // of a device of that name is stopped first).
    static OptionalError uninstall(AudioDevices& devices, const QString& name);
    // Starts recording the device and sending datagrams without holding up the caller: the
    // recording starts where devices' requests are made (AudioDevices::converse), after what was asked of them before, and forwarding runs once
    // that is answered on the main thread. A server that does not answer in time is asked again as
    // soon as it answers. Nothing happens while forwarding runs or a start is under way. Main
    // thread only; devices must outlive the start.
    void startForwardingLater(AudioDevices& devices);
    // Ends forwarding, a start under way and a recovery: none of them records afterwards.
    void stopForwarding();
    // Whether recording runs (not while it is starting).
    bool isForwarding() const;
    quint64 datagramsSent() const;
    // Where every datagram leaves from on 127.0.0.1, the same over every start and recovery for
    // the device's life, so the receiving end can take datagrams from there alone; 0 when no
    // socket could be had (then forwarding does not start).
    quint16 sourcePort() const;

    // From now on, when the sound server goes away while forwarding runs (it restarted or
    // crashed), the device is installed again through devices and forwarding restarted, asked as
    // startForwardingLater asks, retried with the back-off above (on the Clock) until the server
    // is back; recovered, when given, is called on the main thread after each recovery that
    // worked. devices must outlive this object.
    void recoverAfterServerLoss(AudioDevices* devices, std::function<void()> recovered = {});
    // Whether a recovery is waiting for its next try.
    bool isRecovering() const { return recoveryDelayMs_ > 0; }

    const QString& name() const { return name_; }

private:
    struct Forwarder;
    // Any thread.
    static std::unique_ptr<Forwarder> makeForwarder(const QString& name, std::shared_ptr<DatagramSender> sender,
                                                    int timeoutMs, OptionalError& err);
    void adopt(std::unique_ptr<Forwarder> forwarder);
    // Starts the forwarder where devices' requests are made, installing the device first when
    // install; then gets the outcome on the main thread, with the forwarder running, unless a stop
    // came first.
    void startWhereTheServerIsAsked(AudioDevices& devices, bool install,
                                    std::function<void(const OptionalError&)> then);
    void serverLost();
    void tryRecovery();

    QString name_;
    quint16 port_;
    std::shared_ptr<DatagramSender> sender_;
    std::unique_ptr<Forwarder> forwarder_;
    // The start under way; a stop drops it, and its answer then does nothing.
    LatestAsk starts_;
    bool starting_ = false;
    // A start the sound server did not answer in time, waiting for it to answer.
    std::unique_ptr<AudioServerWait> startWait_;
    AudioDevices* recoveryDevices_ = nullptr;
    std::function<void()> recovered_;
    qint64 recoveryDelayMs_ = 0;
    // Main-thread object that the server-loss notice and the retries are queued on; dropped with it.
    std::unique_ptr<QObject> context_;
};
