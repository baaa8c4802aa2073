// The three capture sources on the fake capture backend: their size rules, start and stop,
// the restarts, and the choice of source.

#include "CastTestSupport.h"
#include "cast/ARMVideoStream.h"
#include "cast/CastMoreListManager.h"
#include "cast/INTELVideoStream.h"
#include "cast/MediaPacketHeader.h"
#include "cast/SCKVideoStream.h"
#include "cast/VideoSockListManager.h"
#include "core/QuorviGlobal.h"
#include "peers/FakeVideoSink.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/fake/FakeCaptureSystemVersion.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeScreenCapture.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <thread>

using namespace casttest;

namespace {

using FakeVersion = FakeCaptureSystemVersion;

// The output number differs from the display ID, so a lookup with 77 can succeed only through
// outputIds.
constexpr quint32 kMainId = 301;
constexpr quint32 kVirtualId = 302;
constexpr quint32 kVirtualOutput = 77;

// Installs the clock and the system version before a source can be made, because sources depend on
// both from their construction on. Sources receive the bare addresses of socks and more, so a test
// declares its source after the fixture and the source is destroyed first.
struct Fixture {
    Fixture() {
        clock.install();
        capture = std::make_shared<FakeScreenCapture>();
        version.install();
    }
    // Replaces the whole display list, so it has to come before addVirtual; called afterwards it
    // would drop the virtual display.
    void setMain(int w, int h) { capture->displayList = {FakeScreenCapture::display(kMainId, w, h, true)}; }
    // Appends, which puts the virtual display at index 1 behind the main one. The resize test
    // relies on that index.
    void addVirtual(int w, int h) {
        CaptureDisplay d = FakeScreenCapture::display(kVirtualId, w, h, false);
        d.outputIds = {kVirtualOutput};
        d.frame.moveLeft(5000);
        capture->displayList.push_back(d);
    }

    template <class Source>
    std::shared_ptr<Source> make(bool isVirtual, bool plainInit = false) {
        return std::make_shared<Source>(isVirtual, plainInit, capture, &socks, &more);
    }
    // A source of a 320 x 240 main display, capturing, its packets going to recorder.
    template <class Source>
    std::shared_ptr<Source> started(PacketRecorder& recorder) {
        setMain(320, 240);
        auto source = make<Source>(false);
        // The delegate is attached before the start, so the parameter sets that open the stream
        // are recorded as well. The source is handed the recorder's bare address: the recorder
        // must outlive it or be detached with setDelegate(nullptr).
        source->setDelegate(&recorder);
        source->startScreenCapture();
        return source;
    }

    FakeClock clock;
    FakeVersion version;
    std::shared_ptr<FakeScreenCapture> capture;
    VideoSockListManager socks;
    CastMoreListManager more;
};

// The parse result is used unchecked, so the packet must hold a complete, valid header.
quint16 typeOf(const QByteArray& packet) {
    return MediaPacketHeader::parse(packet.constData(), packet.size())->streamType;
}

// Counts every packet that is not a parameter set. One parameter-set packet followed by three
// frames gives 3, while sent.size() is 4.
template <class Recorder>
int frameCount(const Recorder& r) {
    int n = 0;
    for (const auto& p : r.sent) n += typeOf(p.data) != MediaPacketHeader::kParameterSets;
    return n;
}

// How many of this process's threads bear the name (as the kernel keeps it: 15 bytes).
int threadsNamed(const QString& name) {
    // The name must be cut the same way before comparing: "com.quorvi.sck.capture" is listed as
    // "com.quorvi.sck.", and the full name would never match.
    const QByteArray kept = name.toUtf8().left(15);
    int n = 0;
    for (const QString& tid : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(tid));
        // A thread can end between the listing and the open; its file then fails to open and it is
        // simply not counted. The trim removes the newline the kernel puts after the name.
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == kept) ++n;
    }
    return n;
}

enum class Kind { Sck, Arm, Intel };
const char* nameOf(Kind k) { return k == Kind::Sck ? "SCK" : k == Kind::Arm ? "ARM" : "INTEL"; }

// Reads the size straight after construction, without a start, so it shows what the constructor
// worked out. The displays and the virtual display ID must therefore be set before the call.
QSize sizeMadeBy(Fixture& f, Kind kind, bool isVirtual) {
    switch (kind) {
    case Kind::Sck: {
        auto s = f.make<SCKVideoStream>(isVirtual);
        return QSize(int(s->screenWidth.load()), int(s->screenHeight.load()));
    }
    case Kind::Arm: {
        auto s = f.make<ARMVideoStream>(isVirtual);
        return QSize(int(s->screenWidth.load()), int(s->screenHeight.load()));
    }
    case Kind::Intel: {
        auto s = f.make<INTELVideoStream>(isVirtual);
        return QSize(int(s->screenWidth.load()), int(s->screenHeight.load()));
    }
    }
    return {};
}

}  // namespace

