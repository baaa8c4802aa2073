#pragma once

#include "platform/AudioDevices.h"
#include "platform/linux/PulseConversations.h"

// The sinks of the PulseAudio server named by PULSE_SERVER, else the user's own server.
// Each call opens its own short connection and waits at most timeoutMs for it, so a stuck
// server cannot hang the caller. A missing server is never spawned.
class PulseAudioDevices final : public AudioDevices {
public:
    explicit PulseAudioDevices(int timeoutMs = 2000);
    // Waits for the conversations asked for.
    ~PulseAudioDevices() override;

    OptionalError deviceNames(QStringList& names) override;
    OptionalError defaultOutput(QString& name) override;
    OptionalError setDefaultOutput(const QString& name) override;
    OptionalError addVirtualOutput(const QString& name, int sampleRate, int channels) override;
    OptionalError removeVirtualOutput(const QString& name) override;
    bool isNoAnswer(const Error& error) const override;
    // On a connection of its own, on a thread of its own: the wait ends once the server has
    // answered the connection's greeting, or the connection failed.
    std::unique_ptr<AudioServerWait> waitForAnswer(std::function<void()> answered) override;
    // On PulseConversations.
    void converse(std::function<void(AudioDevices&)> work, std::function<void()> answered) override;
    void converseAndWait(const std::function<void(AudioDevices&)>& work) override;

private:
    int timeoutMs_;
    PulseConversations conversations_;
};
