#pragma once

#include "platform/VirtualMicrophone.h"

#include <QStringList>

// A virtual microphone held in memory: records what it was asked and can be made to fail.
// Starting it does not listen on the port; a test that wants the datagrams binds the port itself.
class FakeVirtualMicrophone final : public VirtualMicrophone {
public:
    bool failStart = false;
    bool failCleanup = false;
    bool running = false;
    // A device an earlier run left behind; removeLeftovers clears it.
    bool leftover = false;
    QString description;
    quint16 port = 0;
    int starts = 0;
    int stops = 0;
    int cleanups = 0;

    FakeVirtualMicrophone() = default;
    ~FakeVirtualMicrophone() override { uninstall(); }
    void install() { VirtualMicrophone::setCurrent(this); }
    void uninstall() {
        if (&VirtualMicrophone::current() == this) VirtualMicrophone::setCurrent(nullptr);
    }

    OptionalError start(const QString& shown, quint16 at) override {
        ++starts;
        if (failStart) return Error{"FakeMicrophone", 1, "start failed"};
        description = shown;
        port = at;
        running = true;
        return std::nullopt;
    }
    void stop() override {
        if (!running) return;
        ++stops;
        running = false;
    }
    bool isRunning() const override { return running; }
    OptionalError removeLeftovers() override {
        ++cleanups;
        if (failCleanup) return Error{"FakeMicrophone", 2, "cleanup failed"};
        leftover = false;
        return std::nullopt;
    }
};