TEST(CaptureSource, SizeRulesOfTheThreeSources) {
    struct Case {
        Kind kind;
        QSize mainDisplay;
        bool isVirtual;
        QSize virtualDisplay;  // empty: the virtual display is not there
        QSize expected;
    };
    // Scaled to a height of 1080, 3024 x 1964 becomes 1662.86 wide: SCK and INTEL expect 1662, ARM
    // expects 1664, a multiple of 8. Likewise 1365 x 767 becomes 1366 x 768 in steps of 2 and 1368
    // x 768 in steps of 8. The fallback of 2560 x 1600 is scaled too: 2560 * 1080 / 1600 = 1728.
    const Case cases[] = {
        {Kind::Sck, {3024, 1964}, false, {}, {1662, 1080}},
        {Kind::Arm, {3024, 1964}, false, {}, {1664, 1080}},
        {Kind::Intel, {3024, 1964}, false, {}, {1662, 1080}},
        {Kind::Sck, {2560, 1440}, false, {}, {1920, 1080}},
        {Kind::Arm, {2560, 1440}, false, {}, {1920, 1080}},
        {Kind::Intel, {2560, 1440}, false, {}, {1920, 1080}},
        // Portrait and small sizes keep their pixels; only the rounding differs.
        {Kind::Sck, {1080, 1920}, false, {}, {1080, 1920}},
        {Kind::Intel, {1080, 1920}, false, {}, {1080, 1920}},
        {Kind::Sck, {1365, 767}, false, {}, {1366, 768}},
        {Kind::Arm, {1365, 767}, false, {}, {1368, 768}},
        {Kind::Intel, {1365, 767}, false, {}, {1366, 768}},
        // The extended display: its own size, or 2560 x 1600 when it reports none.
        {Kind::Sck, {1920, 1080}, true, {1280, 720}, {1280, 720}},
        {Kind::Arm, {1920, 1080}, true, {1283, 721}, {1288, 728}},
        {Kind::Sck, {1920, 1080}, true, {}, {1728, 1080}},
        {Kind::Arm, {1920, 1080}, true, {}, {1728, 1080}},
        {Kind::Intel, {1920, 1080}, true, {}, {1728, 1080}},
    };
    for (const Case& c : cases) {
        // A new fixture for each row keeps the displays of one case out of the next.
        Fixture f;
        f.setMain(c.mainDisplay.width(), c.mainDisplay.height());
        // A QSize left as {} is -1 x -1, which isEmpty() reports as empty, so those rows list the
        // main display alone.
        if (!c.virtualDisplay.isEmpty()) f.addVirtual(c.virtualDisplay.width(), c.virtualDisplay.height());
        // Set in every row, even where no such display is listed: those rows cover an ID that
        // leads to no display. The ID is process-wide and outlives the fixture, so it must be in
        // place before the source is made.
        QuorviGlobal::setVirtualDisplayID(kVirtualId);
        EXPECT_EQ(sizeMadeBy(f, c.kind, c.isVirtual), c.expected)
            << nameOf(c.kind) << " " << c.mainDisplay.width() << "x" << c.mainDisplay.height() << " virtual "
            << c.isVirtual;
    }
}

TEST(CaptureSource, WithoutExtendedDisplaysTheScreenInputAndDisplayStreamSourcesShowTheMainDisplay) {
    Fixture f;
    f.version.extended = false;
    f.setMain(1280, 800);
    EXPECT_FALSE(f.make<ARMVideoStream>(true)->isCastSourceExtendDisplay());
    EXPECT_FALSE(f.make<INTELVideoStream>(true)->isCastSourceExtendDisplay());
    // SCK keeps the extended choice even when the system version offers no extended displays. With
    // plainInit the same isVirtual argument has no effect here.
    EXPECT_TRUE(f.make<SCKVideoStream>(true)->isCastSourceExtendDisplay());
    EXPECT_FALSE(f.make<SCKVideoStream>(true, /*plainInit=*/true)->isCastSourceExtendDisplay());
}

TEST(CaptureSource, ChoiceOfSourceBySystemAndCpu) {
    struct Case {
        bool shareable;
        QString brand;
        int expected;
    };
    // Shareable content outranks the brand: all three brands give 2. Without it only "Apple" gives
    // 1, and the other texts, the empty one included, give 0.
    const Case cases[] = {
        {true, "Apple", 2}, {true, "Intel", 2}, {true, "unknow", 2},
        {false, "Apple", 1}, {false, "Intel", 0}, {false, "unknow", 0}, {false, "", 0},
    };
    for (const Case& c : cases) {
        // Passed straight to the function and not installed, so current() below still answers for
        // the real system.
        FakeVersion v;
        v.shareable = c.shareable;
        EXPECT_EQ(captureVideoStreamTypeFor(v, c.brand), c.expected) << c.shareable << " " << c.brand.toStdString();
    }
    // A Linux machine: the shareable-content kind, no picker.
    EXPECT_EQ(captureVideoStreamTypeFor(CaptureSystemVersion::current(), "Intel"), 2);
    EXPECT_FALSE(CaptureSystemVersion::current().hasContentSharingPicker());
}

