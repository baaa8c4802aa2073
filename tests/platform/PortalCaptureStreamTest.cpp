#include "platform/fake/FakeClock.h"
#include "platform/linux/PortalScreenCapture.h"
#include "support/FakeDesktopPortal.h"
#include "support/PrivateBus.h"
#include "support/Settle.h"
#include "support/TestSupport.h"

#include <QDBusConnection>
#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// Frames pushed by the test as the PipeWire thread would.
class ScriptedFrameSource final : public PortalFrameSource {
public:
    OptionalError start(FrameSink onFrame, FailureSink onFailure) override {
        onFrame_ = std::move(onFrame);
        onFailure_ = std::move(onFailure);
        started = true;
        return std::nullopt;
    }
    void stop() override {
        stopped = true;
        if (stoppedOut) *stoppedOut = true;
        onFrame_ = nullptr;
    }
    // A w x h frame of one colour, rows padded as PipeWire strides may be.
    void push(uint8_t shade, int w = 4, int h = 2) {
        const int stride = w * 4 + 8;
        std::vector<uint8_t> bytes(size_t(stride) * h, 0xEE);
        for (int y = 0; y < h; ++y) std::fill_n(bytes.begin() + y * stride, w * 4, shade);
        if (onFrame_) onFrame_(bytes.data(), w, h, stride);
    }
    void failFromSystem() { onFailure_(Error{kScreenCaptureErrorDomain, ScreenCaptureSourceGoneError, "gone"}); }

    bool started = false;
    bool stopped = false;
    bool* stoppedOut = nullptr;  // outlives the source, which the stream drops on stop

private:
    FrameSink onFrame_;
    FailureSink onFailure_;
};

struct Handed {
    uint8_t shade;
    int width;
    int height;
    int bytesPerRow;
};

class PortalCaptureStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock_.install();
        ASSERT_FALSE(bus_.address().isEmpty()) << "dbus-daemon did not start";
        portal_ = std::make_unique<FakeDesktopPortal>(bus_.address());
        ASSERT_TRUE(portal_->isServing());
        client_ = QDBusConnection::connectToBus(bus_.address(), "capture-client");
        capture_ = makePortalScreenCapture(client_, [this](int fd, quint32 node, QSize size, qint64 fps) {
            ::close(fd);
            node_ = node;
            size_ = size;
            fps_ = fps;
            auto source = std::make_unique<ScriptedFrameSource>();
            source->stoppedOut = &sourceStopped_;
            source_ = source.get();
            return source;
        });
        display_.displayId = 3;
        display_.frame = QRect(0, 0, 1280, 720);
        display_.isMain = true;
        display_.name = "HEADLESS-1";
    }
    void TearDown() override {
        stream_.reset();
        settle();
        capture_.reset();
        portal_.reset();
        QDBusConnection::disconnectFromBus("capture-client");
    }

    void open(CaptureStreamConfiguration config) {
        config.display = &display_;
        OptionalError error;
        stream_ = capture_->createStream(
            config,
            [this](const PixelBuffer& image) {
                handed_.push_back({image.data[0], image.width, image.height, image.bytesPerRow});
            },
            [this](const Error& e) { stopped_ = e; }, &error);
        ASSERT_TRUE(stream_) << describe(error).toStdString();
        ASSERT_FALSE(stream_->start());
    }
    // One tick of the stream's timer.
    void tick(qint64 ms = 50) {
        clock_.advance(ms);
        settle();
    }

    FakeClock clock_;
    TempHome home_;
    PrivateBus bus_{QStringList{}};
    std::unique_ptr<FakeDesktopPortal> portal_;
    QDBusConnection client_{QString()};
    std::shared_ptr<ScreenCapture> capture_;
    CaptureDisplay display_;
    std::unique_ptr<CaptureStream> stream_;
    ScriptedFrameSource* source_ = nullptr;
    bool sourceStopped_ = false;
    quint32 node_ = 0;
    QSize size_;
    qint64 fps_ = 0;
    std::vector<Handed> handed_;
    OptionalError stopped_;
};

