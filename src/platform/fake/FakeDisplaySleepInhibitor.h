#pragma once

#include "platform/DisplaySleepInhibitor.h"

// A display hold kept in memory; a test sets failure to play a session without a screen saver.
class FakeDisplaySleepInhibitor final : public DisplaySleepInhibitor {
public:
    OptionalError inhibit(const QString& application, const QString& reason) override {
        ++inhibitCalls;
        if (failure) return failure;
        if (!held_) ++holds;
        held_ = true;
        lastApplication = application;
        lastReason = reason;
        return std::nullopt;
    }
    void release() override {
        if (held_) ++releases;
        held_ = false;
    }
    bool isHeld() const override { return held_; }

    OptionalError failure;
    int inhibitCalls = 0;
    // Holds taken and holds given back (a release without a hold is not counted).
    int holds = 0;
    int releases = 0;
    QString lastApplication;
    QString lastReason;

private:
    bool held_ = false;
};
