/*
 * Plays audio in memory: newOutput hands out queues that record what is enqueued, and finish
 * reports a buffer as played through the queue's callback. Stopping is final: a stopped queue
 * refuses start and enqueue, and finish then reports nothing, while a paused one can be started
 * again.
 */
#include "platform/fake/FakeAudioPlayback.h"

namespace {

// A copy of a field the test reads while the player's threads may write it.
template <typename T>
T locked(std::mutex& mutex, const T& field) {
    // The result is copied before the guard releases the mutex, so the caller gets a snapshot.
    std::lock_guard lock(mutex);
    return field;
}

}  // namespace

OptionalError FakeAudioOutputQueue::start() {
    std::lock_guard lock(mutex_);
    if (stopped_) return Error{"FakeAudioPlayback", 1, "stopped"};
    ++starts_;
    running_ = true;
    return std::nullopt;
}

OptionalError FakeAudioOutputQueue::pause() {
    std::lock_guard lock(mutex_);
    ++pauses_;
    running_ = false;
    return std::nullopt;
}

void FakeAudioOutputQueue::stop() {
    std::lock_guard lock(mutex_);
    running_ = false;
    stopped_ = true;
}

OptionalError FakeAudioOutputQueue::enqueue(int buffer, const QByteArray& pcm) {
    std::lock_guard lock(mutex_);
    // Checked before the stopped state, so an empty buffer gives error 2 even on a stopped queue.
    if (pcm.isEmpty()) return Error{"FakeAudioPlayback", 2, "empty buffer"};
    if (stopped_) return Error{"FakeAudioPlayback", 1, "stopped"};
    enqueued_.push_back({buffer, pcm});
    return std::nullopt;
}

void FakeAudioOutputQueue::setVolume(double volume) {
    std::lock_guard lock(mutex_);
    volume_ = volume;
}

void FakeAudioOutputQueue::finish(int buffer) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
    }
    // Called with the mutex released, so the callback can enqueue the next buffer, which takes the
    // same lock.
    onDone_(buffer);
}

std::vector<FakeAudioOutputQueue::Enqueued> FakeAudioOutputQueue::enqueued() const {
    return locked(mutex_, enqueued_);
}
int FakeAudioOutputQueue::starts() const { return locked(mutex_, starts_); }
int FakeAudioOutputQueue::pauses() const { return locked(mutex_, pauses_); }
bool FakeAudioOutputQueue::running() const { return locked(mutex_, running_); }
bool FakeAudioOutputQueue::stopped() const { return locked(mutex_, stopped_); }
double FakeAudioOutputQueue::volume() const { return locked(mutex_, volume_); }

OptionalError FakeAudioPlayback::newOutput(const AudioPlaybackFormat& format, AudioOutputQueue::BufferDone onDone,
                                           std::unique_ptr<AudioOutputQueue>& output) {
    std::lock_guard lock(mutex_);
    // Noted before the failure check, so a refused request shows in formats() but not in
    // outputs().
    formats_ << format;
    if (failing_) return Error{"FakeAudioPlayback", 3, "no sound server"};
    auto queue = std::make_unique<FakeAudioOutputQueue>(std::move(onDone));
    // The caller owns the queue; the plain pointer kept here is usable only while the caller keeps
    // it.
    outputs_ << queue.get();
    output = std::move(queue);
    return std::nullopt;
}

QList<FakeAudioOutputQueue*> FakeAudioPlayback::outputs() const { return locked(mutex_, outputs_); }

QList<AudioPlaybackFormat> FakeAudioPlayback::formats() const { return locked(mutex_, formats_); }
