#pragma once

#include "platform/Error.h"
#include "platform/PixelBuffer.h"

#include <QByteArray>
#include <QList>
#include <QtGlobal>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// The H.264 format of an encoder's output: the parameter sets, sequence first (index 0) and
// picture second (index 1), each without start code or length prefix.
struct H264FormatDescription {
    int width = 0;
    int height = 0;
    QList<QByteArray> parameterSets;

    // The parameter set at index, or nothing when there is none.
    std::optional<QByteArray> parameterSetAtIndex(int index) const;
};

// One encoder output: one access unit as NAL units each preceded by its 4-byte big-endian
// length (no start codes), with the format it was encoded in.
struct EncodedSample {
    QByteArray data;
    std::shared_ptr<const H264FormatDescription> formatDescription;
    qint64 presentationTimeMs = 0;
    qint64 durationMs = 0;
    bool keyFrame = false;
};

class EncoderSession;

// Outputs of a session, delivered on the session's delivery queue (the main thread by default).
class EncoderSessionDelegate {
public:
    virtual ~EncoderSessionDelegate() = default;
    virtual void encoderSessionDidEncodeSample(EncoderSession* session, const EncodedSample& sample) = 0;
    // A submitted image that produced no output.
    virtual void encoderSessionDidDropSample(EncoderSession* session, const EncodedSample& sample) {
        Q_UNUSED(session) Q_UNUSED(sample)
    }
};

inline constexpr const char* kEncoderSessionErrorDomain = "EncoderSessionErrorDomain";
enum EncoderSessionError : int {
    EncoderSessionBadParamError = -12902,
    EncoderSessionUnsupportedError = -12903,
    EncoderSessionAllocationError = -12904,
    EncoderSessionInvalidatedError = -12905,
    EncoderSessionEncodeError = -12911,
};

// FourCC of the one codec offered, H.264.
inline constexpr quint32 kEncoderCodecH264 = 0x61766331;  // 'avc1'

// A real-time H.264 compression session: settings before the first frame, then one image at a
// time in, one access unit out, delivered asynchronously to the delegate. Backed by x264, with
// the BGRA-to-I420 conversion and any scaling done by libyuv. encode() runs on the caller's
// thread (a capture queue) and may be called from any one thread at a time; the other
// operations are safe from any thread.
class EncoderSession : public std::enable_shared_from_this<EncoderSession> {
public:
    // Runs a block on the thread that receives outputs.
    using DeliveryQueue = std::function<void(std::function<void()>)>;

    // Makes a session for width x height pixels. Nothing on failure, with error set.
    static std::shared_ptr<EncoderSession> create(qint64 width, qint64 height, quint32 codec, OptionalError* error);
    ~EncoderSession();
    EncoderSession(const EncoderSession&) = delete;
    EncoderSession& operator=(const EncoderSession&) = delete;

    qint64 width() const { return width_; }
    qint64 height() const { return height_; }

    // The delegate is held weakly: outputs still queued when it goes away are dropped.
    // No queue means the main thread.
    void setDelegate(std::weak_ptr<EncoderSessionDelegate> delegate, DeliveryQueue queue = {});
    std::shared_ptr<EncoderSessionDelegate> delegate() const;

    // Settings; each fails once the session has been prepared.
    OptionalError setRealTime(bool realTime);
    OptionalError setAllowFrameReordering(bool allow);
    OptionalError setMaxKeyFrameInterval(qint64 frames);
    OptionalError setAverageBitRate(qint32 bitsPerSecond);
    // At most bytes in any window of seconds (the encoder's buffer model).
    OptionalError setDataRateLimits(qint64 bytes, double seconds);
    OptionalError setMaxFrameDelayCount(qint64 frames);
    // The rate images will come at; the rate control turns the average bit rate into bits per
    // image with it (30 when not set).
    OptionalError setExpectedFrameRate(qint64 framesPerSecond);