TEST(SCKVideoStream, StartsOnceCapturesEncodesAndStopsOnce) {
    Fixture f;
    f.setMain(640, 360);
    auto source = f.make<SCKVideoStream>(false);
    PacketRecorder recorder;
    source->setDelegate(&recorder);

    source->startScreenCapture();
    ASSERT_EQ(f.capture->streams.size(), 1);
    auto stream = f.capture->lastStream();
    EXPECT_TRUE(stream->running);
    EXPECT_EQ(stream->display.displayId, kMainId);
    EXPECT_EQ(stream->configuration.width, 640);
    EXPECT_EQ(stream->configuration.height, 360);
    EXPECT_EQ(stream->configuration.fps, 20);
    EXPECT_TRUE(stream->configuration.showsCursor);
    // SCK hands the stream a queue to deliver on, unlike the INTEL source, whose configuration
    // leaves it null.
    ASSERT_NE(stream->configuration.queue, nullptr);

    source->startScreenCapture();  // capturing: nothing
    EXPECT_EQ(f.capture->streams.size(), 1);

    for (int i = 0; i < 3; ++i) {
        // At 20 frames a second one frame lasts 1000 / 20 = 50 ms, so each image arrives when the
        // next one is due.
        f.clock.advance(50);
        f.capture->deliver(makeFrame(640, 360, i));
    }
    // Encoded packets reach the recorder some time after the delivery, so the test has to wait for
    // them before it looks at their order.
    ASSERT_TRUE(waitUntil([&] { return frameCount(recorder) >= 3; }, 10000));
    ASSERT_GE(recorder.sent.size(), 4);
    EXPECT_EQ(typeOf(recorder.sent[0].data), MediaPacketHeader::kParameterSets);
    EXPECT_EQ(typeOf(recorder.sent[1].data), MediaPacketHeader::kScreenFrame);
    // Running write tags.
    for (int i = 0; i < recorder.sent.size(); ++i) EXPECT_EQ(recorder.sent[i].tag, i + 1);
    // Decoding the recorded packets from the first one on shows that the parameter sets and frames
    // fit together, which counting packets alone would not.
    FakeVideoSink sink;
    for (const auto& p : recorder.sent) sink.feed(p.data);
    EXPECT_EQ(sink.frames.size(), 3);
    EXPECT_EQ(sink.decodeErrors, 0);

    // Paused: the stream keeps running and every image is dropped before the encoder.
    source->setPauseResumeMark(true);
    // All three frames have arrived by now, so no late packet can raise the count and hide whether
    // the paused image was dropped.
    const int before = recorder.sent.size();
    f.capture->deliver(makeFrame(640, 360, 9));
    QCoreApplication::processEvents();
    EXPECT_TRUE(stream->running);
    EXPECT_EQ(recorder.sent.size(), before);
    source->setPauseResumeMark(false);

    source->stopScreenCapture(true);
    EXPECT_FALSE(stream->running);
    EXPECT_FALSE(source->isCapturing());
    EXPECT_EQ(source->encoder(), nullptr);
    source->stopScreenCapture(true);  // idle: nothing
    // The count is taken at the stream: the second stop ended inside the source and never reached
    // it.
    EXPECT_EQ(stream->stops, 1);
}