TEST_F(PortalCaptureStreamTest, HandsOnlyNewFramesAtTheAskedRate) {
    CaptureStreamConfiguration config;
    config.fps = 20;
    config.changesOnly = true;
    open(config);
    ASSERT_TRUE(waitUntil([&] { return source_ && source_->started; }));
    EXPECT_EQ(node_, 42u);
    EXPECT_EQ(size_, QSize(1280, 720));
    EXPECT_EQ(fps_, 20);
    EXPECT_TRUE(stream_->isRunning());

    // Nothing from the stream yet: a tick hands nothing.
    tick();
    EXPECT_TRUE(handed_.empty());

    source_->push(0x10);
    tick();
    ASSERT_EQ(handed_.size(), 1u);
    // The stride's padding is gone: rows are the image's own width.
    EXPECT_EQ(handed_[0].shade, 0x10);
    EXPECT_EQ(handed_[0].width, 4);
    EXPECT_EQ(handed_[0].bytesPerRow, 16);

    // The same picture again is no change; two frames within one interval hand the newest.
    source_->push(0x10);
    tick();
    source_->push(0x20);
    source_->push(0x30);
    tick();
    ASSERT_EQ(handed_.size(), 2u);
    EXPECT_EQ(handed_[1].shade, 0x30);

    // A still screen (no frame from the stream) costs nothing.
    for (int i = 0; i < 10; ++i) tick();
    EXPECT_EQ(handed_.size(), 2u);
}

TEST_F(PortalCaptureStreamTest, NewFrameGoesOnAtOnceWhereTheRateAllows) {
    CaptureStreamConfiguration config;
    config.fps = 20;
    config.changesOnly = true;
    open(config);
    ASSERT_TRUE(waitUntil([&] { return source_ && source_->started; }));
    // No tick: the frame is handed on its arrival (off the timer's phase).
    clock_.advance(10);
    source_->push(0x10);
    settle();
    ASSERT_EQ(handed_.size(), 1u);
    // A second soon after goes too (frames come on the compositor's grid, unevenly)...
    clock_.advance(20);
    source_->push(0x20);
    settle();
    ASSERT_EQ(handed_.size(), 2u);
    // ...a third in the same interval waits one interval for a newer frame to take its place,
    // and goes itself when none came; the timer's tick does not hand it early.
    clock_.advance(10);
    source_->push(0x30);
    settle();
    EXPECT_EQ(handed_.size(), 2u);
    tick(49);
    EXPECT_EQ(handed_.size(), 2u);
    tick(1);
    ASSERT_EQ(handed_.size(), 3u);
    EXPECT_EQ(handed_[2].shade, 0x30);
    // A steady flood is handed at the asked rate: 20 a second, each frame at its arrival.
    handed_.clear();
    for (int i = 0; i < 100; ++i) {
        clock_.advance(10);
        source_->push(i % 2 ? 0x40 : 0x50);
        settle();
    }
    EXPECT_GE(handed_.size(), 19u);
    EXPECT_LE(handed_.size(), 21u);
}

