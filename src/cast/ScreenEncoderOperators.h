#pragma once

#include "core/MultiDelegateOC.h"

#include <QByteArray>
#include <QtGlobal>

// Where the framed packets of a capture source go. Every receiver's video connection is one;
// a source's delegate is, in a cast, its own forwarder below.
class VideoPacketSink {
public:
    virtual ~VideoPacketSink() = default;
    // One framed packet (header and payload) and its write tag.
    virtual void sendVideoPacket(const QByteArray& data, qint64 tag) = 0;
    // The capture stream ended for good.
    virtual void videoStreamDidStop() {}

    // The operations under the names each kind of capture source calls them by.
    void sckSendData(const QByteArray& data, qint64 tag) { sendVideoPacket(data, tag); }
    void armSendData(const QByteArray& data, qint64 tag) { sendVideoPacket(data, tag); }
    void intelSendData(const QByteArray& data, qint64 tag) { sendVideoPacket(data, tag); }
    void sckStreamDidStop() { videoStreamDidStop(); }
};

// The operator protocols of the three capture sources: one sink.
using SckVideoStreamOperator = VideoPacketSink;
using ArmVideoStreamOperator = VideoPacketSink;
using IntelVideoStreamOperator = VideoPacketSink;

// The multicast forwarder that sits in a source's delegate slot: each message goes to every
// listener in order. Listeners are held weakly and are added and removed on the main thread;
// the one packet buffer is handed to all of them (no copy per receiver).
class VideoPacketForwarder final : public VideoPacketSink, public MultiDelegateOC<VideoPacketSink> {
public:
    void sendVideoPacket(const QByteArray& data, qint64 tag) override {
        invoke(&VideoPacketSink::sendVideoPacket, data, tag);
    }
    void videoStreamDidStop() override { invoke(&VideoPacketSink::videoStreamDidStop); }
};

using SckVideoStreamForwarder = VideoPacketForwarder;
using ArmVideoStreamForwarder = VideoPacketForwarder;
using IntelVideoStreamForwarder = VideoPacketForwarder;
