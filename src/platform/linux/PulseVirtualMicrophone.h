#pragma once

#include "platform/VirtualMicrophone.h"
#include "platform/linux/PulseConversations.h"

#include <atomic>
#include <memory>

// The virtual microphone on the PulseAudio server named by PULSE_SERVER, else the user's own:
// a null sink that a bridge thread plays the datagrams into, and a remap source over its monitor
// that applications record. Each server conversation waits at most timeoutMs.
class PulseVirtualMicrophone final : public VirtualMicrophone {
public:
    // The bridge's queue in the sink, and how much it waits for after running dry: short, so the
    // microphone stays close to live, with room for the burst of a feed that stalled for a moment.
    // Without the wait, what arrives after running dry would land behind the sink's read point.
    static constexpr int kQueueMs = 60;
    static constexpr int kStartMs = 10;

    explicit PulseVirtualMicrophone(int timeoutMs = 2000);
    ~PulseVirtualMicrophone() override;

    OptionalError start(const QString& description, quint16 port) override;
    void stop() override;
    bool isRunning() const override;
    OptionalError removeLeftovers() override;
    // On PulseConversations.
    void converse(std::function<void(VirtualMicrophone&)> work, std::function<void()> answered) override;
    void converseAndWait(const std::function<void(VirtualMicrophone&)>& work) override;

    // Datagrams played and dropped (not from this machine, or the sink fell behind) since start.
    quint64 datagramsPlayed() const;
    quint64 datagramsDropped() const;

private:
    struct Bridge;
    // Unloads every module of ours; how many it found.
    OptionalError removeModules(int& removed);
    OptionalError loadSource(const QString& description);
    // A null sink with nothing playing into it renders two seconds of silence ahead; what the
    // bridge plays right after the start would wait behind them (or be dropped, as the queue is
    // short). Suspended and resumed with the bridge's stream on it, the sink starts afresh at
    // that stream's short latency.
    OptionalError wakeSink();

    int timeoutMs_;
    std::unique_ptr<Bridge> bridge_;
    // Last: it waits for the conversations before the rest goes.
    PulseConversations conversations_;
};
