/*
 * Plays raw sound pieces through a fixed set of output buffers. play() posts each piece to a
 * serial queue, where handlePiece() cuts it to buffer size, caches it and trims the cache.
 * enqueueBuffers() moves one cached piece into a free buffer; when the output gives the buffer
 * back, playerCallback() frees it and fetches the next piece. After construction the cache, flags
 * and output are touched on the play queue, which takes the place of a lock.
 */
#include "preview/QVCAudioStreamPlayer.h"

#include "platform/Log.h"
#include "platform/SerialQueue.h"

#include <algorithm>

QVCAudioStreamPlayer::QVCAudioStreamPlayer(qint64 sampleRate, quint32, quint32, qint64 channelsPerFrame,
                                           qint64 bitsPerChannel, qint64 framesPerPacket)
    : playQueue(std::make_unique<SerialQueue>(QStringLiteral("audio queue play queue"))) {
    audioDescription.sampleRate = int(sampleRate);
    audioDescription.channels = int(channelsPerFrame);
    audioDescription.bitsPerChannel = int(bitsPerChannel);
    bytesPerFrame = bitsPerChannel / 8 * channelsPerFrame;
    (void)framesPerPacket;  // one frame per packet: a packet is a frame
    // The cache limit is kMaxCachedMs of sound but at least one buffer. For 16-bit stereo at 48000
    // Hz a frame is 16 / 8 * 2 = 4 bytes, so one second is 192000 bytes.
    maxCachedBytes = qsizetype(std::max<qint64>(kBufferBytes, bytesPerFrame * sampleRate * kMaxCachedMs / 1000));
    isFirstPlay_ = true;
    setupAudioQueue();
}

QVCAudioStreamPlayer::~QVCAudioStreamPlayer() {
    // Takes the output away first, so pieces still queued find none and return while the queue
    // drains.
    stop();
    playQueue.reset();  // runs what is queued (nothing plays any more)
    QVLogInfo("dataPlayer dealloc...");
}

std::shared_ptr<PreviewSoundPlayer> QVCAudioStreamPlayer::make(const PreviewSoundFormat& f) {
    return std::make_shared<QVCAudioStreamPlayer>(f.sampleRate, f.formatID, f.formatFlags, f.channelsPerFrame,
                                                  f.bitsPerChannel, f.framesPerPacket);
}

void QVCAudioStreamPlayer::setupAudioQueue() {
    std::unique_ptr<AudioOutputQueue> output;
    OptionalError err = AudioPlayback::current().newOutput(
        audioDescription, [this](int buffer) { playerCallback(buffer); }, output);
    // On failure audioQueue stays null; the player still exists, but handlePiece() drops what it
    // gets.
    if (err) {
        QVLogError("start failed!=={} ({})", err->code, err->message.toStdString());
        return;
    }
    audioQueue = std::move(output);
    cachDataArray.clear();
    cachedBytes_ = 0;
    for (int i = 0; i < kBufferCount; ++i) {
        audioQueueBuffers[size_t(i)].reserve(kBufferBytes);
        QVLogInfo("AudioQueueAllocateBuffer i = {},result = {}", i, 0);
    }
    hasBuffers = true;
    audioQueue->setVolume(1.0);
}

void QVCAudioStreamPlayer::play(const QByteArray& data) {
    playQueue->async([this, data] { handlePiece(data); });
}

void QVCAudioStreamPlayer::handlePiece(const QByteArray& data) {
    // A player without buffers drops every piece; an empty piece (a frame that failed to
    // decode) would hold a buffer that never comes back.
    if (!hasBuffers || !audioQueue || data.isEmpty()) return;
    for (qsizetype at = 0; at < data.size(); at += kBufferBytes) {
        const QByteArray piece = data.mid(at, kBufferBytes);
        cachDataArray.push_back(piece);
        cachedBytes_ += piece.size();
    }
    qsizetype dropped = 0;
    // The oldest sound goes first, which keeps the delay bounded. At least one piece is left, so
    // enqueueBuffers() below has something to play.
    while (cachedBytes_ > maxCachedBytes && cachDataArray.size() > 1) {
        dropped += cachDataArray.front().size();
        cachedBytes_ -= cachDataArray.front().size();
        cachDataArray.pop_front();
    }
    if (dropped > 0) QVLogWarnLimited("preview sound falls behind: {} cached bytes dropped", dropped);
    if (isFirstPlay_) {
        if (OptionalError err = audioQueue->start()) QVLogError("audio queue start failed! == {}", err->code);
        isFirstPlay_ = false;
        playing_ = true;
    }
    // Starts the chain by hand: from 0, three pieces raise the counter to 3, and from then on the
    // callbacks fetch the rest.
    if (enqueueDataCount_ <= 2) {
        enqueueBuffers();
        ++enqueueDataCount_;
    }
}

