/*
 * Holds what the capture sources share: it fits the captured size to a limit, creates and
 * configures the H.264 session, feeds it images and sends its output as framed packets. Images
 * come in through onImage and encodeImage; encoded samples come back through
 * encoderSessionDidEncodeSample and leave through sendBytes. Size, rate and key-frame flags are
 * atomics, and the session pointer has its own mutex, because capture, encoder and main-thread
 * code all touch them. A change of size or rate is stored first, then the capture is stopped and
 * started again after a delay, so that initEncoder picks up the new values.
 */
#include "cast/ScreenEncoder.h"

#include "platform/SerialQueue.h"

#include "cast/CastMoreListManager.h"
#include "cast/H264Packet.h"
#include "cast/MediaPacketHeader.h"
#include "cast/VideoSockListManager.h"
#include "core/DataManage.h"
#include "core/QuorviGlobal.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include <algorithm>
#include <limits>

namespace {

// First outputs of the screen-input source are logged, process-wide.
std::atomic<int> g_armOutputCount{0};

}  // namespace

// Null managers fall back to the shared instances. Whether frames must be scrambled is taken from
// the device connected at this moment; without one the flag keeps its default.
ScreenEncoder::ScreenEncoder(ScreenSourceKind kind, VideoSockListManager* videoSockListManager,
                             CastMoreListManager* castMoreListManager)
    : kind_(kind),
      videoSockListManager_(videoSockListManager ? videoSockListManager : &VideoSockListManager::getInstance()),
      castMoreListManager_(castMoreListManager ? castMoreListManager : &CastMoreListManager::getInstance()),
      wantsImageGate_(std::make_shared<WantsImageGate>()),
      timerContext_(std::make_unique<QObject>()) {
    wantsImageGate_->encoder = this;
    if (const DevicePtr current = DataManage::sharedDataManage().curConnectDevice) {
        dravekSafetyVer = current->dravekSafetyVer;
    }
}

ScreenEncoder::~ScreenEncoder() {
    {
        // A question being answered on the capture thread ends first; none reaches this object after.
        std::lock_guard lock(wantsImageGate_->mutex);
        wantsImageGate_->encoder = nullptr;
    }
    // The registered handlers capture this object as a raw pointer, so they have to be gone before
    // its members are.
    NotificationCenter::defaultCenter().removeObserver(this);
    if (auto session = encoder()) session->setDelegate({});
}

// --- fitting rule ----------------------------------------------------------------------------

void ScreenEncoder::scaleDownWidth(qint64* width, qint64* height, qint64 maxWidth, qint64 maxHeight) {
    // The areas are compared, not the sides: 2000x1000 against 1920x1080 is 2,000,000 pixels
    // against 2,073,600 and stays as it is, although it is wider. Above the limit both sides are
    // divided by the larger of the two ratios, which keeps the shape: 3840x2160 has scale 2 and
    // becomes 1920x1080.
    const qint64 w = *width, h = *height;
    if (w <= 0 || h <= 0 || maxWidth <= 0 || maxHeight <= 0) return;
    // Pixel counts in 64 bits: sizes up to the clamp bounds cannot overflow.
    if (w * h <= maxWidth * maxHeight) return;
    float boundW = float(maxWidth), boundH = float(maxHeight);
    // A portrait capture gets the limits turned with it: 2160x3840 is measured against 1080x1920
    // and becomes exactly that, instead of being squeezed to a height of 1080.
    if (w <= h) std::swap(boundW, boundH);
    const float scale = std::max(float(w) / boundW, float(h) / boundH);
    *width = qint64(float(w) / scale);
    *height = qint64(float(h) / scale);
}

qint64 ScreenEncoder::roundUpToMultiple(qint64 value, qint64 multiple) {
    if (multiple <= 1) return value;
    // Integer division drops the remainder after the value was raised: for a multiple of 2, 1079
    // gives 1080 / 2 * 2 = 1080, while 1080 gives 1081 / 2 * 2 = 1080 and is unchanged.
    return (value + multiple - 1) / multiple * multiple;
}

