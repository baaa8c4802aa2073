#pragma once

#include "platform/AudioDevices.h"

#include <QString>
#include <atomic>
#include <functional>
#include <memory>

class QObject;

// The virtual output device that carries the machine's sound to the cast: an output device
// of the given name, and a forwarder that sends everything played into it to UDP port on
// 127.0.0.1 as datagrams of raw interleaved 32-bit float PCM, 44100 Hz, 2 channels. As a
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

    VirtualAudioDevice(const QString& name, quint16 port);
    ~VirtualAudioDevice();
    VirtualAudioDevice(const VirtualAudioDevice&) = delete;
    VirtualAudioDevice& operator=(const VirtualAudioDevice&) = delete;

    // Makes sure a device of the name exists. Adding one never changes the default output.
    OptionalError install(AudioDevices& devices) { return install(devices, name_); }
    // The same for a device of that name, on any thread.
    static OptionalError install(AudioDevices& devices, const QString& name);
    // Stops forwarding and removes every device of the name, also one an earlier run left.
    OptionalError uninstall(AudioDevices& devices);
    // Starts recording the device and sending datagrams; returns once recording runs.
    OptionalError startForwarding(int timeoutMs = 3000);
    void stopForwarding();
    bool isForwarding() const;
    quint64 datagramsSent() const;

    // From now on, when the sound server goes away while forwarding runs (it restarted or
    // crashed), the device is installed again through devices and forwarding restarted, on the
    // main thread, retried with the back-off above (on the Clock) until the server is back;
    // recovered, when given, is called after each recovery that worked. devices must outlive
    // this object.
    void recoverAfterServerLoss(AudioDevices* devices, std::function<void()> recovered = {});
    // Whether a recovery is waiting for its next try.
    bool isRecovering() const { return recoveryDelayMs_ > 0; }

    const QString& name() const { return name_; }

private:
    struct Forwarder;
    void serverLost();
    void tryRecovery();

    QString name_;
    quint16 port_;
    std::unique_ptr<Forwarder> forwarder_;
    AudioDevices* recoveryDevices_ = nullptr;
    std::function<void()> recovered_;
    qint64 recoveryDelayMs_ = 0;
    // Main-thread object that the server-loss notice and the retries are queued on; dropped with it.
    std::unique_ptr<QObject> context_;
};
