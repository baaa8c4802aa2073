/*
 * Tracks a single announcement: publish() records its details and marks it as published, and
 * withdraw() ends it.
 */
#pragma once

#include "platform/ServicePublisher.h"

// Records what would be announced; a test sets failure to play a machine without Avahi.
class FakeServicePublisher final : public ServicePublisher {
public:
    OptionalError publish(const QString& name, const QString& type, quint16 port) override {
        // A refused call is not counted and leaves an earlier announcement and its recorded
        // details in place.
        if (failure) return failure;
        published_ = true;
        lastName = name;
        lastType = type;
        lastPort = port;
        ++publishCalls;
        return std::nullopt;
    }
    void withdraw() override {
        // Only a withdrawal that ends an announcement counts; repeated calls add nothing.
        if (published_) ++withdrawals;
        published_ = false;
    }
    bool isPublished() const override { return published_; }

    OptionalError failure;
    QString lastName;
    QString lastType;
    quint16 lastPort = 0;
    int publishCalls = 0;
    int withdrawals = 0;

private:
    bool published_ = false;
};
