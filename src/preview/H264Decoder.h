#pragma once

#include "preview/BuiltInReceiver.h"
#include "preview/DecodedPicture.h"
#include "preview/H264DecoderBuffer.h"
#include "preview/H264Session.h"
#include "preview/LatestFrameMailbox.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class Timer;
struct AVFrame;

// What the preview window hears from the decoder. Every operation runs on the main thread.
class H264DecoderDelegate {
public:
    virtual ~H264DecoderDelegate() = default;
    // The newest decoded picture. A window slower than the stream gets only the newest one:
    // pictures that arrive while one waits replace it.
    virtual void h264Decoder(const DecodedPicture& picture) { Q_UNUSED(picture) }
    // The receiver ended the preview.
    virtual void exitPreview() {}
    // The first-frame watchdog: 0 the stream has begun, 1 or 2 still waiting (first, second
    // tick), -1 given up.
    virtual void detectFirstFrameResult(qint64 result) { Q_UNUSED(result) }
};

// Decodes the receiver's screen stream (libavcodec, one thread, low delay) for the host
// preview. One instance lives for the whole run, kept in QuorviGlobal (sharedDecoder()).
// Payloads come from the built-in receiver's mirror stream thread or the reverse-cast client's
// queue; both decode under one lock, so they never decode at the same time and destroy() waits
// for a decode in progress. Pictures cross to the main thread through a one-slot mailbox.
class H264Decoder final : public ReceiverScreenDecoder, private H264DecoderBufferDelegate {
public:
    // Watchdog results.
    static constexpr qint64 kFirstFrameBegun = 0;
    static constexpr qint64 kFirstFrameGivenUp = -1;
    static constexpr qint64 kDetectIntervalMs = 4000;
    static constexpr qint64 kDetectIntervalSafetyMs = 6000;
    static constexpr int kDetectTicks = 3;
    // Pictures thrown away after every parameter-set payload.
    static constexpr int kDiscardAfterParameterSets = 5;

    H264Decoder();
    ~H264Decoder() override;
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;

    // The process-wide decoder in QuorviGlobal, made on first use (main thread).
    static std::shared_ptr<H264Decoder> sharedDecoder();

    // Main thread. nullptr: pictures are decoded and dropped. The owner clears it before it goes.
    // Also notes the current receiver (DataManage) as the one whose payloads are taken.
    void setDelegate(H264DecoderDelegate* delegate);
    H264DecoderDelegate* delegate() const { return delegate_; }

    // Any thread. flag 0: parameter sets, otherwise a frame. Payloads from any address other
    // than the current receiver's (as it was when the window took the decoder) are dropped.
    void decodeFrameData(const uint8_t* data, int dataLen, int firstFrameFlag, const QString& ipAddr) override;
    // Any thread: the receiver whose payloads are taken from now on (empty: none). The receiver
    // service passes on every change of the connected receiver.
    void setCurrentReceiverAddress(const QString& address);
    // Any thread: tells the delegate, on the main thread, that the receiver ended the preview.
    void exitPreviewForAbnormalBySelf() override;

    // Main thread: the first-frame watchdog on Clock::current() (4 s ticks, 6 s for a receiver
    // with dravekSafetyVer; gives up on the third).
    void startDetectFirstFrame();
    void stopDetectFirstFrame();
    bool isDetectingFirstFrame() const;

    // Any thread: ends the decoding session (waits for a decode in progress). The decoder stays
    // usable: the next parameter sets make a new session.
    void destroy();
    // Any thread: also forgets the gathered slices and the parameter sets received.
    void reset();

    // For tests and the benchmark.
    bool hasSession() const;
    int sessionsMade() const;
    int discardCount() const { return discardCount_.load(); }
    // Instead of the main-thread hand-off: called on the decoding thread for each picture that
    // is put into the mailbox (the benchmark measures to here).
    void setPictureObserver(std::function<void(const DecodedPicture&)> observer);
    LatestFrameMailbox<DecodedPicture>& mailbox() { return mailbox_; }

private:
    void decoderBuffer(H264DecoderBuffer* buffer, const QByteArray& packet, int naluType) override;
    void dispatchPixelBuffer(AVFrame* frame);
    void deliverLatest();
    void detectFirstFrameFunc();
    void reportDetectResult();
    void refreshCurrentReceiver();
    bool isFromCurrentReceiver(const QString& ipAddr) const;

    // The current receiver's address, read on the main thread when a preview window takes the
    // decoder (setDelegate, startDetectFirstFrame), compared on the receiving threads.
    mutable std::mutex receiverMutex_;
    QString currentReceiver_;

    mutable std::mutex decodeMutex_;
    H264DecoderBuffer decoderBuffer_;
    H264Session session_;
    std::atomic<int> discardCount_{0};
    std::atomic<quint64> sequence_{0};

    std::atomic<bool> isReceiveFirstFrame_{false};
    std::unique_ptr<Timer> detectFirstFrameTimer_;
    int detectFirstFrameCount_ = 0;
    bool inDetectTick_ = false;

    H264DecoderDelegate* delegate_ = nullptr;
    LatestFrameMailbox<DecodedPicture> mailbox_;
    std::mutex observerMutex_;
    std::function<void(const DecodedPicture&)> pictureObserver_;
    // Guards the main-thread blocks against a decoder that went away.
    std::shared_ptr<H264Decoder*> alive_;
};
