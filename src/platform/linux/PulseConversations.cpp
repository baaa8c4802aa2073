/*
 * Runs work for the sound server one piece at a time on a serial queue made on first use, and
 * posts each answer to the main thread after its work has run.
 */
#include "platform/linux/PulseConversations.h"

#include "platform/SerialQueue.h"

PulseConversations::PulseConversations() = default;

PulseConversations::~PulseConversations() = default;

SerialQueue& PulseConversations::queue() {
    std::lock_guard<std::mutex> held(making_);
    if (!queue_) queue_ = std::make_unique<SerialQueue>(QStringLiteral("sound server"));
    return *queue_;
}

void PulseConversations::ask(std::function<void()> work, std::function<void()> answered) {
    queue().async([work = std::move(work), answered = std::move(answered)]() mutable {
        work();
        if (answered) dispatchMain(std::move(answered));
    });
}

void PulseConversations::askAndWait(const std::function<void()>& work) {
    SerialQueue* queue = nullptr;
    {
        // Held only to read the pointer, so other threads can still ask while this one waits in
        // sync.
        std::lock_guard<std::mutex> held(making_);
        queue = queue_.get();
    }
    // With none asked for before, the caller's thread is as good as any.
    if (!queue) {
        work();
        return;
    }
    queue->sync(work);
}
