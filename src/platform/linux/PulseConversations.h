#pragma once

#include <functional>
#include <memory>
#include <mutex>

class SerialQueue;

// Conversations with the sound server that may wait for it, on a thread of their own, one after
// another in the order asked (so the server gets the requests in that order), each answered on
// the main thread. The thread is made on the first conversation. Any thread.
class PulseConversations {
public:
    PulseConversations();
    // Waits for the conversations asked for.
    ~PulseConversations();
    PulseConversations(const PulseConversations&) = delete;
    PulseConversations& operator=(const PulseConversations&) = delete;

    // answered may be empty.
    void ask(std::function<void()> work, std::function<void()> answered);
    // Returns once work has run, after the conversations asked for before it (on the caller's
    // thread when none was ever asked for).
    void askAndWait(const std::function<void()>& work);

private:
    SerialQueue& queue();

    std::mutex making_;
    std::unique_ptr<SerialQueue> queue_;
};
