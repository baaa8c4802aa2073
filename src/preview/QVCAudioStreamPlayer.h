#pragma once

#include "platform/AudioPlayback.h"
#include "preview/BuiltInReceiver.h"

#include <QByteArray>
#include <array>
#include <deque>
#include <memory>

class SerialQueue;

// Plays the receiver's preview sound: an output queue of three buffers, fed from a cache of
// PCM pieces on a serial queue of its own ("audio queue play queue"). play and stop may be
// called on any thread; all bookkeeping runs on the play queue.
class QVCAudioStreamPlayer final : public PreviewSoundPlayer {
public:
    static constexpr int kBufferCount = 3;
    static constexpr qsizetype kBufferBytes = 20480;
    // The cache holds at most this much sound; beyond it the oldest pieces are dropped, so a
    // stalled output never grows memory and the sound stays near the picture.
    static constexpr qint64 kMaxCachedMs = 1000;

    QVCAudioStreamPlayer(qint64 sampleRate, quint32 formatID, quint32 formatFlags, qint64 channelsPerFrame,
                         qint64 bitsPerChannel, qint64 framesPerPacket);
    ~QVCAudioStreamPlayer() override;
    QVCAudioStreamPlayer(const QVCAudioStreamPlayer&) = delete;
    QVCAudioStreamPlayer& operator=(const QVCAudioStreamPlayer&) = delete;

    // The preview-sound player of the running application.
    static std::shared_ptr<PreviewSoundPlayer> make(const PreviewSoundFormat& format);

    void play(const QByteArray& data) override;
    void stop() override;
    void pause();

    // Waits until the pieces handed to play so far have been handled (tests).
    void waitForPlayQueue();

    // Read on the play queue's behalf (tests): the state as the play queue left it.
    bool isFirstPlay();
    bool playing();
    qint64 enqueueDataCount();
    qsizetype cachedBytes();
    qsizetype cachedPieces();
    bool hasAudioQueue();

private:
    void setupAudioQueue();
    void enqueueBuffers();
    int getNotUsedBuffer();
    void playerCallback(int buffer);
    void handlePiece(const QByteArray& piece);

    AudioPlaybackFormat audioDescription;
    qint64 bytesPerFrame = 0;
    qsizetype maxCachedBytes = 0;
    std::unique_ptr<AudioOutputQueue> audioQueue;
    std::array<QByteArray, kBufferCount> audioQueueBuffers;
    std::array<bool, kBufferCount> audioQueueUsed{};
    bool isFirstPlay_ = true;
    bool callBackHaveNoDo = false;
    bool playing_ = false;
    bool hasBuffers = false;
    std::deque<QByteArray> cachDataArray;
    qsizetype cachedBytes_ = 0;
    qint64 enqueueDataCount_ = 0;
    std::unique_ptr<SerialQueue> playQueue;
};
