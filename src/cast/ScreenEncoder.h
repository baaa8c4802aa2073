#pragma once

#include "cast/SafetyFrameScramble.h"
#include "cast/ScreenEncoderOperators.h"
#include "platform/ScreenCapture.h"
#include "support/EncoderSession.h"

#include <QObject>
#include <QRect>
#include <QSize>
#include <QString>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

class VideoSockListManager;
class CastMoreListManager;
struct Notification;

// The kinds of capture source. They share one encoder design and differ in a few rules:
// the screen-input source never forces key frames and tags every packet 0; the display-stream
// source picks its bit rate by picture height.
enum class ScreenSourceKind { Sck, Arm, Intel };

inline constexpr const char* kChangeEncoderAttributeRelated = "changeEncoderAttributeRelated";
inline constexpr const char* kChangeEncoderAttributeRelatedForM1 = "changeEncoderAttributeRelatedForM1";
// Posted when the virtual extended display changed its size.
inline constexpr const char* kVirtualDisplayResolutionChanged = "QVVirtualDisplayResolutionChanged";

// The encoding core of every capture source: the encoder session and its settings, the test
// that lets a captured image reach the encoder (back-pressure from the main receiver, pause),
// the key-frame policy, the framing of the encoder's output and its hand-off to the source's
// delegate, and the change of size and rate a receiver asks for.
//
// A capture source derives from VideoStreamSource (below), provides the capture
// operations, and passes every captured image to encodeImage() on its capture thread. Sources
// must be owned by a std::shared_ptr: the encoder reaches them through a weak reference.
//
// Threads: encodeImage() runs on the capture thread; encoder outputs, framing and the delegate
// calls run on the main thread; the encoder change runs on the thread that posts it (main).
class ScreenEncoder : public EncoderSessionDelegate, public std::enable_shared_from_this<ScreenEncoder> {
public:
    // Bounds of the encoded size at creation.
    static constexpr qint64 kDefaultMaxWidth = 1920;
    static constexpr qint64 kDefaultMaxHeight = 1080;
    // What a receiver may ask for; anything outside is brought inside.
    static constexpr qint64 kMaxRequestedSide = 8192;
    static constexpr qint64 kMinRequestedFps = 1;
    static constexpr qint64 kMaxRequestedFps = 60;
    // The fixed encoder settings.
    static constexpr qint64 kMaxKeyFrameInterval = 1440000;
    static constexpr qint32 kDefaultBitRate = 6710886;
    static constexpr qint32 kIntelBitRateUpTo1080 = 3355443;
    static constexpr qint64 kDataRateLimitBytes = 1048576;
    static constexpr qint64 kIntelDataRateLimitBytesAbove1080 = 2097152;
    static constexpr qint64 kMaxFrameDelayCount = 1;
    static constexpr qint64 kRestartDelayMs = 50;
    // A still screen is encoded again at least this often, so a receiver that joins late or
    // recovers shows a picture and decoders never see a dead stream.
    static constexpr qint64 kStillScreenRepeatMs = 2000;

    // The shared list managers unless others are given (tests).
    explicit ScreenEncoder(ScreenSourceKind kind, VideoSockListManager* videoSockListManager = nullptr,
                           CastMoreListManager* castMoreListManager = nullptr);
    ~ScreenEncoder() override;
    ScreenEncoder(const ScreenEncoder&) = delete;
    ScreenEncoder& operator=(const ScreenEncoder&) = delete;

    ScreenSourceKind kind() const { return kind_; }

    // --- provided by each capture source ---
    virtual void startScreenCapture() = 0;
    virtual void stopScreenCapture(bool isDestroy) = 0;
    // What is captured, in pixels (the source's screen-rectangle rule).
    virtual QSize captureSizeInPixels() = 0;

    // --- what every capture source captures ---
    // The virtual extended display's size when it reports none.
    static constexpr int kDefaultVirtualWidth = 2560;
    static constexpr int kDefaultVirtualHeight = 1600;
    // The rectangle a source of the main or the extended display captures.
    static QRect screenRectOf(ScreenCapture& capture, bool extendedDisplay);
    bool isCastSourceExtendDisplay() const { return isCastSourceExtendDisplay_; }
    // The queue captured images arrive on; none before a start that needs one, nor after a final stop.
    SerialQueue* captureQueue() const { return captureQueue_.get(); }
    // The extended display changed size: a source that captures it follows (restartAtCaptureSize).
    void onVirtualDisplayResolutionChanged();

    // --- the encoder ---
    // Makes and configures a new session of screenWidth x screenHeight and makes it current.
    // Also reads the frame-scramble pair when this source scrambles.
    void initEncoder();
    std::shared_ptr<EncoderSession> encoder() const;
    void setEncoder(std::shared_ptr<EncoderSession> session);
    // Clears the current session and finishes it (what a capture stop does).
    void finishEncoder();