void QVCAudioStreamPlayer::enqueueBuffers() {
    if (cachDataArray.empty()) {
        // handlePiece() has just added a piece when it calls, so an empty cache is met in a
        // callback. The chain has lost a link: the counter drops, say from 3 to 2, and the next
        // piece is enqueued directly again.
        if (callBackHaveNoDo) {
            --enqueueDataCount_;
            callBackHaveNoDo = false;
        }
        return;
    }
    const int index = getNotUsedBuffer();
    if (index < 0) {
        QVLogInfoLimited("find't no used buffer");
        return;
    }
    audioQueueUsed[size_t(index)] = true;
    QByteArray& buffer = audioQueueBuffers[size_t(index)];
    buffer = cachDataArray.front();
    cachedBytes_ -= buffer.size();
    cachDataArray.pop_front();
    if (OptionalError err = audioQueue->enqueue(index, buffer)) {
        QVLogErrorLimited("en queue buffer failed! == {}", err->code);
        audioQueueUsed[size_t(index)] = false;  // it will not come back
    }
}

int QVCAudioStreamPlayer::getNotUsedBuffer() {
    for (int i = 0; i < kBufferCount; ++i) {
        if (!audioQueueUsed[size_t(i)]) return i;
    }
    return -1;
}

void QVCAudioStreamPlayer::playerCallback(int buffer) {
    // Blocks the calling thread until the play queue gets to it. After stop() there is no output,
    // and the returned buffer is ignored.
    playQueue->sync([&] {
        if (buffer < 0 || buffer >= kBufferCount || !audioQueue) return;
        audioQueueUsed[size_t(buffer)] = false;
        callBackHaveNoDo = true;
        enqueueBuffers();
    });
}

void QVCAudioStreamPlayer::stop() {
    std::unique_ptr<AudioOutputQueue> old;
    // On the play queue: a piece being handed to the output never meets a queue going away.
    playQueue->sync([&] {
        if (!audioQueue) return;
        audioQueue->stop();
        playing_ = false;
        // Moved out here and destroyed after the block, off the play queue: a playerCallback()
        // waiting for the queue can then run, finds no output and returns.
        old = std::move(audioQueue);
    });
    old.reset();
}

void QVCAudioStreamPlayer::pause() {
    playQueue->sync([&] {
        if (!playing_ || !audioQueue) return;
        if (OptionalError err = audioQueue->pause()) QVLogError("audio queue pause failed! == {}", err->code);
        playing_ = false;
        // Makes the next piece start the output again; the cache is kept.
        isFirstPlay_ = true;
    });
}

void QVCAudioStreamPlayer::waitForPlayQueue() {
    playQueue->sync([] {});
}

// Reads through the play queue, as the getters below do, so the answer takes in pieces posted
// earlier.
bool QVCAudioStreamPlayer::isFirstPlay() {
    bool v = false;
    playQueue->sync([&] { v = isFirstPlay_; });
    return v;
}
bool QVCAudioStreamPlayer::playing() {
    bool v = false;
    playQueue->sync([&] { v = playing_; });
    return v;
}
qint64 QVCAudioStreamPlayer::enqueueDataCount() {
    qint64 v = 0;
    playQueue->sync([&] { v = enqueueDataCount_; });
    return v;
}
qsizetype QVCAudioStreamPlayer::cachedBytes() {
    qsizetype v = 0;
    playQueue->sync([&] { v = cachedBytes_; });
    return v;
}
qsizetype QVCAudioStreamPlayer::cachedPieces() {
    qsizetype v = 0;
    playQueue->sync([&] { v = qsizetype(cachDataArray.size()); });
    return v;
}
bool QVCAudioStreamPlayer::hasAudioQueue() {
    bool v = false;
    playQueue->sync([&] { v = audioQueue != nullptr; });
    return v;
}
