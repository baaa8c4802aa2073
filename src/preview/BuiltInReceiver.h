#pragma once

// The built-in stream receiver as the shell starts it, and the small interfaces its streams are
// routed through: the decoding, preview and camera parts fill them in.

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <cstdint>

// The built-in stream receiver (RTSP on 51040, mirroring stream on 51030).
class BuiltInReceiver {
public:
    virtual ~BuiltInReceiver() = default;
    // Forgets the preview-sound format remembered from an earlier stream.
    virtual void clearPreviewSoundFormat() = 0;
    virtual void startAirPlayRaopServicePack() = 0;
};

// The decoder of the receiver's screen (host preview). Called on the mirror stream thread;
// the implementation hands the work over to its own thread as it needs.
class ReceiverScreenDecoder {
public:
    virtual ~ReceiverScreenDecoder() = default;
    // flag 0: parameter sets (a new first frame), 1: a frame. data is valid during the call only.
    virtual void decodeFrameData(const uint8_t* data, int dataLen, int firstFrameFlag, const QString& ipAddr) = 0;
    // The receiver ended its preview (teardown); called on the RTSP thread.
    virtual void exitPreviewForAbnormalBySelf() = 0;
};

// The camera-and-microphone manager's share of the receiver's stream. Called on the library's
// threads.
class ReceiverCameraSink {
public:
    virtual ~ReceiverCameraSink() = default;
    virtual void decodeCameraFrame(const uint8_t* data, int dataLen, char frameFlag, const QString& ipAddr) = 0;
    virtual void resetResampleValue() = 0;
    // ipAddr: the sender, so microphone audio is taken only from the current receiver.
    virtual void sendAudioData(const QByteArray& data, const QString& ipAddr) = 0;
};

// A player of the receiver's preview sound (linear PCM). Called on an RTP thread.
class PreviewSoundPlayer {
public:
    virtual ~PreviewSoundPlayer() = default;
    virtual void play(const QByteArray& data) = 0;
    virtual void stop() = 0;
};

struct PreviewSoundFormat {
    qint64 sampleRate = 0;
    quint32 formatID = 0;
    quint32 formatFlags = 0;
    qint64 channelsPerFrame = 0;
    qint64 bitsPerChannel = 0;
    qint64 framesPerPacket = 0;
};