// Rounding comes after scaling, so a side can end up to multiple - 1 above its scaled value. An
// empty capture size passes through as 0x0, because scaling returns early and rounding keeps zero;
// callers that need a real size must raise it themselves.
QSize ScreenEncoder::fittedSize(QSize capture, qint64 maxWidth, qint64 maxHeight, qint64 multiple) {
    qint64 w = std::clamp<qint64>(capture.width(), 0, kMaxRequestedSide);
    qint64 h = std::clamp<qint64>(capture.height(), 0, kMaxRequestedSide);
    scaleDownWidth(&w, &h, maxWidth, maxHeight);
    w = roundUpToMultiple(w, multiple);
    h = roundUpToMultiple(h, multiple);
    return QSize(int(w), int(h));
}

// --- the encoder ----------------------------------------------------------------------------

std::shared_ptr<EncoderSession> ScreenEncoder::encoder() const {
    // The caller gets its own reference, so a session in use stays alive while another thread
    // replaces or removes it.
    std::lock_guard lock(encoderMutex_);
    return encoder_;
}

void ScreenEncoder::setEncoder(std::shared_ptr<EncoderSession> session) {
    std::lock_guard lock(encoderMutex_);
    encoder_ = std::move(session);
}

// The session is taken out under the lock but finished outside it, since the output callback takes
// the same mutex through encoder(). A second call finds nothing to finish.
void ScreenEncoder::finishEncoder() {
    std::shared_ptr<EncoderSession> session;
    {
        std::lock_guard lock(encoderMutex_);
        session.swap(encoder_);
    }
    if (session) session->finish();
}

qint32 ScreenEncoder::averageBitRateSetting() const {
    // Zero or less means that no rate was asked for. Intel then depends on the height: 1080 still
    // takes kIntelBitRateUpTo1080, while 1440 takes kDefaultBitRate. A request too large for 32
    // bits is cut to the maximum instead of wrapping.
    const qint64 asked = bitrate.load();
    if (asked >= 1) return qint32(std::min<qint64>(asked, std::numeric_limits<qint32>::max()));
    if (kind_ == ScreenSourceKind::Intel) {
        return screenHeight.load() > 1080 ? kDefaultBitRate : kIntelBitRateUpTo1080;
    }
    return kDefaultBitRate;
}

qint64 ScreenEncoder::dataRateLimitSetting() const {
    // Switches at the same height as the average rate above, but does not look at an asked bit
    // rate: such a request leaves this limit alone.
    if (kind_ == ScreenSourceKind::Intel && screenHeight.load() > 1080) return kIntelDataRateLimitBytesAbove1080;
    return kDataRateLimitBytes;
}

void ScreenEncoder::configure(EncoderSession& session) {
    // x264 turns the average bit rate into bits per frame by the capture rate, so it must be told
    // the rate.
    session.setExpectedFrameRate(std::max<qint64>(fps.load(), 1));
    // A setting that fails never stops the setup. Only the Arm source reports it; the other
    // sources carry on silently.
    const bool report = kind_ == ScreenSourceKind::Arm;
    auto check = [&](const OptionalError& e, const char* what) {
        if (!report || !e) return;
        // One line per failing setting; the others still apply.
        QVLogError("ARMVideoStream: Set {} failed: {}", what, describe(e));
    };
    check(session.setRealTime(true), "realtime");
    check(session.setAllowFrameReordering(false), "allowFrameReordering");
    if (kind_ == ScreenSourceKind::Intel) {
        // This source sets the rates first.
        session.setAverageBitRate(averageBitRateSetting());
        session.setDataRateLimits(dataRateLimitSetting(), 1.0);
        session.setMaxKeyFrameInterval(kMaxKeyFrameInterval);
        session.setMaxFrameDelayCount(kMaxFrameDelayCount);
        return;
    }
    check(session.setMaxKeyFrameInterval(kMaxKeyFrameInterval), "maxKeyframeInterval");
    check(session.setAverageBitRate(averageBitRateSetting()), "averageBitrate");
    check(session.setDataRateLimits(dataRateLimitSetting(), 1.0), "dataRateLimits");
    check(session.setMaxFrameDelayCount(kMaxFrameDelayCount), "maxframeDelayCount");
}