    // --- image intake (capture thread) ---
    // Admission test, key-frame decision and encode. True when the image went to the encoder.
    bool encodeImage(const PixelBuffer& image);
    // Whether an image is wanted even though the screen did not change: a key frame is owed
    // (asked for, or due by the interval) or the last image was not taken (capture thread).
    bool wantsImage() const;

    // --- encoder output (main thread) ---
    void encoderSessionDidEncodeSample(EncoderSession* session, const EncodedSample& sample) override;
    void encoderSessionDidDropSample(EncoderSession* session, const EncodedSample& sample) override;

    // Frames one payload with the media header and hands it to the delegate with a write tag.
    void sendBytes(qint64 type, const QByteArray& payload);

    void setPauseResumeMark(bool pause);

    // The receiver's request for another size, rate or key-frame policy.
    void changeEncoderAttributeRelated(const Notification& notification);
    // Starts observing the request under name (each source picks the name it answers to).
    void observeEncoderChange(const QString& name);

    // The fitting rule: a size with more pixels than maxWidth x maxHeight is scaled down to fit
    // them (bounds swapped for portrait and square sizes); a size with fewer pixels stays.
    static void scaleDownWidth(qint64* width, qint64* height, qint64 maxWidth, qint64 maxHeight);
    static qint64 roundUpToMultiple(qint64 value, qint64 multiple);
    // Fits a capture size into the bounds and rounds both sides up to a multiple.
    static QSize fittedSize(QSize capture, qint64 maxWidth, qint64 maxHeight, qint64 multiple);

    // Properties of the source (see each source for its defaults).
    std::atomic<qint64> screenWidth{0};
    std::atomic<qint64> screenHeight{0};
    std::atomic<qint64> fps{20};
    std::atomic<qint64> bitrate{0};
    std::atomic<qint64> idr_interval{0};
    std::atomic<qint64> idr_req{0};
    std::atomic<quint64> idr_time{0};
    std::atomic<bool> firstFrame{false};
    std::atomic<bool> pauseCast{false};
    // Copied from the current receiver when the source is made.
    bool dravekSafetyVer = false;
    // Framing state (main thread).
    qint64 currentSockTag = 0;
    qint64 sendbytes = 0;
    qint64 frameCnt = 0;
    qint64 lastframeTime = 0;

    VideoSockListManager& videoSockListManager() const { return *videoSockListManager_; }
    CastMoreListManager& castMoreListManager() const { return *castMoreListManager_; }

protected:
    // Hands one framed packet to the source's delegate, when there is one.
    virtual void sendPacketToDelegate(const QByteArray& packet, qint64 tag) = 0;

    // What a source asks of its capture: the display at the encoder's size and rate, with the
    // cursor, handed on queue (the main thread when null).
    CaptureStreamConfiguration captureConfiguration(const CaptureDisplay* display, SerialQueue* queue) const;
    // The display a source captures: the virtual extended display (its id kept by QuorviGlobal)
    // when extendedDisplay, else the main display. Nothing, with error set, when the displays
    // cannot be listed, there are none, or the extended display is not among them: the
    // extended desktop is never replaced by the main screen without the user knowing.
    static std::optional<CaptureDisplay> chooseCaptureDisplay(ScreenCapture& capture, bool extendedDisplay,
                                                              OptionalError* error);
    // The start every source makes: the display this source captures (captureFrom), at the
    // encoder's size and rate, handed on queue (the main thread when null), then started.
    // Whatever fails on the way ends the same way: one error line of the source, the encoder
    // made for the start finished, and nothing returned.
    std::unique_ptr<CaptureStream> openCaptureStream(SerialQueue* queue, bool changesOnly,
                                                     CaptureStream::FrameHandler onFrame,
                                                     CaptureStream::StoppedHandler onStopped);
    // What this source captures, through capture (the system's when null): the extended desktop
    // when made for it (isVirtual), unless made plainly or on a system that captures no extended
    // displays; else the main display.
    void captureFrom(std::shared_ptr<ScreenCapture> capture, bool isVirtual, bool plainInit);
    // Origin 0,0 and the size in pixels of what this source captures.
    QRect captureRect() const { return screenRectOf(*capture_, isCastSourceExtendDisplay_); }
    // The encoded size at creation: what is captured, fitted into the bounds and rounded up to
    // multiple; bit rate 0 (the preset) at 20 frames per second.
    void takeCaptureSize(qint64 multiple);
    // From now on the extended display's size changes reach onVirtualDisplayResolutionChanged;
    // sizes are rounded up to multiple.
    void followVirtualDisplaySize(qint64 multiple);
    // The capture queue named label: the one there is, or a new one when there is none or when
    // fresh is asked for (the queue it replaces runs out what it holds first).
    SerialQueue* openCaptureQueue(const QString& label, bool fresh);
    // The stop every source makes. With a stream: the encoder is let go at once, so no image
    // still on its way reaches it, the stream stops when it runs, then the encoder finishes what
    // it holds. The stream is let go unless keepStopped. A final stop (isDestroy) lets it go in
    // any case and then ends the capture queue's thread, which would otherwise wait idle for a
    // start that comes, if ever, with the next cast's own source (a stream may use the queue it
    // delivers on until it is gone). Returns the stream's stop error for the source to report
    // in its own words.
    OptionalError stopCapture(std::unique_ptr<CaptureStream>& stream, bool isDestroy, bool keepStopped = false);
    // What the end of a source does: it hears no more notifications, its stream stops and its
    // capture queue runs out what it holds.
    void endCapture(std::unique_ptr<CaptureStream> stream);
    // The source's name in the log.
    const char* sourceName() const;
    // A handler for images from a capture queue: each goes to onImage(), and the source is let go
    // on the main thread, since its last owner must not end it on its own queue.
    CaptureStream::FrameHandler queuedImageHandler();
    // One captured image (capture thread).
    virtual void onImage(const PixelBuffer& image);
    // The captured display changed size: the encoded size follows (fitted, sides rounded up to
    // multiple) and, when it changed, capture stops and starts again after the restart delay.
    void restartAtCaptureSize(QSize captureSize, qint64 multiple);
    // The screen's scale changed: the encoded size follows what is captured (fitted, sides
    // rounded up to even) at 20 frames per second, and capture starts after the restart delay.
    // Returns the new size.
    QSize restartAfterScaleChange();

private:
    void configure(EncoderSession& session);
    qint32 averageBitRateSetting() const;
    qint64 dataRateLimitSetting() const;

