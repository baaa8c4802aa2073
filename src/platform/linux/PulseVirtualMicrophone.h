#pragma once

#include "platform/VirtualMicrophone.h"

#include <atomic>
#include <memory>

// The virtual microphone on the PulseAudio server named by PULSE_SERVER, else the user's own:
// a null sink that a bridge thread plays the datagrams into, and a remap source over its monitor
// that applications record. Each server conversation waits at most timeoutMs.
class PulseVirtualMicrophone final : public VirtualMicrophone {
public:
    // The bridge's queue in the sink, and how much it waits for after running dry: short, so the
    // microphone stays close to live, with room for the jitter of the network.
    static constexpr int kQueueMs = 30;
    static constexpr int kStartMs = 10;

    explicit PulseVirtualMicrophone(int timeoutMs = 2000);
    ~PulseVirtualMicrophone() override;

    OptionalError start(const QString& description, quint16 port) override;
    void stop() override;
    bool isRunning() const override;
    OptionalError removeLeftovers() override;

    // Datagrams played and dropped (not from this machine, or the sink fell behind) since start.
    quint64 datagramsPlayed() const;
    quint64 datagramsDropped() const;

private:
    struct Bridge;
    // Unloads every module of ours; how many it found.
    OptionalError removeModules(int& removed);
    OptionalError loadSource(const QString& description);

    int timeoutMs_;
    std::unique_ptr<Bridge> bridge_;
};