    // The settings as made (0 or less where none was made).
    qint32 averageBitRate() const;
    qint64 dataRateLimitBytes() const;
    qint64 maxKeyFrameInterval() const;
    qint64 expectedFrameRate() const;

    // Opens the encoder with the settings made so far. Encoding prepares on its own when needed.
    OptionalError prepareToEncode();

    // Encodes one image, a key frame when forceKeyFrame is set. The output (or a drop) is
    // delivered later on the delivery queue.
    OptionalError encode(const PixelBuffer& image, qint64 presentationTimeMs, qint64 durationMs, bool forceKeyFrame);

    // Delivers what is still pending and closes the session; later encodes fail.
    void finish();

    // Where encode() spent its time, summed over the images it converted since the session was
    // made: the conversion and x264's encode, in wall-clock microseconds. For measuring.
    struct StageTimes {
        quint64 images = 0;
        quint64 convertUs = 0;
        quint64 encodeUs = 0;
    };
    StageTimes stageTimes() const;

    // The parameter sets of the prepared session (empty before).
    std::shared_ptr<const H264FormatDescription> formatDescription() const;

    // BGRA of any size to I420 planes of dstWidth x dstHeight (scaling when the sizes differ).
    // The destination planes have strides dstWidth and (dstWidth + 1) / 2.
    static bool convertToI420(const PixelBuffer& image, int dstWidth, int dstHeight, uint8_t* y, uint8_t* u, uint8_t* v,
                              std::vector<uint8_t>* scratch);
    // Redoes only the changed rectangles of a BGRA image in I420 planes of the image's own size
    // (strides width and (width + 1) / 2) that hold the previous image; edges widen to even
    // pixels, as a chroma sample covers two by two.
    static bool convertChangesToI420(const PixelBuffer& image, const std::vector<QRect>& changed, uint8_t* y, uint8_t* u,
                                     uint8_t* v);

    // The x264 preset and thread count every session uses (see EncoderSession.cpp).
    static const char* presetName();
    static int threadCount();

private:
    class SecondHalf;

    EncoderSession(qint64 width, qint64 height);
    OptionalError prepareLocked();
    // The image into the planes, the lower half on a second thread when it is of the planes' size.
    bool convertLocked(const PixelBuffer& image, bool changesOnly, uint8_t* y, uint8_t* u, uint8_t* v);
    void deliver(std::function<void(EncoderSessionDelegate*, EncoderSession*)> call);

    struct Settings;
    // Changes the settings under the lock, while the session has not begun encoding; a value
    // that is not valid is refused with whyNot.
    OptionalError changeSettings(bool valid, const char* whyNot, const std::function<void(Settings&)>& change);

    struct Settings {
        bool realTime = false;
        bool allowFrameReordering = true;
        qint64 maxKeyFrameInterval = 0;
        qint32 averageBitRate = 0;
        qint64 dataRateBytes = 0;
        double dataRateSeconds = 0;
        qint64 maxFrameDelayCount = -1;
        qint64 expectedFrameRate = 30;
    };

    const qint64 width_;
    const qint64 height_;
    mutable std::mutex delegateMutex_;
    std::weak_ptr<EncoderSessionDelegate> delegate_;
    DeliveryQueue queue_;

    mutable std::mutex mutex_;  // held for the whole of an encode
    Settings settings_;
    struct X264State;
    std::unique_ptr<X264State> x264_;
    std::shared_ptr<const H264FormatDescription> format_;
    bool invalidated_ = false;
    qint64 lastPts_ = -1;
    std::vector<uint8_t> planes_;
    // The image the planes hold (series 0: none known).
    quint64 convertedSeries_ = 0;
    quint64 convertedSequence_ = 0;
    std::vector<uint8_t> scratch_;
    std::unique_ptr<SecondHalf> secondHalf_;
    std::atomic<quint64> timedImages_{0}, convertUs_{0}, encodeUs_{0};
};