void ScreenEncoder::initEncoder() {
    const qint64 w = screenWidth.load(), h = screenHeight.load();
    OptionalError error;
    auto session = EncoderSession::create(w, h, kEncoderCodecH264, &error);
    // Also stores a null result, which takes the old session out of use: encodeImage then refuses
    // images and keeps them owed. The session is published before it is configured, so a stream
    // must not be delivering images yet; SCKVideoStream opens its stream only after this method
    // returns.
    setEncoder(session);
    if (!session) {
        switch (kind_) {
        case ScreenSourceKind::Sck:
            QVLogError("SCKVideoStream: Encoder init failed: {}", describe(error));
            break;
        case ScreenSourceKind::Arm:
            QVLogError("ARMVideoStream: Encoder init failed: {}", describe(error));
            break;
        case ScreenSourceKind::Intel:
            break;
        }
        return;
    }
    if (kind_ == ScreenSourceKind::Arm) QVLogInfo("ARMVideoStream: Encoder created successfully with size: {}x{}", w, h);
    // weak_from_this is empty until a shared pointer owns this object, so this method must not be
    // called from a constructor: the session would have no delegate to deliver to.
    session->setDelegate(std::weak_ptr<EncoderSessionDelegate>(weak_from_this()));
    configure(*session);
    const OptionalError prepared = session->prepareToEncode();
    if (prepared && kind_ != ScreenSourceKind::Intel) {
        QVLogError("{}: Encoder prepare failed: {}", kind_ == ScreenSourceKind::Sck ? "SCKVideoStream" : "ARMVideoStream",
                   describe(prepared));
    }
    if (kind_ == ScreenSourceKind::Sck) QVLogInfo("SCKVideoStream: Encoder created successfully with size: {}x{}", w, h);

    if (dravekSafetyVer) {
        QString why;
        // Read again for each new encoder, so a pair changed in the preferences takes effect with
        // the next restart.
        scramble_ = SafetyFrameScramble::fromDefaults(UserDefaults::standard(), &why);
        scrambleMissingLogged_ = false;
        if (!scramble_) {
            QVLogError("The receiver asks for scrambled frames but no frame-scramble pair is configured ({}): "
                       "no video is sent to it",
                       why);
            scrambleMissingLogged_ = true;
        }
    }
}

// --- image intake ---------------------------------------------------------------------------

bool ScreenEncoder::encodeImage(const PixelBuffer& image) {
    if (!image.isValid()) return false;
    // Cleared first: a request arriving during this encode owes the next image.
    imageOwed_.store(false);
    // An image not taken is owed again, else a still screen would leave it out for seconds.
    auto refuse = [this] {
        imageOwed_.store(true);
        return false;
    };
    // Back-pressure: the main receiver's socket has a write waiting behind the one in progress.
    if (videoSockListManager_->getMainVideoSockQueueCount() != 0) return refuse();
    if (pauseCast.load()) return refuse();

    const qint64 now = Clock::current().monotonicMs();
    // Taken and cleared only after the back-pressure and pause checks, so an image refused there
    // does not use up a pending key-frame request.
    bool force = recoverWithKeyFrame_.exchange(false);
    // The Arm source forces a key frame only for recovery. The others also do so for the first
    // frame, for a request and when the interval has run out: with an interval of 5000 ms and the
    // last forced frame at 10000, an image at 15000 is forced.
    if (kind_ != ScreenSourceKind::Arm) {
        const qint64 interval = idr_interval.load();
        if (firstFrame.load() || idr_req.load() != 0 ||
            (interval > 0 && quint64(now) - idr_time.load() >= quint64(interval))) {
            force = true;
        }
    }
    if (force) {
        // Makes the output callback send the parameter sets ahead of this key frame. The flag
        // falls only when an output has been sent, so for Sck and Intel a forced image that failed
        // to encode is forced again on the next attempt.
        firstFrame.store(true);
        idr_time.store(quint64(now));
        if (kind_ == ScreenSourceKind::Sck) QVConsole("SCK req idr");
        if (kind_ == ScreenSourceKind::Intel) QVConsole("req  idr \n");
    }

    auto session = encoder();
    if (!session) return refuse();
    // The frame duration is in whole milliseconds: 20 frames a second give 50, 30 give 33. The
    // lower bound of 1 prevents a division by zero.
    const qint64 rate = std::max<qint64>(fps.load(), 1);
    if (OptionalError e = session->encode(image, now, 1000 / rate, force)) {
        QVLogDebug("encode failed: {}", describe(e));
        return refuse();
    }
    return true;
}