    const ScreenSourceKind kind_;
    VideoSockListManager* videoSockListManager_;
    CastMoreListManager* castMoreListManager_;
    mutable std::mutex encoderMutex_;
    std::shared_ptr<EncoderSession> encoder_;
    std::optional<SafetyFrameScramble> scramble_;
    bool scrambleMissingLogged_ = false;
    // A frame the receivers could not take was dropped: the next image is a key frame.
    std::atomic<bool> recoverWithKeyFrame_{false};
    // A key frame was asked for or an image was refused since the last one encoded.
    std::atomic<bool> imageOwed_{false};
    // How the capture asks wantsImage() on every still tick without owning this object: an
    // owning reference taken there would have to be let go on the main thread, waking it each
    // tick. Cleared when this object ends; until then it answers under the gate's lock.
    struct WantsImageGate {
        std::mutex mutex;
        const ScreenEncoder* encoder = nullptr;
    };
    std::shared_ptr<WantsImageGate> wantsImageGate_;
    // The delayed restarts are dropped when this object goes first.
    std::unique_ptr<QObject> timerContext_;
    std::shared_ptr<ScreenCapture> capture_;
    bool isCastSourceExtendDisplay_ = false;
    qint64 virtualSizeMultiple_ = 2;
    std::unique_ptr<SerialQueue> captureQueue_;
};

// A capture source's delegate slot and multicast forwarder.
class VideoStreamSource : public ScreenEncoder {
public:
    using Forwarder = VideoPacketForwarder;
    using ScreenEncoder::ScreenEncoder;

    // Held weakly: the owner clears it before the delegate goes away. In a cast this is the
    // source's own forwarder.
    void setDelegate(VideoPacketSink* delegate) { delegate_.store(delegate); }
    VideoPacketSink* delegate() const { return delegate_.load(); }

    // The source's forwarder, made on first use; it lives as long as the source.
    std::shared_ptr<Forwarder> multiDelegate() {
        std::call_once(forwarderOnce_, [this] { forwarder_ = std::make_shared<Forwarder>(); });
        return forwarder_;
    }
    void addMultiDelegate(const std::shared_ptr<VideoPacketSink>& listener) { multiDelegate()->addDelegate(listener); }
    void removeMultiDelegate(const VideoPacketSink* listener) { multiDelegate()->removeDelegate(listener); }
    void removeAllDelegates() { multiDelegate()->removeAllDelegates(); }

protected:
    void sendPacketToDelegate(const QByteArray& packet, qint64 tag) override {
        if (VideoPacketSink* d = delegate_.load()) d->sendVideoPacket(packet, tag);
    }

private:
    std::atomic<VideoPacketSink*> delegate_{nullptr};
    std::once_flag forwarderOnce_;
    std::shared_ptr<Forwarder> forwarder_;
};

// The sources' own names for it.
using SckVideoStreamSource = VideoStreamSource;
using ArmVideoStreamSource = VideoStreamSource;
using IntelVideoStreamSource = VideoStreamSource;
