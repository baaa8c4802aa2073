#pragma once

#include "core/MultiDelegateOC.h"

#include <QByteArray>
#include <QtGlobal>

// Where the packets of each kind of capture source go. Every receiver's video connection
// implements all three; a source's delegate is, in a cast, its own forwarder below.

class SckVideoStreamOperator {
public:
    virtual ~SckVideoStreamOperator() = default;
    // One framed packet (header and payload) and its write tag.
    virtual void sckSendData(const QByteArray& data, qint64 tag) = 0;
    // The capture stream ended for good.
    virtual void sckStreamDidStop() {}
};

class ArmVideoStreamOperator {
public:
    virtual ~ArmVideoStreamOperator() = default;
    virtual void armSendData(const QByteArray& data, qint64 tag) = 0;
};

class IntelVideoStreamOperator {
public:
    virtual ~IntelVideoStreamOperator() = default;
    virtual void intelSendData(const QByteArray& data, qint64 tag) = 0;
};

// The multicast forwarders that sit in a source's delegate slot: each message goes to every
// listener in order. Listeners are held weakly and are added and removed on the main thread;
// the one packet buffer is handed to all of them (no copy per receiver).
class SckVideoStreamForwarder final : public SckVideoStreamOperator, public MultiDelegateOC<SckVideoStreamOperator> {
public:
    void sckSendData(const QByteArray& data, qint64 tag) override {
        invoke(&SckVideoStreamOperator::sckSendData, data, tag);
    }
    void sckStreamDidStop() override { invoke(&SckVideoStreamOperator::sckStreamDidStop); }
};

class ArmVideoStreamForwarder final : public ArmVideoStreamOperator, public MultiDelegateOC<ArmVideoStreamOperator> {
public:
    void armSendData(const QByteArray& data, qint64 tag) override {
        invoke(&ArmVideoStreamOperator::armSendData, data, tag);
    }
};

class IntelVideoStreamForwarder final : public IntelVideoStreamOperator,
                                        public MultiDelegateOC<IntelVideoStreamOperator> {
public:
    void intelSendData(const QByteArray& data, qint64 tag) override {
        invoke(&IntelVideoStreamOperator::intelSendData, data, tag);
    }
};

// Ties each operator to its forwarder and its send message.
template <class Operator>
struct VideoStreamOperatorTraits;

template <>
struct VideoStreamOperatorTraits<SckVideoStreamOperator> {
    using Forwarder = SckVideoStreamForwarder;
    static void send(SckVideoStreamOperator& o, const QByteArray& data, qint64 tag) { o.sckSendData(data, tag); }
};

template <>
struct VideoStreamOperatorTraits<ArmVideoStreamOperator> {
    using Forwarder = ArmVideoStreamForwarder;
    static void send(ArmVideoStreamOperator& o, const QByteArray& data, qint64 tag) { o.armSendData(data, tag); }
};

template <>
struct VideoStreamOperatorTraits<IntelVideoStreamOperator> {
    using Forwarder = IntelVideoStreamForwarder;
    static void send(IntelVideoStreamOperator& o, const QByteArray& data, qint64 tag) { o.intelSendData(data, tag); }
};