// Decides whether a still screen's last image should be encoded again. The interval test mirrors
// the one in encodeImage, so that periodic key frames go on while nothing on the screen changes;
// if one of the two is altered, the other has to follow.
bool ScreenEncoder::wantsImage() const {
    if (imageOwed_.load() || recoverWithKeyFrame_.load()) return true;
    if (kind_ == ScreenSourceKind::Arm) return false;
    const qint64 interval = idr_interval.load();
    return interval > 0 && quint64(Clock::current().monotonicMs()) - idr_time.load() >= quint64(interval);
}

// --- encoder output -------------------------------------------------------------------------

void ScreenEncoder::encoderSessionDidEncodeSample(EncoderSession* session, const EncodedSample& sample) {
    // An output of a session that a restart has already replaced: the new session's first
    // output must be the one behind the parameter sets.
    if (auto current = encoder(); current && current.get() != session) return;

    // Output is dropped rather than sent unscrambled. firstFrame is left as it is, and the log
    // flag limits the message to one for each encoder set up.
    if (dravekSafetyVer && !scramble_) {
        if (!scrambleMissingLogged_) {
            QVLogError("The receiver asks for scrambled frames but no frame-scramble pair is configured: "
                       "no video is sent to it");
            scrambleMissingLogged_ = true;
        }
        return;
    }

    if (kind_ == ScreenSourceKind::Arm) {
        const int n = ++g_armOutputCount;
        if (n <= 5) QVLogInfo("ARMVideoStream: --here enter video session encorder video (count: {})", n);
    }

    // The parameter sets go out as a packet of their own before the frame, since a decoder needs
    // them to read it. They are not scrambled, not even for a receiver that asks for scrambled
    // frames.
    if (firstFrame.load()) {
        H264Packet parameterSets;
        parameterSets.packetizeSPS_PPS(sample);
        switch (kind_) {
        case ScreenSourceKind::Sck:
            QVLogInfo("SCK send first buffer");
            break;
        case ScreenSourceKind::Arm:
            QVLogInfo("ARM send first buffer Stream");
            break;
        case ScreenSourceKind::Intel:
            QVLogInfo("intel send first buffer");
            break;
        }
        sendBytes(MediaPacketHeader::kParameterSets, parameterSets.data);
        firstFrame.store(false);
    }

    const H264Packet frame(sample);
    if (kind_ == ScreenSourceKind::Intel) QVLogVerbose("intel send buffer");
    // The early return above ensures that scramble_ holds a pair here.
    if (dravekSafetyVer) {
        sendBytes(MediaPacketHeader::kScrambledScreenFrame, scramble_->scrambledCopy(frame.data));
    } else {
        sendBytes(MediaPacketHeader::kScreenFrame, frame.data);
    }
}

void ScreenEncoder::encoderSessionDidDropSample(EncoderSession*, const EncodedSample&) {}