// The sources that capture on a thread of their own let it go with the final stop of a cast (a
// cast's source is kept, stopped, until the next cast replaces it: its thread must not wait idle
// all that while) and have one again with the next cast's start; a restart within a cast keeps it.
TEST(CaptureSource, TheFinalStopEndsTheCaptureThreadARestartKeepsOne) {
    const struct {
        Kind kind;
        QString thread;
        bool reportsItsEnd;  // a stream that ends by itself is told to the delegate
    } cases[] = {{Kind::Sck, QStringLiteral("com.quorvi.sck.capture"), true},
                 {Kind::Arm, QStringLiteral("videoData"), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(nameOf(c.kind));
        Fixture f;
        // Sources of earlier tests have gone; the kernel may still list their threads for a moment.
        ASSERT_TRUE(waitUntil([&] { return threadsNamed(c.thread) == 0; }, 5000));
        PacketRecorder recorder;
        // Held through the common base so that one body can drive both kinds. The typed helper is
        // needed only to create the source.
        std::shared_ptr<VideoStreamSource> source;
        if (c.kind == Kind::Sck) source = f.started<SCKVideoStream>(recorder);
        if (c.kind == Kind::Arm) source = f.started<ARMVideoStream>(recorder);
        // Two rounds with the same source. The start for the second round is the last line of the
        // first, so each round begins with a running stream.
        for (int cast = 1; cast <= 2; ++cast) {
            SCOPED_TRACE(cast);
            ASSERT_EQ(f.capture->runningCount(), 1);
            // The thread names itself once it runs.
            EXPECT_TRUE(waitUntil([&] { return threadsNamed(c.thread) == 1; }, 5000)) << "no capture thread";
            // The recorder keeps the packets of earlier rounds, so a new frame shows only as a
            // rise above this count.
            const int frames = frameCount(recorder);
            f.clock.advance(50);
            f.capture->deliver(makeFrame(320, 240, cast));
            EXPECT_TRUE(waitUntil([&] { return frameCount(recorder) > frames; }, 10000)) << "no frame encoded";

            source->stopScreenCapture(false);
            // The argument false marks a stop within a cast. The thread is looked for at once,
            // before the new start could have made another one.
            EXPECT_EQ(threadsNamed(c.thread), 1);
            source->startScreenCapture();
            ASSERT_EQ(f.capture->runningCount(), 1);
            EXPECT_TRUE(waitUntil([&] { return threadsNamed(c.thread) == 1; }, 5000)) << "a restart left no single capture thread";

            source->stopScreenCapture(true);
            EXPECT_EQ(f.capture->runningCount(), 0);
            EXPECT_EQ(source->encoder(), nullptr);
            // The thread is waited for; the kernel may list it for a moment after.
            EXPECT_TRUE(waitUntil([&] { return threadsNamed(c.thread) == 0; }, 5000)) << "the capture thread outlived its cast";
            // Begins the next cast on the stopped source. After the second round this leaves a
            // capture running, which the stop below the loop ends.
            source->startScreenCapture();
        }
        source->stopScreenCapture(true);
        // A stream that ended by itself leaves the final stop only the thread to end.
        source->startScreenCapture();
        ASSERT_TRUE(waitUntil([&] { return threadsNamed(c.thread) == 1; }, 5000)) << "no capture thread";
        // The error must be this one for SCK: ScreenCaptureSourceGoneError would make it restart,
        // and the stream would not stay ended.
        f.capture->stopFromSystem(Error{kScreenCaptureErrorDomain, ScreenCaptureFailedError, "other"});
        ASSERT_EQ(f.capture->runningCount(), 0);
        if (c.reportsItsEnd) {
            // Waits until the source has dealt with the end, so that the final stop below really
            // finds the stream gone. An exact count of 1 also shows that none of the ordinary
            // stops before it were reported to the delegate.
            ASSERT_TRUE(waitUntil([&] { return recorder.stops == 1; }, 5000));
        }
        source->stopScreenCapture(true);
        EXPECT_TRUE(waitUntil([&] { return threadsNamed(c.thread) == 0; }, 5000)) << "the capture thread outlived its cast";
        source->setDelegate(nullptr);
    }
}

TEST(SCKVideoStream, AStillScreenIsAskedForAnImageOnlyWhenAKeyFrameOrARefusedImageIsOwed) {
    Fixture f;
    PacketRecorder recorder;
    auto source = f.started<SCKVideoStream>(recorder);
    auto stream = f.capture->lastStream();
    EXPECT_EQ(stream->configuration.stillRepeatMs, ScreenEncoder::kStillScreenRepeatMs);
    ASSERT_TRUE(stream->configuration.wantsImage);
    // Asks the callback the stream was given, just as the capture does on a tick without a change.
    // Asking does not deliver an image.
    auto wants = [&] { return stream->configuration.wantsImage(); };
    int index = 0;
    auto deliver = [&] {
        // The clock moves before each delivery, so images are 50 ms apart and the interval
        // arithmetic further down holds.
        f.clock.advance(50);
        f.capture->deliver(makeFrame(320, 240, index++));
    };

    deliver();
    EXPECT_FALSE(wants()) << "the first image was encoded: nothing is owed";
    ASSERT_TRUE(waitUntil([&] { return frameCount(recorder) == 1; }, 10000));

    // An image not taken (here: paused) is owed until one is.
    source->setPauseResumeMark(true);
    deliver();
    EXPECT_TRUE(wants());
    source->setPauseResumeMark(false);
    deliver();
    EXPECT_FALSE(wants());

    // A key-frame request on a still screen: the next image is wanted and encoded as a key frame.
    NotificationCenter::defaultCenter().post(kChangeEncoderAttributeRelated, QVariantMap{{"encoder_req_idr", 1}}, {});
    // True straight after the post, with no events processed in between: the request reaches the
    // encoder within the post call.
    EXPECT_TRUE(wants());
    deliver();
    EXPECT_FALSE(wants()) << "the request is answered by one image, not by every tick";
    // The three are the first image, the one after the pause and the answer to the key-frame
    // request. The image delivered while paused was never encoded.
    ASSERT_TRUE(waitUntil([&] { return frameCount(recorder) == 3; }, 10000));
    FakeVideoSink sink;
    for (const auto& p : recorder.sent) sink.feed(p.data);
    EXPECT_EQ(sink.decodeErrors, 0);
    ASSERT_EQ(sink.frames.size(), 3);
    EXPECT_TRUE(sink.frames.last().keyFrame);
    // The image after the pause was owed too, but an owed image alone does not become a key frame;
    // only the request makes one.
    EXPECT_FALSE(sink.frames[1].keyFrame);

    // A key frame due by the interval is wanted without a change.
    NotificationCenter::defaultCenter().post(kChangeEncoderAttributeRelated,
                                             QVariantMap{{"encoder_req_idr", 0}, {"encoder_i_interval", 1000}}, {});
    deliver();  // 50 ms after the last key frame
    EXPECT_FALSE(wants());
    // 50 + 949 = 999 ms since the key frame, one short of the interval of 1000. The single
    // millisecond after it makes the key frame due.
    f.clock.advance(1000 - 50 - 1);
    EXPECT_FALSE(wants());
    f.clock.advance(1);
    EXPECT_TRUE(wants());
    source->stopScreenCapture(true);
    // The owner lets go of the delegate before it goes (outputs may still be on their way).
    source->setDelegate(nullptr);
}

// Counts the blocks posted to the application object (what dispatchMain posts).
class PostedToApplication : public QObject {
public:
    // Installed on the application object itself, so it sees the events sent to it. Qt requires
    // the filter and the watched object to live in the same thread, so this has to be created on
    // the main thread.
    PostedToApplication() { QCoreApplication::instance()->installEventFilter(this); }
    ~PostedToApplication() override { QCoreApplication::instance()->removeEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Qt delivers a queued call as a MetaCall event; other events to the application are not
        // counted.
        if (watched == QCoreApplication::instance() && event->type() == QEvent::MetaCall) ++count;
        // Returning false passes the event on, so a counted block still runs.
        return false;
    }
};

TEST(SCKVideoStream, TheStillTicksQuestionWakesNoOtherThreadAndIsAnsweredNoOnceTheSourceIsGone) {
    Fixture f;
    PacketRecorder recorder;
    auto source = f.started<SCKVideoStream>(recorder);
    auto stream = f.capture->lastStream();
    ASSERT_TRUE(stream->configuration.wantsImage);
    // A copy of the callback, kept so that it can still be asked after the source has been
    // destroyed.
    const std::function<bool()> wants = stream->configuration.wantsImage;
    QCoreApplication::processEvents();

    source->setPauseResumeMark(true);
    f.capture->deliver(makeFrame(320, 240, 0));  // refused: an image is owed
    // Delivers whatever the refused image posted before the counter exists, so that the counter
    // sees only what the questions cause.
    QCoreApplication::processEvents();

    // Asked on a capture thread, as every still tick does.
    PostedToApplication posted;
    // A plain int is enough: only the capture thread writes it, and it is read after join().
    int answeredYes = 0;
    std::thread capture([&] {
        for (int i = 0; i < 30; ++i) answeredYes += wants() ? 1 : 0;
    });
    capture.join();
    // The filter sees a posted block only when it is delivered. Without this call the count would
    // be 0 even if every question had posted one.
    QCoreApplication::processEvents();
    EXPECT_EQ(answeredYes, 30);
    EXPECT_EQ(posted.count, 0) << "the main thread was woken by the question";
    source->setPauseResumeMark(false);

    // A capture that outlives its source gets no, and touches nothing of it.
    source->stopScreenCapture(true);
    source->setDelegate(nullptr);
    // Drops the test's reference, after which the source must be gone. A callback that owned the
    // source would keep it alive and could still answer yes.
    source.reset();
    QCoreApplication::processEvents();
    EXPECT_FALSE(wants());
}

TEST(SCKVideoStream, ALostDisplayRestartsOnceOtherStopsReportTheEnd) {
    Fixture f;
    PacketRecorder recorder;
    auto source = f.started<SCKVideoStream>(recorder);

    f.capture->stopFromSystem(Error{kScreenCaptureErrorDomain, ScreenCaptureSourceGoneError, "gone"});
    // Both conditions are needed: two streams show that a new one was made, and one running shows
    // that the old one did not stay alive beside it.
    ASSERT_TRUE(waitUntil([&] { return f.capture->runningCount() == 1 && f.capture->streams.size() == 2; }, 5000));
    EXPECT_EQ(recorder.stops, 0);
    EXPECT_TRUE(source->isCapturing());
    // The restart succeeded: a later loss is answered with a restart again.
    EXPECT_FALSE(source->hasRetriedAfterPickerChange());

    f.capture->stopFromSystem(Error{kScreenCaptureErrorDomain, ScreenCaptureFailedError, "other"});
    ASSERT_TRUE(waitUntil([&] { return recorder.stops == 1; }, 5000));
    EXPECT_FALSE(source->isCapturing());
    EXPECT_EQ(source->encoder(), nullptr);
    // Still two: an error other than the lost display creates no third stream.
    EXPECT_EQ(f.capture->streams.size(), 2);
}

TEST(SCKVideoStream, ALossWhileTheRestartFailsEndsCapture) {
    Fixture f;
    PacketRecorder recorder;
    auto source = f.started<SCKVideoStream>(recorder);
    // Set after the first start has succeeded, so only the restart meets the error.
    f.capture->startError = Error{kScreenCaptureErrorDomain, ScreenCaptureFailedError, "no"};
    f.capture->stopFromSystem(Error{kScreenCaptureErrorDomain, ScreenCaptureSourceGoneError, "gone"});
    // A start that fails still adds its stream to the fake's list, so the size shows that the
    // restart was tried.
    ASSERT_TRUE(waitUntil([&] { return f.capture->streams.size() == 2; }, 5000));
    QCoreApplication::processEvents();
    EXPECT_FALSE(source->isCapturing());
    // The mark stays set because no restart succeeded; in the test above, a successful one cleared
    // it.
    EXPECT_TRUE(source->hasRetriedAfterPickerChange());
}

TEST(CaptureSource, AMissingExtendedDisplayIsNotReplacedByTheMainScreen) {
    const struct {
        Kind kind;
        std::string failure;  // the source's line for the start that did not happen
    } cases[] = {
        {Kind::Sck, "SCKVideoStream: screen capture did not start: extended display 999 not found"},
        {Kind::Arm, "ARMVideoStream: screen capture did not start: extended display 999 not found"},
        {Kind::Intel, "ERROR - startScreenCapture error -3801"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.setMain(1280, 720);
        // No listed display carries 999, neither as its ID nor as an output, so the main display
        // is the only one a source could wrongly fall back to.
        QuorviGlobal::setVirtualDisplayID(999);
        // Made anew for each kind, so the count below covers one start only.
        LogCapture log;
        switch (c.kind) {
        // The source is a temporary and is gone at the end of the statement. The checks below need
        // only the fake capture and the log.
        case Kind::Sck: f.make<SCKVideoStream>(true)->startScreenCapture(); break;
        case Kind::Arm: f.make<ARMVideoStream>(true)->startScreenCapture(); break;
        case Kind::Intel: f.make<INTELVideoStream>(true)->startScreenCapture(); break;
        }
        EXPECT_TRUE(f.capture->streams.isEmpty()) << nameOf(c.kind);
        EXPECT_EQ(log.count(c.failure), 1) << nameOf(c.kind);
    }
}

TEST(CaptureSource, TheExtendedDisplayIsFoundByItsOutputToo) {
    for (Kind kind : {Kind::Sck, Kind::Arm, Kind::Intel}) {
        Fixture f;
        f.setMain(1280, 720);
        f.addVirtual(1024, 768);
        QuorviGlobal::setVirtualDisplayID(kVirtualOutput);
        std::shared_ptr<ScreenEncoder> keep;
        switch (kind) {
        case Kind::Sck: keep = f.make<SCKVideoStream>(true); break;
        case Kind::Arm: keep = f.make<ARMVideoStream>(true); break;
        case Kind::Intel: keep = f.make<INTELVideoStream>(true); break;
        }
        // Read before the start: the constructor already resolved output 77 to the virtual
        // display, since the main one would have given 1280.
        EXPECT_EQ(keep->screenWidth.load(), 1024) << nameOf(kind);
        keep->startScreenCapture();
        ASSERT_EQ(f.capture->streams.size(), 1) << nameOf(kind);
        // The stream gets the display found through the output, with its own ID 302, not the 77
        // that was asked for.
        EXPECT_EQ(f.capture->lastStream()->display.displayId, kVirtualId) << nameOf(kind);
        keep->stopScreenCapture(true);
    }
}

TEST(SCKVideoStream, AVirtualDisplayResizeRestartsWithTheNewSize) {
    Fixture f;
    f.setMain(1280, 720);
    f.addVirtual(1280, 720);
    QuorviGlobal::setVirtualDisplayID(kVirtualId);
    auto source = f.make<SCKVideoStream>(true);
    source->startScreenCapture();
    ASSERT_EQ(f.capture->streams.size(), 1);

    // Same size: nothing.
    NotificationCenter::defaultCenter().post(kVirtualDisplayResolutionChanged, {}, {});
    // Twice the 50 ms after which a real change restarts the capture, so a restart scheduled by
    // mistake would show here.
    f.clock.advance(100);
    EXPECT_EQ(f.capture->streams.size(), 1);

    f.capture->displayList[1].frame.setSize(QSize(2560, 1600));
    NotificationCenter::defaultCenter().post(kVirtualDisplayResolutionChanged, {}, {});
    // The resize stops the old stream within the post, but the new one comes only after 50 ms on
    // the clock. The stream count therefore stays at 1 until the clock moves.
    EXPECT_FALSE(f.capture->streams[0]->running);
    EXPECT_EQ(f.capture->streams.size(), 1);
    f.clock.advance(50);
    ASSERT_EQ(f.capture->streams.size(), 2);
    EXPECT_TRUE(f.capture->streams[1]->running);
    // The new size goes through the same rule as a first start: 2560 x 1600 scaled to a height of
    // 1080 is 1728 x 1080.
    EXPECT_EQ(f.capture->streams[1]->configuration.width, 1728);
    EXPECT_EQ(f.capture->streams[1]->configuration.height, 1080);
    EXPECT_EQ(source->fps.load(), 20);
    source->stopScreenCapture(true);
}

TEST(ARMVideoStream, EveryStartReplacesTheSessionAndPacketsCarryTagZero) {
    Fixture f;
    f.setMain(320, 240);
    auto source = f.make<ARMVideoStream>(false);
    PacketRecorder recorder;
    source->setDelegate(&recorder);

    source->startScreenCapture();
    source->startScreenCapture();
    ASSERT_EQ(f.capture->streams.size(), 2);
    // Unlike SCK, which ignores a start while capturing, ARM tears down the old session and builds
    // a new one, so one stream runs and not two.
    EXPECT_TRUE(f.capture->streams[0]->destroyed);
    EXPECT_FALSE(f.capture->streams[0]->running);
    EXPECT_TRUE(f.capture->streams[1]->running);
    EXPECT_EQ(f.capture->runningCount(), 1);

    for (int i = 0; i < 3; ++i) {
        f.clock.advance(50);
        f.capture->deliver(makeFrame(320, 240, i));
    }
    ASSERT_TRUE(waitUntil([&] { return frameCount(recorder) >= 3; }, 10000));
    EXPECT_EQ(typeOf(recorder.sent[0].data), MediaPacketHeader::kParameterSets);
    for (const auto& p : recorder.sent) EXPECT_EQ(p.tag, 0);

    // Created only now, so lines logged by the two starts are not counted.
    LogCapture log;
    source->stopScreenCapture(false);
    EXPECT_FALSE(source->isSessionRunning());
    EXPECT_EQ(source->encoder(), nullptr);
    source->stopScreenCapture(false);
    // Only the second stop finds no session and says so, yet both go on to log that capture
    // stopped: one line of the first kind, two of the second.
    EXPECT_EQ(log.count("ARMVideoStream: Session is not running"), 1);
    EXPECT_EQ(log.count("ARMVideoStream: Screen capture stopped"), 2);
}

TEST(ARMVideoStream, ACastSourceIgnoresTheReceiversWindowReport) {
    Fixture f;
    f.setMain(1280, 720);
    const QVariantMap ask{{"encoder_width", 640}, {"encoder_height", 360}, {"encoder_fps", 30}};
    auto cast = f.make<ARMVideoStream>(false);
    NotificationCenter::defaultCenter().post(kChangeEncoderAttributeRelated, ask, {});
    EXPECT_EQ(cast->screenWidth.load(), 1280);
    // The same map under the other name is obeyed, so a cast source does take size requests, but
    // only through this notification.
    NotificationCenter::defaultCenter().post(kChangeEncoderAttributeRelatedForM1, ask, {});
    EXPECT_EQ(cast->screenWidth.load(), 640);
    cast->stopScreenCapture(true);

    // Shows that the way the source was made decides, not the request: with plainInit the general
    // notification changes both width and frame rate.
    auto plain = f.make<ARMVideoStream>(false, /*plainInit=*/true);
    NotificationCenter::defaultCenter().post(kChangeEncoderAttributeRelated, ask, {});
    EXPECT_EQ(plain->screenWidth.load(), 640);
    EXPECT_EQ(plain->fps.load(), 30);
}

TEST(INTELVideoStream, AStillScreenIsSentAgainEveryIntervalFromTheThirdTick) {
    Fixture f;
    PacketRecorder recorder;
    auto source = f.started<INTELVideoStream>(recorder);
    ASSERT_EQ(f.capture->streams.size(), 1);
    // The stream reports changes only, so on a still screen no images come and the source must
    // repeat the last one by its own timer.
    EXPECT_TRUE(f.capture->lastStream()->configuration.changesOnly);
    EXPECT_EQ(f.capture->lastStream()->configuration.queue, nullptr);
    source->startScreenCapture();  // capturing: nothing
    EXPECT_EQ(f.capture->streams.size(), 1);

    // No image yet: the timer sends nothing.
    f.clock.advance(200);
    QCoreApplication::processEvents();
    EXPECT_TRUE(recorder.sent.isEmpty());

    f.capture->deliver(makeFrame(320, 240, 1));
    ASSERT_TRUE(waitUntil([&] { return frameCount(recorder) == 1; }, 10000));
    // A new image sets the count of idle ticks to 0. The ticks at 50 and 100 ms then send nothing,
    // and the one at 150 ms sends the held image.
    EXPECT_EQ(source->captureScreenTimout(), 0);
    f.clock.advance(50);
    f.clock.advance(50);
    QCoreApplication::processEvents();
    EXPECT_EQ(frameCount(recorder), 1);
    f.clock.advance(50);  // third tick: repeat
    ASSERT_TRUE(waitUntil([&] { return frameCount(recorder) == 2; }, 10000));
    // Once repeating has begun, every tick sends: the next frame comes after 50 ms, not after
    // another three ticks.
    f.clock.advance(50);
    ASSERT_TRUE(waitUntil([&] { return frameCount(recorder) == 3; }, 10000));

    // Stop and start: the held image is repeated by the new encoder before any new capture.
    source->stopScreenCapture(false);
    EXPECT_TRUE(source->hasCurrentSurface());
    const int sentBefore = recorder.sent.size();
    source->startScreenCapture();
    // One tick is enough after the restart; the wait for a third tick does not begin again.
    f.clock.advance(50);
    // Two packets: the new encoder's parameter sets and the repeated image.
    ASSERT_TRUE(waitUntil([&] { return recorder.sent.size() >= sentBefore + 2; }, 10000));
    EXPECT_EQ(typeOf(recorder.sent[sentBefore].data), MediaPacketHeader::kParameterSets);
    FakeVideoSink sink;
    // Fed from the restart on only, so a clean decode shows that the new packets need nothing from
    // the encoder before.
    for (int i = sentBefore; i < recorder.sent.size(); ++i) sink.feed(recorder.sent[i].data);
    EXPECT_EQ(sink.frames.size(), 1);
    EXPECT_EQ(sink.decodeErrors, 0);

    source->stopScreenCapture(true);
    const int afterStop = recorder.sent.size();
    // Ten tick lengths: a timer still running after the final stop would have repeated the image
    // many times over.
    f.clock.advance(500);
    QCoreApplication::processEvents();
    EXPECT_EQ(recorder.sent.size(), afterStop);
}

TEST(INTELVideoStream, BitRateFollowsThePictureHeight) {
    struct Case {
        QSize display;
        qint32 bitRate;
        qint64 dataRate;
    };
    // The height that counts is that of the encoded picture. 3024 x 1964 is encoded 1080 high,
    // while the portrait display keeps its 1920 and gets twice the rates. The bit rates are 3.2
    // and 6.4 times 1048576, cut to whole numbers.
    const Case cases[] = {{{3024, 1964}, 3355443, 1048576}, {{1080, 1920}, 6710886, 2097152}};
    for (const Case& c : cases) {
        Fixture f;
        f.setMain(c.display.width(), c.display.height());
        auto source = f.make<INTELVideoStream>(false);
        source->startScreenCapture();
        // The encoder exists only once capture has started, and the two checks below dereference
        // it.
        ASSERT_NE(source->encoder(), nullptr);
        EXPECT_EQ(source->encoder()->averageBitRate(), c.bitRate);
        EXPECT_EQ(source->encoder()->dataRateLimitBytes(), c.dataRate);
        source->stopScreenCapture(true);
    }
}

TEST(CaptureSourceNoDisplay, SourcesCaptureNothingWhenTheSystemListsNoDisplay) {
    Fixture f;  // no displays at all
    auto sck = f.make<SCKVideoStream>(false);
    sck->startScreenCapture();
    auto arm = f.make<ARMVideoStream>(false);
    arm->startScreenCapture();
    auto intel = f.make<INTELVideoStream>(false);
    intel->startScreenCapture();
    // The three sources share one fake capture, so a single count covers them all.
    EXPECT_EQ(f.capture->runningCount(), 0);
}
