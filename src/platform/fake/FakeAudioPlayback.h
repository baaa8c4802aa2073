#pragma once

#include "platform/AudioPlayback.h"

#include <QList>
#include <mutex>
#include <vector>

// A sound output that plays nothing: it records what it was given, and a test hands buffers
// back (finish) as the system would after playing them.
class FakeAudioOutputQueue final : public AudioOutputQueue {
public:
    struct Enqueued {
        int buffer;
        QByteArray pcm;
    };

    explicit FakeAudioOutputQueue(BufferDone onDone) : onDone_(std::move(onDone)) {}

    OptionalError start() override;
    OptionalError pause() override;
    void stop() override;
    OptionalError enqueue(int buffer, const QByteArray& pcm) override;
    void setVolume(double volume) override;

    // Hands a buffer back on the calling thread, as the output's own thread would.
    void finish(int buffer);

    std::vector<Enqueued> enqueued() const;
    int starts() const;
    int pauses() const;
    bool running() const;
    bool stopped() const;
    double volume() const;

private:
    mutable std::mutex mutex_;
    BufferDone onDone_;
    std::vector<Enqueued> enqueued_;
    int starts_ = 0;
    int pauses_ = 0;
    bool running_ = false;
    bool stopped_ = false;
    double volume_ = 0;
};

class FakeAudioPlayback final : public AudioPlayback {
public:
    FakeAudioPlayback() { AudioPlayback::setCurrent(this); }
    ~FakeAudioPlayback() override { AudioPlayback::setCurrent(nullptr); }

    OptionalError newOutput(const AudioPlaybackFormat& format, AudioOutputQueue::BufferDone onDone,
                            std::unique_ptr<AudioOutputQueue>& output) override;

    // Makes the next outputs fail to open.
    void setFailing(bool failing) { failing_ = failing; }
    // The outputs made so far (owned by their players; valid while those live).
    QList<FakeAudioOutputQueue*> outputs() const;
    QList<AudioPlaybackFormat> formats() const;

private:
    mutable std::mutex mutex_;
    bool failing_ = false;
    QList<FakeAudioOutputQueue*> outputs_;
    QList<AudioPlaybackFormat> formats_;
};