void ScreenEncoder::sendBytes(qint64 type, const QByteArray& payload) {
    if (payload.size() > MediaPacketHeader::kMaxPayloadLength) {
        // Receivers refuse such a packet; dropping it breaks the picture until the next key frame.
        QVLogError("A payload of {} bytes exceeds what receivers take: dropped, key frame requested", payload.size());
        // Both flags are needed: the first forces the key frame, the second has an image asked for
        // even if the screen stays still.
        recoverWithKeyFrame_.store(true);
        imageOwed_.store(true);
        return;
    }
    const qint64 now = Clock::current().monotonicMs();
    const QByteArray packet = MediaPacketHeader::frame(type, payload, now);
    // Arm packets all carry tag 0; the other sources number theirs upwards, parameter sets
    // included.
    const qint64 tag = kind_ == ScreenSourceKind::Arm ? 0 : ++currentSockTag;
    sendPacketToDelegate(packet, tag);

    sendbytes += MediaPacketHeader::kSize + payload.size();
    // Counts packets in windows of about a second. With a window opened at 5000, a packet at 5999
    // still belongs to it, while one at 6000 opens the next and is its first, so frameCnt becomes
    // 1.
    if (now - lastframeTime > 999) {
        lastframeTime = now;
        frameCnt = 0;
    }
    ++frameCnt;
}

// While paused, encodeImage refuses images and marks them owed, so after a resume even a still
// screen soon delivers one.
void ScreenEncoder::setPauseResumeMark(bool pause) { pauseCast.store(pause); }

// --- encoder change -------------------------------------------------------------------------

void ScreenEncoder::observeEncoderChange(const QString& name) {
    // The observer goes with this object (destructor).
    NotificationCenter::defaultCenter().addObserver(this, name,
                                                    [this](const Notification& n) { changeEncoderAttributeRelated(n); });
}

// Applies a receiver's request, in which each key may be missing. The key-frame values take effect
// at once without a restart; size, rate and bit rate count only when width, height and fps are all
// present.
void ScreenEncoder::changeEncoderAttributeRelated(const Notification& notification) {
    // A cast to several receivers keeps its encoder.
    if (!castMoreListManager_->getCastMoreIpList().isEmpty()) return;

    // A hash is copied into a map so that one set of lookups serves both forms. An object that
    // converts to neither gives an empty map, and nothing happens.
    const QVariantMap dict = notification.object.typeId() == QMetaType::QVariantHash
                                 ? [&] {
                                       QVariantMap m;
                                       const QVariantHash h = notification.object.toHash();
                                       for (auto it = h.begin(); it != h.end(); ++it) m.insert(it.key(), it.value());
                                       return m;
                                   }()
                                 : notification.object.toMap();
    if (dict.contains("encoder_req_idr")) {
        idr_req.store(dict.value("encoder_req_idr").toLongLong());
        // A still screen gives no image of its own: the key frame is encoded from the last one.
        if (idr_req.load() != 0) imageOwed_.store(true);
    }
    if (dict.contains("encoder_i_interval")) idr_interval.store(dict.value("encoder_i_interval").toLongLong());
    if (!dict.contains("encoder_width") || !dict.contains("encoder_height") || !dict.contains("encoder_fps")) return;

    // A receiver's request is brought within sane bounds before it sizes anything.
    const qint64 askedWidth = std::clamp<qint64>(dict.value("encoder_width").toLongLong(), 1, kMaxRequestedSide);
    const qint64 askedHeight = std::clamp<qint64>(dict.value("encoder_height").toLongLong(), 1, kMaxRequestedSide);
    const qint64 askedFps =
        std::clamp<qint64>(dict.value("encoder_fps").toLongLong(), kMinRequestedFps, kMaxRequestedFps);
    // A missing bit rate becomes 0, which averageBitRateSetting reads as a wish for the default.
    const qint64 askedBitrate =
        dict.contains("encoder_bitrate")
            ? std::clamp<qint64>(dict.value("encoder_bitrate").toLongLong(), 0, std::numeric_limits<qint32>::max())
            : 0;

    QSize size = fittedSize(captureSizeInPixels(), askedWidth, askedHeight, 2);
    // An empty capture size would give 0x0 here, so each side is held at 2, the smallest even
    // size.
    const qint64 width = std::max(2, size.width());
    const qint64 height = std::max(2, size.height());
    // The fitted size is compared, not the asked one, so a different request that ends at the same
    // size and rates does not interrupt the cast.
    if (width == screenWidth.load() && height == screenHeight.load() && askedFps == fps.load() &&
        askedBitrate == bitrate.load()) {
        return;
    }
    screenWidth.store(width);
    screenHeight.store(height);
    fps.store(askedFps);
    bitrate.store(askedBitrate);
    switch (kind_) {
    case ScreenSourceKind::Sck:
        QVLogInfo("SCK changeEncoderAttributeRelated:{} x {},{}", width, height, askedFps);
        break;
    case ScreenSourceKind::Intel:
        QVLogInfo("enter changeEncoderAttributeRelated:{} x {},{}", width, height, askedFps);
        break;
    case ScreenSourceKind::Arm:
        QVLogInfo("enter changeEncoderAttributeRelatedForM1:{} x {},{}", width, height, askedFps);
        break;
    }
    stopScreenCapture(false);
    // The restart is dropped when this object goes first (the timer's context goes with it).
    Clock::current().singleShot(kRestartDelayMs, timerContext_.get(), [this] { startScreenCapture(); });
}