// A stream a little faster than the asked rate (a compositor's grid against 30 a second) or
// uneven around it: the frames it hands go at their arrival, none waits for the allowance.
TEST_F(PortalCaptureStreamTest, StreamNearTheAskedRateIsNotHeldBack) {
    struct Case {
        const char* name;
        std::vector<qint64> gaps;  // ms between frames, repeated
        bool everyFrame;           // slow enough on average for every frame to go
    };
    const Case cases[] = {
        {"a little fast", {32}, false},
        {"on a 60 Hz grid, uneven", {17, 50}, true},
        {"on a 60 Hz grid, every refresh", {17, 16, 17}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stream_.reset();
        settle();
        source_ = nullptr;
        handed_.clear();
        CaptureStreamConfiguration config;
        config.fps = 30;
        config.changesOnly = true;
        open(config);
        ASSERT_TRUE(waitUntil([&] { return source_ && source_->started; }));
        clock_.advance(1000);
        size_t pushed = 0;
        size_t lateOnes = 0;
        qint64 elapsed = 0;
        for (size_t i = 0; elapsed < 10000; ++i) {
            const qint64 gap = c.gaps[i % c.gaps.size()];
            const size_t before = handed_.size();
            // What falls due before the frame runs before it.
            clock_.advance(gap - 1);
            settle();
            clock_.advance(1);
            elapsed += gap;
            source_->push(uint8_t(i));
            ++pushed;
            settle();
            // Each frame is handed at its arrival or dropped for a newer one; one handed between
            // arrivals waited.
            for (size_t k = before; k < handed_.size(); ++k) {
                if (handed_[k].shade != uint8_t(i)) ++lateOnes;
            }
        }
        EXPECT_EQ(lateOnes, 0u);
        // 10 s at the asked rate (an interval is a whole 33 ms), plus the burst of two.
        EXPECT_LE(handed_.size(), 305u) << pushed << " pushed";
        if (c.everyFrame) {
            EXPECT_EQ(handed_.size(), pushed);
        } else {
            EXPECT_GE(handed_.size(), 295u) << pushed << " pushed";
        }
    }
}

TEST_F(PortalCaptureStreamTest, StillScreenIsHandedAgainWhenDueOrWanted) {
    CaptureStreamConfiguration config;
    config.fps = 20;
    config.stillRepeatMs = 200;
    bool wanted = false;
    config.wantsImage = [&wanted] { return wanted; };
    open(config);
    ASSERT_TRUE(waitUntil([&] { return source_ && source_->started; }));
    source_->push(0x40);
    tick();
    ASSERT_EQ(handed_.size(), 1u);
    tick();
    tick();
    EXPECT_EQ(handed_.size(), 1u);
    wanted = true;
    tick();
    EXPECT_EQ(handed_.size(), 2u);
    wanted = false;
    tick(200);
    EXPECT_EQ(handed_.size(), 3u);
    EXPECT_EQ(handed_.back().shade, 0x40);
}

TEST_F(PortalCaptureStreamTest, StopEndsTheSessionAndHandsNothingMore) {
    CaptureStreamConfiguration config;
    config.changesOnly = true;
    open(config);
    ASSERT_TRUE(waitUntil([&] { return source_ && source_->started; }));
    EXPECT_EQ(activePortalCast().stream.nodeId, 42u);
    const QString session = activePortalCast().session->handle();
    source_->push(0x50);
    ASSERT_FALSE(stream_->stop());
    EXPECT_FALSE(stream_->isRunning());
    EXPECT_TRUE(sourceStopped_);
    source_ = nullptr;
    tick();
    EXPECT_TRUE(handed_.empty());
    EXPECT_FALSE(activePortalCast().session);
    ASSERT_TRUE(waitUntil([&] { return portal_->count("Close") == 1; }));
    EXPECT_EQ(portal_->callsTo("Close")[0].path, session);
    EXPECT_FALSE(stopped_);
}

TEST_F(PortalCaptureStreamTest, RefusalAndLostStreamEndTheStream) {
    portal_->startResponse = 1;
    open({});
    ASSERT_TRUE(waitUntil([&] { return stopped_.has_value(); }));
    EXPECT_EQ(stopped_->code, ScreenCapturePermissionDeniedError);
    EXPECT_FALSE(stream_->isRunning());
    EXPECT_EQ(source_, nullptr);

    stopped_.reset();
    portal_->startResponse = 0;
    open({});
    ASSERT_TRUE(waitUntil([&] { return source_ && source_->started; }));
    source_->failFromSystem();
    ASSERT_TRUE(waitUntil([&] { return stopped_.has_value(); }));
    EXPECT_EQ(stopped_->code, ScreenCaptureSourceGoneError);
    EXPECT_FALSE(stream_->isRunning());
}

TEST_F(PortalCaptureStreamTest, GatesDialogCoversTheFirstCast) {
    // A portal that hands no restore token: only the session itself carries the user's answer.
    portal_->restoreTokenToHand.clear();
    auto permission = makePortalScreenRecordingPermission(client_, capture_);
    permission->showScreenRecordingPrompt();
    ASSERT_TRUE(waitUntil([&] { return permission->canRecordScreen(); }));
    // The gate asks for the main display; the cast that follows is of it.
    const std::vector<CaptureDisplay> displays = capture_->displays(nullptr);
    ASSERT_FALSE(displays.empty());
    display_ = displays.front();
    open({});
    ASSERT_TRUE(waitUntil([&] { return source_ && source_->started; }));
    // One dialog (one Start) for the gate and the cast; the cast streams the gate's session.
    EXPECT_EQ(portal_->count("CreateSession"), 1);
    EXPECT_EQ(portal_->count("Start"), 1);
    EXPECT_EQ(portal_->count("Close"), 0);
    const QString gateSession = portal_->callsTo("Start")[0].arguments.value(0).toString();
    ASSERT_EQ(portal_->count("OpenPipeWireRemote"), 1);
    EXPECT_EQ(portal_->callsTo("OpenPipeWireRemote")[0].arguments.value(0).toString(), gateSession);
    EXPECT_EQ(node_, 42u);
    EXPECT_EQ(activePortalCast().session->handle(), gateSession);
    ASSERT_FALSE(stream_->stop());
    ASSERT_TRUE(waitUntil([&] { return portal_->count("Close") == 1; }));
    EXPECT_EQ(portal_->callsTo("Close")[0].path, gateSession);

    // Taken once: the next cast opens its own session (and, without a token, its dialog).
    source_ = nullptr;
    open({});
    ASSERT_TRUE(waitUntil([&] { return source_ && source_->started && portal_->count("Start") == 2; }));
    EXPECT_EQ(portal_->count("OpenPipeWireRemote"), 2);
}

TEST_F(PortalCaptureStreamTest, GatesSessionNotTakenIsClosed) {
    const QString mainDisplay = capture_->displays(nullptr).front().name;
    struct Case {
        const char* what;
        bool castsAnotherScreen;  // else no cast comes within the hold
    };
    for (const Case& c : {Case{"another screen", true}, Case{"no cast", false}}) {
        SCOPED_TRACE(c.what);
        portal_->calls.clear();
        PortalGrant::forget();
        auto permission = makePortalScreenRecordingPermission(client_, capture_);
        permission->showScreenRecordingPrompt();
        ASSERT_TRUE(waitUntil([&] { return permission->canRecordScreen(); }));
        ASSERT_EQ(portal_->count("Start"), 1);
        const QString gateSession = portal_->callsTo("Start")[0].arguments.value(0).toString();
        if (c.castsAnotherScreen) {
            ASSERT_NE(display_.name, mainDisplay);
            open({});
            ASSERT_TRUE(waitUntil([&] { return source_ && source_->started; }));
            EXPECT_EQ(portal_->count("Start"), 2);
            EXPECT_NE(portal_->callsTo("OpenPipeWireRemote").value(0).arguments.value(0).toString(), gateSession);
            stream_.reset();
            source_ = nullptr;
            settle();
        } else {
            tick(120 * 1000);
        }
        ASSERT_TRUE(waitUntil([&] {
            for (const FakeDesktopPortal::Call& call : portal_->callsTo("Close")) {
                if (call.path == gateSession) return true;
            }
            return false;
        }));
    }
}

TEST_F(PortalCaptureStreamTest, NoPortalNoStream) {
    portal_.reset();
    OptionalError error;
    CaptureStreamConfiguration config;
    config.display = &display_;
    EXPECT_FALSE(capture_->createStream(config, nullptr, nullptr, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ScreenCaptureConnectionError);
}

}  // namespace
