#pragma once

#include "platform/AudioDevices.h"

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

    FakeAudioDevices() = default;
    ~FakeAudioDevices() override { uninstall(); }
    void install() { AudioDevices::setCurrent(this); }
    void uninstall() {
        if (&AudioDevices::current() == this) AudioDevices::setCurrent(nullptr);
    }

    OptionalError deviceNames(QStringList& out) override {
        if (failList) return Error{"FakeAudio", 5, "list failed"};
        out = names;
        return std::nullopt;
    }
    OptionalError defaultOutput(QString& out) override {
        if (failDefault) return Error{"FakeAudio", 6, "default failed"};
        out = defaultName;
        return std::nullopt;
    }
    OptionalError setDefaultOutput(const QString& name) override {
        ++setCalls;
        if (failSet || !names.contains(name)) return Error{"FakeAudio", 7, "set failed"};
        defaultName = name;
        return std::nullopt;
    }
    OptionalError addVirtualOutput(const QString& name, int, int) override {
        if (failSet) return Error{"FakeAudio", 8, "add failed"};
        names << name;
        if (newDeviceBecomesDefault) defaultName = name;
        return std::nullopt;
    }
    // As a sound server does, a removed default output gives way to the first device left.
    OptionalError removeVirtualOutput(const QString& name) override {
        if (failRemove) return Error{"FakeAudio", 9, "remove failed"};
        names.removeAll(name);
        if (defaultName == name) defaultName = names.isEmpty() ? QString() : names.first();
        return std::nullopt;
    }
};