// The configuration holds plain pointers to the display and the queue. Both stay owned by others
// and must last as long as the configuration is used.
CaptureStreamConfiguration ScreenEncoder::captureConfiguration(const CaptureDisplay* display, SerialQueue* queue) const {
    CaptureStreamConfiguration config;
    config.display = display;
    config.width = int(screenWidth.load());
    config.height = int(screenHeight.load());
    config.fps = std::max<qint64>(1, fps.load());
    config.showsCursor = true;
    config.queue = queue;
    config.stillRepeatMs = kStillScreenRepeatMs;
    // Asked on the capture queue on every still tick, through the gate: wantsImage() reads only
    // this class's own members, and this class's destructor closes the gate before they go.
    config.wantsImage = [gate = wantsImageGate_] {
        std::lock_guard lock(gate->mutex);
        return gate->encoder && gate->encoder->wantsImage();
    };
    return config;
}

const char* ScreenEncoder::sourceName() const {
    switch (kind_) {
    case ScreenSourceKind::Sck:
        return "SCKVideoStream";
    case ScreenSourceKind::Arm:
        return "ARMVideoStream";
    case ScreenSourceKind::Intel:
        return "INTELVideoStream";
    }
    return "capture source";
}

std::optional<CaptureDisplay> ScreenEncoder::chooseCaptureDisplay(ScreenCapture& capture, bool extendedDisplay,
                                                                  OptionalError* error) {
    OptionalError listError;
    const std::vector<CaptureDisplay> all = capture.displays(&listError);
    if (listError) {
        *error = listError;
        return std::nullopt;
    }
    if (all.empty()) {
        *error = Error{kScreenCaptureErrorDomain, ScreenCaptureNoDisplayError, QStringLiteral("No displays available")};
        return std::nullopt;
    }
    // The list is known not to be empty here. A copy is returned because the list ends with this
    // method. A missing extended display is an error and never replaced by the main one, which
    // would show the receiver a different screen.
    if (!extendedDisplay) return *ScreenCapture::mainDisplay(all);
    // The virtual display manager keeps the id in QuorviGlobal, where remote input finds it.
    const quint32 wanted = quint32(QuorviGlobal::getVirtualDisplayID());
    if (const CaptureDisplay* d = ScreenCapture::findDisplay(all, wanted)) return *d;
    *error = Error{kScreenCaptureErrorDomain, ScreenCaptureNoDisplayError,
                   QStringLiteral("extended display %1 not found, it is not captured").arg(wanted)};
    return std::nullopt;
}

