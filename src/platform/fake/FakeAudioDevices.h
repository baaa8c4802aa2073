#pragma once

#include "platform/AudioDevices.h"

#include <functional>
#include <vector>

// Output devices held in memory. Each operation can be made to fail.
class FakeAudioDevices final : public AudioDevices {
public:
    QStringList names;
    QString defaultName;
    bool failList = false;
    bool failDefault = false;
    bool failSet = false;
    bool failRemove = false;
    int setCalls = 0;
    // Servers that make a newly added device the default.
    bool newDeviceBecomesDefault = false;
    // A server held up: every request goes unanswered until answer().
    bool heldUp = false;
    // Conversations wait for answerNext() or runConversations(), as a server's answers come
    // later; else they run at once.
    bool answersLater = false;
    // Told of each request ("list", "default", "set", "add", "remove") before it is made: a test
    // holds the server up at a chosen step.
    std::function<void(const char* request)> beforeRequest;

    FakeAudioDevices() = default;
    ~FakeAudioDevices() override { uninstall(); }
    void install() { AudioDevices::setCurrent(this); }
    void uninstall() {
        if (&AudioDevices::current() == this) AudioDevices::setCurrent(nullptr);
    }

    // The server answers again: every wait ends, the callers' answers run now.
    void answer() {
        heldUp = false;
        const auto waits = std::move(waits_);
        waits_.clear();
        for (const auto& wait : waits) {
            if (const auto answered = wait.lock()) (*answered)();
        }
    }

    OptionalError deviceNames(QStringList& out) override {
        request("list");
        if (heldUp) return noAnswer();
        if (failList) return Error{"FakeAudio", 5, "list failed"};
        out = names;
        return std::nullopt;
    }
    OptionalError defaultOutput(QString& out) override {
        request("default");
        if (heldUp) return noAnswer();
        if (failDefault) return Error{"FakeAudio", 6, "default failed"};
        out = defaultName;
        return std::nullopt;
    }
    OptionalError setDefaultOutput(const QString& name) override {
        ++setCalls;
        request("set");
        if (heldUp) return noAnswer();
        if (failSet || !names.contains(name)) return Error{"FakeAudio", 7, "set failed"};
        defaultName = name;
        return std::nullopt;
    }
    OptionalError addVirtualOutput(const QString& name, int, int) override {
        request("add");
        if (heldUp) return noAnswer();
        if (failSet) return Error{"FakeAudio", 8, "add failed"};
        names << name;
        if (newDeviceBecomesDefault) defaultName = name;
        return std::nullopt;
    }
    // As a sound server does, a removed default output gives way to the first device left.
    OptionalError removeVirtualOutput(const QString& name) override {
        request("remove");
        if (heldUp) return noAnswer();
        if (failRemove) return Error{"FakeAudio", 9, "remove failed"};
        names.removeAll(name);
        if (defaultName == name) defaultName = names.isEmpty() ? QString() : names.first();
        return std::nullopt;
    }
    // Runs the conversations asked for so far, each answered after its work, in the order
    // asked; those asked for meanwhile wait for the next call. Returns how many ran.
    int runConversations() {
        const int asked = int(conversations_.size());
        for (int i = 0; i < asked; ++i) answerNext();
        return asked;
    }
    // Runs the first conversation waiting and answers it; false when none waits.
    bool answerNext() {
        if (conversations_.empty()) return false;
        Conversation c = std::move(conversations_.front());
        conversations_.erase(conversations_.begin());
        c.work(*this);
        if (c.answered) c.answered();
        return true;
    }
    // Runs every conversation, those asked for while answering included.
    void answerAll() {
        while (answerNext()) {
        }
    }
    int waitingConversations() const { return int(conversations_.size()); }
    void converse(std::function<void(AudioDevices&)> work, std::function<void()> answered) override {
        if (!answersLater) return AudioDevices::converse(std::move(work), std::move(answered));
        conversations_.push_back({std::move(work), std::move(answered)});
    }
    // After the work asked for before it, as a server takes requests in order; their answers
    // come later.
    void converseAndWait(const std::function<void(AudioDevices&)>& work) override {
        for (Conversation& c : conversations_) {
            c.work(*this);
            c.work = [](AudioDevices&) {};
        }
        work(*this);
    }

    bool isNoAnswer(const Error& error) const override { return error == noAnswer(); }
    std::unique_ptr<AudioServerWait> waitForAnswer(std::function<void()> answered) override {
        auto wait = std::make_unique<Wait>();
        wait->answered = std::make_shared<std::function<void()>>(std::move(answered));
        waits_.push_back(wait->answered);
        return wait;
    }

private:
    void request(const char* what) {
        if (beforeRequest) beforeRequest(what);
    }
    struct Wait final : AudioServerWait {
        std::shared_ptr<std::function<void()>> answered;
    };
    struct Conversation {
        std::function<void(AudioDevices&)> work;
        std::function<void()> answered;
    };
    static Error noAnswer() { return Error{"FakeAudio", 10, "no answer in time"}; }
    std::vector<std::weak_ptr<std::function<void()>>> waits_;
    std::vector<Conversation> conversations_;
};