// Returns a started stream or null. On failure it also finishes the encoder, which the caller has
// set up beforehand, so that a failed start leaves no session behind.
std::unique_ptr<CaptureStream> ScreenEncoder::openCaptureStream(SerialQueue* queue, bool changesOnly,
                                                                CaptureStream::FrameHandler onFrame,
                                                                CaptureStream::StoppedHandler onStopped) {
    ScreenCapture& capture = *capture_;
    OptionalError error;
    std::unique_ptr<CaptureStream> stream;
    if (const std::optional<CaptureDisplay> display = chooseCaptureDisplay(capture, isCastSourceExtendDisplay_, &error)) {
        QVLogInfo("{}: Using display ID={}, size={}x{}", sourceName(), display->displayId, display->frame.width(),
                  display->frame.height());
        CaptureStreamConfiguration config = captureConfiguration(&*display, queue);
        config.changesOnly = changesOnly;
        stream = capture.createStream(config, std::move(onFrame), std::move(onStopped), &error);
        if (stream) {
            error = stream->start();
            // A stream that was created but did not start is dropped, so it takes the same failure
            // path as one that was never created.
            if (error) stream.reset();
        } else if (!error) {
            error = Error{kScreenCaptureErrorDomain, ScreenCaptureFailedError, QStringLiteral("no capture stream")};
        }
    }
    if (!stream) {
        if (kind_ == ScreenSourceKind::Intel) {
            QVLogError("ERROR - startScreenCapture error {}", error ? error->code : 0);
        } else {
            QVLogError("{}: screen capture did not start: {}", sourceName(), describe(error));
        }
        finishEncoder();
        return nullptr;
    }
    QVLogInfo("{}: Screen capture started successfully", sourceName());
    return stream;
}

// Gives a rectangle moved to the origin, so only its size carries information. Unlike
// chooseCaptureDisplay, it answers a missing or empty virtual display with the default size
// instead of an error.
QRect ScreenEncoder::screenRectOf(ScreenCapture& capture, bool extendedDisplay) {
    if (extendedDisplay) {
        OptionalError error;
        const std::vector<CaptureDisplay> all = capture.displays(&error);
        const CaptureDisplay* d = ScreenCapture::findDisplay(all, quint32(QuorviGlobal::getVirtualDisplayID()));
        if (d && d->frame.width() > 0 && d->frame.height() > 0) return QRect(QPoint(0, 0), d->frame.size());
        return QRect(0, 0, kDefaultVirtualWidth, kDefaultVirtualHeight);
    }
    // X11 has no backing scale: points are pixels.
    return QRect(QPoint(0, 0), capture.mainDisplayFrame().size());
}

void ScreenEncoder::captureFrom(std::shared_ptr<ScreenCapture> capture, bool isVirtual, bool plainInit) {
    capture_ = capture ? std::move(capture) : ScreenCapture::system();
    // The shareable-content source is made only on systems past the extended-display bar.
    isCastSourceExtendDisplay_ =
        !plainInit && isVirtual &&
        (kind_ == ScreenSourceKind::Sck || CaptureSystemVersion::current().hasExtendedDisplayCapture());
}

void ScreenEncoder::takeCaptureSize(qint64 multiple) {
    const QSize size = fittedSize(captureRect().size(), kDefaultMaxWidth, kDefaultMaxHeight, multiple);
    screenWidth.store(size.width());
    screenHeight.store(size.height());
    // Zero leaves the bit rate to averageBitRateSetting until a receiver asks for one.
    bitrate.store(0);
    fps.store(20);
}

void ScreenEncoder::followVirtualDisplaySize(qint64 multiple) {
    virtualSizeMultiple_ = multiple;
    NotificationCenter::defaultCenter().addObserver(this, QString::fromLatin1(kVirtualDisplayResolutionChanged),
                                                    [this](const Notification&) { onVirtualDisplayResolutionChanged(); });
}

void ScreenEncoder::onVirtualDisplayResolutionChanged() {
    if (isCastSourceExtendDisplay_) restartAtCaptureSize(captureRect().size(), virtualSizeMultiple_);
}

// Reuses the queue unless a fresh one is asked for. Replacing it destroys the old queue, so no
// stream may still be using that one.
SerialQueue* ScreenEncoder::openCaptureQueue(const QString& label, bool fresh) {
    if (fresh || !captureQueue_) captureQueue_ = std::make_unique<SerialQueue>(label);
    return captureQueue_.get();
}

// Tears down in a fixed order: observers first, so that no notification can begin a restart, then
// the stream, and last the queue its callbacks run on.
void ScreenEncoder::endCapture(std::unique_ptr<CaptureStream> stream) {
    NotificationCenter::defaultCenter().removeObserver(this);
    if (stream) stream->stop();
    stream.reset();
    captureQueue_.reset();
}

OptionalError ScreenEncoder::stopCapture(std::unique_ptr<CaptureStream>& stream, bool isDestroy, bool keepStopped) {
    OptionalError error;
    if (stream) {
        // The session is taken out before the stop, so an image still arriving is refused, and
        // finished after it. Samples that come out of finish() are still sent, because the output
        // callback turns a sample away only when another session is current.
        std::shared_ptr<EncoderSession> session = encoder();
        setEncoder(nullptr);
        if (stream->isRunning()) error = stream->stop();
        if (session) session->finish();
    }
    // With keepStopped the stopped stream stays with the caller, unless isDestroy is set; it must
    // then go, since the queue is dropped next.
    if (!keepStopped || isDestroy) stream.reset();
    if (isDestroy) captureQueue_.reset();
    return error;
}

CaptureStream::FrameHandler ScreenEncoder::queuedImageHandler() {
    // The stream keeps this handler, so a strong reference here would keep the encoder alive
    // through its own stream. The one taken for each image is passed on to the main thread: if it
    // is the last, the destructor runs there and not on the capture queue, which it would have to
    // take down from within.
    std::weak_ptr<ScreenEncoder> weak = weak_from_this();
    return [weak](const PixelBuffer& image) {
        auto self = weak.lock();
        if (!self) return;
        self->onImage(image);
        dispatchMain([self = std::move(self)] {});
    };
}

void ScreenEncoder::onImage(const PixelBuffer& image) {
    // The result can be ignored, as encodeImage has already marked a refused image as owed.
    if (image.isValid()) encodeImage(image);
}

// Restarts only when the fitted size differs, and keeps the frame rate and bit rate a receiver has
// asked for.
void ScreenEncoder::restartAtCaptureSize(QSize captureSize, qint64 multiple) {
    const QSize size = fittedSize(captureSize, kDefaultMaxWidth, kDefaultMaxHeight, multiple);
    if (size.width() == screenWidth.load() && size.height() == screenHeight.load()) return;
    screenWidth.store(size.width());
    screenHeight.store(size.height());
    stopScreenCapture(false);
    Clock::current().singleShot(kRestartDelayMs, timerContext_.get(), [this] { startScreenCapture(); });
}

// Unlike restartAtCaptureSize, it neither compares sizes nor stops a running capture. It sets the
// frame rate back to 20, keeps the bit rate and returns the size the delayed start will use.
QSize ScreenEncoder::restartAfterScaleChange() {
    const QSize size = fittedSize(captureSizeInPixels(), kDefaultMaxWidth, kDefaultMaxHeight, 2);
    screenWidth.store(size.width());
    screenHeight.store(size.height());
    fps.store(20);
    Clock::current().singleShot(kRestartDelayMs, timerContext_.get(), [this] { startScreenCapture(); });
    return size;
}
