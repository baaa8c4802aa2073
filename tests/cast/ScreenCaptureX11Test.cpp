// Screen capture against a real X server (Xvfb, started by the test script): a known picture
// drawn on the screen is captured, encoded, framed and decoded by an independent decoder.
// Suites whose name holds "X11" share the X display lock (tests/CMakeLists.txt).

#include "CastTestSupport.h"
#include "cast/CastMoreListManager.h"
#include "cast/MediaPacketHeader.h"
#include "cast/SCKVideoStream.h"
#include "cast/VideoSockListManager.h"
#include "core/QuorviGlobal.h"
#include "peers/FakeVideoSink.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "platform/fake/FakeClock.h"
#include "platform/linux/RandrMonitors.h"
#include "platform/linux/X11ScreenCapture.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>

#include <xcb/randr.h>
#include <xcb/xcb.h>

using namespace casttest;

namespace {

// An unset variable gives an empty string, which REQUIRE_TEST_DISPLAY turns into a skipped test.
QString testDisplay() { return qEnvironmentVariable("QUORVI_TEST_DISPLAY"); }

// GTEST_SKIP returns from the function it stands in, so this belongs in the test body itself,
// ahead of the first Pattern or capture, which would connect to the display.
#define REQUIRE_TEST_DISPLAY()                                                                          \
    if (testDisplay().isEmpty())                                                                        \
    GTEST_SKIP() << "QUORVI_TEST_DISPLAY is not set: no X display to capture (the test script starts " \
                    "Xvfb and sets it)"

// A window over the whole screen in four coloured quarters, drawn by the test's own client.
class Pattern {
public:
    // Indexed as quarter() counts: top left, top right, bottom left, bottom right. The last one,
    // near white, is the background on which the cursor test looks for dark pixels.
    static constexpr Rgb kQuarters[4] = {{230, 30, 30}, {30, 200, 40}, {40, 50, 220}, {240, 240, 240}};

    explicit Pattern(const QString& display) {
        const QByteArray name = display.toLocal8Bit();
        conn = xcb_connect(name.constData(), nullptr);
        screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
        width = screen->width_in_pixels;
        height = screen->height_in_pixels;
        window = xcb_generate_id(conn);
        // The values follow the order of the mask bits: background pixel 0, then override-redirect
        // 1, which keeps a window manager from moving or framing the window, so it covers the
        // screen from 0,0.
        const uint32_t values[] = {0, 1};
        xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                          values);
        xcb_map_window(conn, window);
        draw(0);
    }
    ~Pattern() {
        xcb_destroy_window(conn, window);
        xcb_flush(conn);
        xcb_disconnect(conn);
    }

    // The quarters, turned by shift (0..3) places.
    void draw(int shift) {
        for (int q = 0; q < 4; ++q) {
            // With shift 1 the top-left quarter takes colour 1, and the last quarter wraps round
            // to colour 0.
            const Rgb c = kQuarters[(q + shift) % 4];
            const xcb_gcontext_t gc = xcb_generate_id(conn);
            // The pixel is 0xRRGGBB, so 230,30,30 becomes 0xE61E1E. This relies on a root visual
            // with red in the high byte.
            const uint32_t fg = uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | uint32_t(c.b);
            xcb_create_gc(conn, gc, window, XCB_GC_FOREGROUND, &fg);
            const xcb_rectangle_t r = quarter(q);
            xcb_poly_fill_rectangle(conn, window, gc, 1, &r);
            xcb_free_gc(conn, gc);
        }
        // The server handles a client's requests in order, so once this reply is here the drawing
        // has been carried out. Without the wait, a capture over another connection could run
        // before it.
        std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    }
    // One rectangle in one colour.
    void fill(QRect r, Rgb c) {
        const xcb_gcontext_t gc = xcb_generate_id(conn);
        const uint32_t fg = uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | uint32_t(c.b);
        xcb_create_gc(conn, gc, window, XCB_GC_FOREGROUND, &fg);
        const xcb_rectangle_t rect{int16_t(r.x()), int16_t(r.y()), uint16_t(r.width()), uint16_t(r.height())};
        xcb_poly_fill_rectangle(conn, window, gc, 1, &rect);
        xcb_free_gc(conn, gc);
        std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    }
    xcb_rectangle_t quarter(int q) const {
        // On a 1280x720 screen quarter 3 starts at 640,360. Halves are rounded down, so an odd
        // width or height leaves the last column or row in the background colour.
        const int16_t x = int16_t((q % 2) * width / 2), y = int16_t((q / 2) * height / 2);
        return {x, y, uint16_t(width / 2), uint16_t(height / 2)};
    }
    xcb_atom_t atom(const char* name) {
        // The 0 asks the server to create the atom if it does not exist yet. XCB replies are
        // allocated with malloc, hence free as the deleter; no reply gives atom 0.
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> r(
            xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, uint16_t(std::strlen(name)), name), nullptr),
            &std::free);
        return r ? r->atom : 0;
    }
    bool addMonitor(xcb_atom_t name, QRect r) {
        // Monitor requests came with RandR 1.5, so the client announces that version on this
        // connection before it uses them.
        std::free(xcb_randr_query_version_reply(conn, xcb_randr_query_version(conn, 1, 5), nullptr));
        return setRandrMonitor(conn, screen->root, name, r, false, 300, 200);
    }
    void removeMonitor(xcb_atom_t name) {
        // Waiting for the checked request means that the server has handled the removal when this
        // returns. An error, if there is one, is freed unread.
        std::free(xcb_request_check(conn, xcb_randr_delete_monitor_checked(conn, screen->root, name)));
    }
    void warpPointer(int x, int y) {
        // With no source window and the root as destination, x and y are absolute screen
        // positions. The reply awaited next ensures that the pointer has moved before the test
        // goes on.
        xcb_warp_pointer(conn, XCB_NONE, screen->root, 0, 0, 0, 0, int16_t(x), int16_t(y));
        std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    }

    xcb_connection_t* conn = nullptr;
    xcb_screen_t* screen = nullptr;
    xcb_window_t window = 0;
    int width = 0, height = 0;
};

// The colour at a point of a BGRA image.
Rgb pixelAt(const QByteArray& bgra, int bytesPerRow, int x, int y) {
    // The bytes lie in the order blue, green, red, so the colour is read from offset 2 down to 0.
    // With 5120 bytes per row, the point 3,2 starts at 2 * 5120 + 3 * 4 = 10252.
    const auto* p = reinterpret_cast<const uint8_t*>(bgra.constData()) + size_t(y) * bytesPerRow + size_t(x) * 4;
    return {p[2], p[1], p[0]};
}

// One captured image, copied out of the stream.
struct Grab {
    QByteArray bytes;
    int width = 0, height = 0, bytesPerRow = 0;
};

// Runs a stream for two ticks of the caller's clock, which must be installed already, and returns
// the second image. The result is empty when there is no display or no stream, so callers check
// its size before they read pixels.
Grab grabOne(ScreenCapture& capture, bool showsCursor, FakeClock& clock) {
    OptionalError error;
    const std::vector<CaptureDisplay> displays = capture.displays(&error);
    EXPECT_FALSE(error);
    if (displays.empty()) return {};
    // Declared ahead of the stream, so it is destroyed after it.
    SerialQueue queue("com.quorvi.test.capture");
    std::mutex m;
    Grab grab;
    std::atomic<int> images{0};
    CaptureStreamConfiguration config;
    config.display = &displays.front();
    config.width = displays.front().frame.width();
    config.height = displays.front().frame.height();
    config.fps = 30;
    config.showsCursor = showsCursor;
    config.queue = &queue;
    auto stream = capture.createStream(
        config,
        [&](const PixelBuffer& image) {
            std::lock_guard lock(m);
            // The second image: the first may predate the last drawing.
            if (++images == 2) {
                // A deep copy, because the test reads the pixels after the handler has returned.
                grab.bytes = QByteArray(reinterpret_cast<const char*>(image.data), image.bytesPerRow * image.height);
                grab.width = image.width;
                grab.height = image.height;
                grab.bytesPerRow = image.bytesPerRow;
            }
        },
        {}, &error);
    EXPECT_TRUE(stream) << (error ? error->message.toStdString() : "");
    if (!stream) return {};
    EXPECT_FALSE(stream->start());
    for (int tick = 0; tick < 2; ++tick) {
        clock.advance(33);
        // The empty task runs behind the capture that the tick queued, so sync returns once that
        // image has been handled. Ticks that pass during a capture are merged, so two images need
        // two separate steps.
        queue.sync([] {});
    }
    EXPECT_EQ(images.load(), 2);
    stream->stop();
    EXPECT_FALSE(stream->isRunning());
    // This is ten frame intervals of 33 ms: a timer still running after the stop would show up as
    // a third image.
    clock.advance(330);
    queue.sync([] {});
    EXPECT_EQ(images.load(), 2) << "no image after the stop";
    std::lock_guard lock(m);
    return grab;
}

// The fake receiver's independent H.264 decoder, read as the checks below read a picture.
class Decoder {
public:
    void feed(const QByteArray& packet) { sink_.feed(packet); }
    int width() const { return sink_.frames.isEmpty() ? 0 : sink_.frames.last().width; }
    int height() const { return sink_.frames.isEmpty() ? 0 : sink_.frames.last().height; }
    // The average Y, U, V over a square around (x, y); out of range before any picture.
    Rgb yuvAround(int x, int y, int half = 8) const {
        const auto v = sink_.yuvAround(x, y, half);
        // -1000 lies far outside the 0 to 255 of a real component, so a comparison made before the
        // first picture fails and cannot match by chance.
        return v ? Rgb{(*v)[0], (*v)[1], (*v)[2]} : Rgb{-1000, -1000, -1000};
    }
    int frames() const { return int(sink_.frames.size()); }
    int errors() const { return sink_.decodeErrors; }
    int parameterSets() const {
        return int(std::count_if(sink_.packets.begin(), sink_.packets.end(), [](const FakeVideoSink::Packet& p) {
            return p.header.streamType == MediaPacketHeader::kParameterSets;
        }));
    }

private:
    FakeVideoSink sink_;
};

// A cast source of the test's X screen showing the pattern (the pointer in a corner), on the
// test's clock, its packets recorded.
struct PatternCast {
    PatternCast() : pattern(testDisplay()) {
        // Installed before the source is made, so that the source meets the test's clock from the
        // start.
        clock.install();
        pattern.warpPointer(pattern.width - 1, pattern.height - 1);
        // Takes the addresses of socks and more, which are declared before source and so destroyed
        // after it.
        source = std::make_shared<SCKVideoStream>(false, false, makeX11ScreenCaptureForDisplay(testDisplay()), &socks,
                                                  &more);
        source->setDelegate(&recorder);
    }
    ~PatternCast() {
        source.reset();
    }
    FakeClock clock;
    Pattern pattern;
    VideoSockListManager socks;
    CastMoreListManager more;
    PacketRecorder recorder;
    std::shared_ptr<SCKVideoStream> source;
};

// The test's X screen captured on the test's clock through a capture queue.
struct CaptureOnTestClock {
    explicit CaptureOnTestClock(bool useDamage = true)
        : capture(makeX11ScreenCaptureForDisplay(testDisplay(), useDamage)) {
        clock.install();
        displays = capture->displays(&error);
    }
    // The main display at fps images a second, handed on the queue.
    CaptureStreamConfiguration mainDisplayAt(int fps) {
        CaptureStreamConfiguration config;
        // Points into the displays member, so the list must not be empty, which the tests assert
        // first, and must not change while the configuration is in use.
        config.display = &displays.front();
        config.fps = fps;
        config.queue = &queue;
        return config;
    }
    // n steps of the clock, each one handled before the next.
    void tick(int n = 1, int stepMs = 50) {
        for (int i = 0; i < n; ++i) {
            clock.advance(stepMs);
            // Waits for the capture this step queued. Without it several steps could fall into one
            // slow capture and give a single image, and the exact counts in the tests would not
            // hold.
            queue.sync([] {});
        }
    }

    FakeClock clock;
    std::shared_ptr<ScreenCapture> capture;
    OptionalError error;
    std::vector<CaptureDisplay> displays;
    SerialQueue queue{"com.quorvi.test.capture"};
};

// The same showing the pattern with the pointer in a corner.
struct PatternOnTestClock : CaptureOnTestClock {
    // The base class has installed the clock and listed the displays by the time the pattern is
    // drawn. In the last pixel of the screen the pointer is away from the points that the tests
    // sample.
    PatternOnTestClock() : pattern(testDisplay()) { pattern.warpPointer(pattern.width - 1, pattern.height - 1); }
    Pattern pattern;
};

}  // namespace

TEST(ScreenCaptureX11, CapturesTheMainDisplayPixelsAndTheCursor) {
    REQUIRE_TEST_DISPLAY();
    FakeClock clock;
    clock.install();
    Pattern pattern(testDisplay());
    auto capture = makeX11ScreenCaptureForDisplay(testDisplay());
    OptionalError error;
    const std::vector<CaptureDisplay> displays = capture->displays(&error);
    ASSERT_FALSE(displays.empty());
    EXPECT_TRUE(displays.front().isMain);
    EXPECT_EQ(displays.front().frame.size(), QSize(pattern.width, pattern.height));

    // The pointer over the white quarter, away from the quarters' centres that are checked.
    const xcb_rectangle_t white = pattern.quarter(3);
    // On a 1280x720 screen the white quarter starts at 640,360 and the pointer stands at 800,450,
    // while the colour check reads the quarter's centre at 960,540.
    const int px = white.x + white.width / 4, py = white.y + white.height / 4;
    pattern.warpPointer(px, py);

    const Grab plain = grabOne(*capture, false, clock);
    ASSERT_EQ(plain.width, pattern.width);
    ASSERT_EQ(plain.height, pattern.height);
    for (int q = 0; q < 4; ++q) {
        const xcb_rectangle_t r = pattern.quarter(q);
        // Tolerance 0: nothing has been encoded here, so the captured pixels must equal the drawn
        // colours.
        EXPECT_TRUE(near(pixelAt(plain.bytes, plain.bytesPerRow, r.x + r.width / 2, r.y + r.height / 2),
                         Pattern::kQuarters[q], 0))
            << "quarter " << q;
    }
    // Counts the pixels with red below 128 in a 22x22 square that starts two pixels up and left of
    // the pointer. The white quarter has red 240, so the count is 0 without a cursor, and dark
    // pixels come from the cursor's image.
    auto darkAroundPointer = [&](const Grab& g) {
        int dark = 0;
        for (int y = py - 2; y < py + 20; ++y)
            for (int x = px - 2; x < px + 20; ++x) dark += pixelAt(g.bytes, g.bytesPerRow, x, y).r < 128;
        return dark;
    };
    EXPECT_EQ(darkAroundPointer(plain), 0);
    const Grab withCursor = grabOne(*capture, true, clock);
    ASSERT_EQ(withCursor.width, pattern.width);
    EXPECT_GT(darkAroundPointer(withCursor), 0) << "the cursor is drawn into the image";
}

TEST(ScreenCaptureX11, TicksMissedDuringASlowCaptureGiveOneCaptureRightAfterIt) {
    REQUIRE_TEST_DISPLAY();
    CaptureOnTestClock screen;
    ASSERT_FALSE(screen.displays.empty());
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> images{0};
    CaptureStreamConfiguration config = screen.mainDisplayAt(30);
    config.width = 64;
    config.height = 48;
    auto stream = screen.capture->createStream(
        config,
        [&](const PixelBuffer&) {
            // The first image is slow: it holds the queue until the test lets it go.
            if (++images == 1) {
                // wait() gives up the mutex while it sleeps, so the test thread can set release.
                // The predicate also covers a release set before the wait begins.
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return release; });
            }
        },
        {}, &screen.error);
    ASSERT_TRUE(stream);
    ASSERT_FALSE(stream->start());
    screen.clock.advance(33);
    // queue.sync would block here, because the handler holds the queue until the test releases it,
    // so the test polls the counter instead.
    ASSERT_TRUE(waitUntil([&] { return images.load() == 1; }));
    // Three ticks pass while the first image is still being handled.
    for (int tick = 0; tick < 3; ++tick) screen.clock.advance(33);
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    // Returns after the held image and the capture that follows it. The count is 2 and not 4,
    // since the three ticks collapse into one.
    screen.queue.sync([] {});
    EXPECT_EQ(images.load(), 2) << "one capture makes up for the missed ticks";
    screen.clock.advance(33);
    screen.queue.sync([] {});
    EXPECT_EQ(images.load(), 3) << "and the next tick captures as usual";
    stream->stop();
}

TEST(ScreenCaptureX11, AStillScreenIsHandedAgainOnlyOnAChangeTheRepeatOrARequest) {
    REQUIRE_TEST_DISPLAY();
    PatternOnTestClock screen;
    ASSERT_FALSE(screen.displays.empty());
    Pattern& pattern = screen.pattern;
    std::atomic<int> images{0};
    std::atomic<bool> wanted{false};
    std::mutex m;
    Rgb topLeft{};
    // 20 images a second make one tick per 50 ms step, so the repeat time of 2000 ms is 40 ticks.
    CaptureStreamConfiguration config = screen.mainDisplayAt(20);
    config.stillRepeatMs = 2000;
    config.width = pattern.width;
    config.height = pattern.height;
    // The stream asks this while the test thread changes the value, hence the atomic.
    config.wantsImage = [&] { return wanted.load(); };
    const xcb_rectangle_t q0 = pattern.quarter(0);
    auto stream = screen.capture->createStream(
        config,
        [&](const PixelBuffer& image) {
            std::lock_guard lock(m);
            // fromRawData copies nothing, so these bytes must not be used beyond the handler; just
            // the one colour is taken out of them.
            const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(image.data),
                                                             image.bytesPerRow * image.height);
            topLeft = pixelAt(bytes, image.bytesPerRow, q0.x + q0.width / 2, q0.y + q0.height / 2);
            ++images;
        },
        {}, &screen.error);
    ASSERT_TRUE(stream);
    ASSERT_FALSE(stream->start());

    screen.tick();
    EXPECT_EQ(images.load(), 1);
    screen.tick(10);
    EXPECT_EQ(images.load(), 1) << "a still screen is not handed again";

    // Shift 1 puts colour 1 in the top-left quarter, which the handler samples.
    pattern.draw(1);
    screen.tick();
    EXPECT_EQ(images.load(), 2) << "a change is handed at the next tick";
    {
        std::lock_guard lock(m);
        EXPECT_TRUE(near(topLeft, Pattern::kQuarters[1], 0)) << "and shows the change";
    }
    screen.tick(3);
    EXPECT_EQ(images.load(), 2);

    pattern.warpPointer(pattern.width / 4, pattern.height / 4);
    screen.tick();
    EXPECT_EQ(images.load(), 3) << "the pointer moved: the cursor drawn in moved";

    wanted = true;
    screen.tick();
    EXPECT_EQ(images.load(), 4) << "an image the consumer wants is handed unchanged";
    wanted = false;
    // This tick and the 38 below bring the time since the fourth image to 39 * 50 = 1950 ms, so
    // nothing is due yet. The tick after them reaches 2000 ms and hands the fifth.
    screen.tick();
    EXPECT_EQ(images.load(), 4);

    // The still screen again, 2 s after the last image.
    screen.tick(2000 / 50 - 2);
    EXPECT_EQ(images.load(), 4);
    screen.tick();
    EXPECT_EQ(images.load(), 5);
    // The repeat has restarted the wait, so the next tick hands nothing.
    screen.tick();
    EXPECT_EQ(images.load(), 5);
    stream->stop();
}

TEST(ScreenCaptureX11, EachImageTellsWhereItDiffersFromTheOneBefore) {
    REQUIRE_TEST_DISPLAY();
    PatternOnTestClock screen;
    ASSERT_FALSE(screen.displays.empty());
    Pattern& pattern = screen.pattern;
    struct Image {
        QByteArray bytes;
        // Within one series the sequence rises by one per image, so a gap or a new series would
        // mean that changed does not describe the difference from the image held here.
        quint64 series = 0, sequence = 0;
        std::vector<QRect> changed;
    };
    std::mutex m;
    std::vector<Image> images;
    CaptureStreamConfiguration config = screen.mainDisplayAt(20);
    config.stillRepeatMs = 2000;
    config.showsCursor = true;
    auto stream = screen.capture->createStream(
        config,
        [&](const PixelBuffer& image) {
            std::lock_guard lock(m);
            images.push_back({QByteArray(reinterpret_cast<const char*>(image.data), image.bytesPerRow * image.height),
                              image.series, image.sequence, image.changed});
        },
        {}, &screen.error);
    ASSERT_TRUE(stream);
    ASSERT_FALSE(stream->start());
    const QRect whole(0, 0, pattern.width, pattern.height);
    auto covered = [](const std::vector<QRect>& rects, int x, int y) {
        return std::any_of(rects.begin(), rects.end(), [&](const QRect& r) { return r.contains(x, y); });
    };
    // Every pixel that differs from the image before lies in a changed rectangle.
    auto checkLast = [&](const char* step) {
        std::lock_guard lock(m);
        ASSERT_GE(images.size(), 2u) << step;
        const Image& a = images[images.size() - 2];
        const Image& b = images.back();
        ASSERT_NE(b.series, 0u) << step;
        EXPECT_EQ(b.series, a.series) << step;
        EXPECT_EQ(b.sequence, a.sequence + 1) << step;
        ASSERT_EQ(a.bytes.size(), b.bytes.size());
        const auto* pa = reinterpret_cast<const uint32_t*>(a.bytes.constData());
        const auto* pb = reinterpret_cast<const uint32_t*>(b.bytes.constData());
        int missed = 0;
        for (int y = 0; y < pattern.height; ++y) {
            for (int x = 0; x < pattern.width; ++x) {
                // Indexing by width alone relies on rows without padding, that is on bytesPerRow
                // being width * 4.
                const size_t i = size_t(y) * pattern.width + x;
                // The mask leaves out the fourth byte, which pixelAt ignores as well. Rectangles
                // may cover more than what changed; the check fails when they cover less.
                if ((pa[i] & 0xffffff) != (pb[i] & 0xffffff) && !covered(b.changed, x, y)) ++missed;
            }
        }
        EXPECT_EQ(missed, 0) << step << ": pixels changed outside every changed rectangle";
    };
    auto changedArea = [&] {
        std::lock_guard lock(m);
        qint64 area = 0;
        // Rectangles are clipped to the screen, and overlapping ones count twice, so the sum can
        // be too large but not too small.
        for (const QRect& r : images.back().changed) area += qint64((r & whole).width()) * (r & whole).height();
        return area;
    };

    screen.tick();
    {
        std::lock_guard lock(m);
        ASSERT_EQ(images.size(), 1u);
        EXPECT_TRUE(covered(images[0].changed, 0, 0) && covered(images[0].changed, pattern.width - 1, pattern.height - 1))
            << "the first image is new everywhere";
    }

    // 40 x 30 is 1200 pixels, while a twentieth of a 1280x720 screen is 46080. The limit leaves
    // room for generous rectangles but not for a report of the whole screen.
    const QRect small(101, 51, 40, 30);
    pattern.fill(small, {10, 10, 10});
    screen.tick();
    checkLast("a small rectangle drawn");
    EXPECT_TRUE(covered(images.back().changed, small.center().x(), small.center().y()));
    EXPECT_LT(changedArea(), qint64(whole.width()) * whole.height() / 20) << "a small drawing is a small change";

    pattern.warpPointer(pattern.width / 4, pattern.height / 4);
    screen.tick();
    checkLast("the pointer moved in");
    // This move changes two places, the one the cursor left and the one it reached, and both have
    // to be reported.
    pattern.warpPointer(pattern.width / 3, pattern.height / 5);
    screen.tick();
    checkLast("the pointer moved again");
    EXPECT_LT(changedArea(), qint64(whole.width()) * whole.height() / 20) << "a moved cursor is a small change";

    // Two drawings fall into one tick and the second paints over the first, so the report has to
    // hold for the final picture.
    pattern.fill(QRect(0, 0, 8, 8), {240, 10, 10});
    pattern.draw(2);
    screen.tick();
    checkLast("the whole pattern turned");
    stream->stop();
}

TEST(ScreenCaptureX11, WithoutDamageReportsEveryTickIsHanded) {
    REQUIRE_TEST_DISPLAY();
    // The rows show that ticks are skipped when damage reports and a repeat time are both present.
    // Lacking either, five ticks give five images; with both, the still screen gives one.
    struct Case {
        bool useDamage;
        qint64 stillRepeatMs;
        int images;  // after five ticks of a still screen
    };
    const Case cases[] = {{false, 2000, 5}, {true, 0, 5}, {true, 2000, 1}};
    // Drawn once ahead of the loop, so the screen stays still through all rows.
    Pattern pattern(testDisplay());
    for (const Case& c : cases) {
        CaptureOnTestClock screen(c.useDamage);
        ASSERT_FALSE(screen.displays.empty());
        std::atomic<int> images{0};
        CaptureStreamConfiguration config = screen.mainDisplayAt(20);
        config.stillRepeatMs = c.stillRepeatMs;
        auto stream = screen.capture->createStream(config, [&](const PixelBuffer&) { ++images; }, {}, &screen.error);
        ASSERT_TRUE(stream);
        ASSERT_FALSE(stream->start());
        screen.tick(5);
        EXPECT_EQ(images.load(), c.images) << "damage " << c.useDamage << ", repeat " << c.stillRepeatMs;
        stream->stop();
    }
}

TEST(ScreenCaptureX11, TicksComeAtTheAskedRateOnAverage) {
    REQUIRE_TEST_DISPLAY();
    struct Case {
        int fps;
        int ms;
        int images;
    };
    // A whole-millisecond step would give 62 at 60 a second (16 ms) and 303 in 10 s at 30 (33 ms).
    const Case cases[] = {{60, 1000, 60}, {30, 10000, 300}, {20, 1000, 20}};
    for (const Case& c : cases) {
        // Damage reports are off, so each tick hands an image and the count measures the timer
        // alone.
        CaptureOnTestClock screen(false);
        ASSERT_FALSE(screen.displays.empty());
        std::atomic<int> images{0};
        auto stream = screen.capture->createStream(screen.mainDisplayAt(c.fps), [&](const PixelBuffer&) { ++images; }, {},
                                                   &screen.error);
        ASSERT_TRUE(stream);
        ASSERT_FALSE(stream->start());
        // Steps of 10 ms are shorter than the shortest interval, 16.67 ms at 60 a second, so no
        // step holds two ticks that would merge into one capture.
        screen.tick(c.ms / 10, 10);
        EXPECT_EQ(images.load(), c.images) << c.fps << " a second for " << c.ms << " ms";
        stream->stop();
    }
}

TEST(ScreenCaptureX11, AnUnknownDisplayIsNotCaptured) {
    REQUIRE_TEST_DISPLAY();
    auto capture = makeX11ScreenCaptureForDisplay(testDisplay());
    CaptureDisplay ghost;
    // With no display of this ID, createStream must return null and fill in the error. The
    // handlers can be empty because no stream comes to use them.
    ghost.displayId = 0x7ffffff0;
    CaptureStreamConfiguration config;
    config.display = &ghost;
    OptionalError error;
    EXPECT_EQ(capture->createStream(config, {}, {}, &error), nullptr);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ScreenCaptureNoDisplayError) << error->message.toStdString();
}

TEST(ScreenCaptureX11, TheScreenIsCastEncodedAndDecodesToThePattern) {
    REQUIRE_TEST_DISPLAY();
    PatternCast cast;
    FakeClock& clock = cast.clock;
    Pattern& pattern = cast.pattern;
    PacketRecorder& recorder = cast.recorder;
    auto& source = cast.source;
    // The size of the cast picture, which need not be the screen's, so the sample points are
    // scaled from one to the other.
    const qint64 w = source->screenWidth.load(), h = source->screenHeight.load();

    source->startScreenCapture();
    ASSERT_TRUE(source->isCapturing());
    source->startScreenCapture();  // capturing: nothing
    // One capture per frame interval (the clock's), each waited for. The pattern is drawn again
    // before each: a still screen is not captured again.
    int shown = 0;
    auto tick = [&](int n) {
        for (int i = 0; i < n; ++i) {
            // Counted before the drawing, so that the wait at the end of the step is for a packet
            // sent after it.
            const int sent = recorder.sent.size();
            pattern.draw(shown);
            clock.advance(50);
            // sync finishes the capture, but the encoded packet may come later, so the loop polls
            // for it. While paused no packet is due, and the wait would just run out.
            source->captureQueue()->sync([] {});
            QCoreApplication::processEvents();
            if (!source->pauseCast.load()) {
                EXPECT_TRUE(waitUntil([&] { return recorder.sent.size() > sent; }, 10000));
            }
        }
    };
    tick(5);

    Decoder decoder;
    for (const auto& p : recorder.sent) decoder.feed(p.data);
    EXPECT_EQ(decoder.parameterSets(), 1) << "one start, one set of parameter sets";
    EXPECT_EQ(decoder.errors(), 0);
    ASSERT_GE(decoder.frames(), 3);
    ASSERT_EQ(decoder.width(), w);
    ASSERT_EQ(decoder.height(), h);
    for (int q = 0; q < 4; ++q) {
        const xcb_rectangle_t r = pattern.quarter(q);
        const int cx = int((r.x + r.width / 2) * w / pattern.width), cy = int((r.y + r.height / 2) * h / pattern.height);
        const Rgb got = decoder.yuvAround(cx, cy);
        // The encoder is lossy, so the comparison is made in YUV with a tolerance of 10, on an
        // average over a square at the quarter's centre, away from the colour edges.
        const Rgb want = toYuv(Pattern::kQuarters[q]);
        EXPECT_TRUE(near(got, want, 10)) << "quarter " << q << ": " << got.r << "," << got.g << "," << got.b
                                         << " wanted " << want.r << "," << want.g << "," << want.b;
    }

    // Paused: the capture goes on, no frame reaches the receivers.
    source->setPauseResumeMark(true);
    const int paused = recorder.sent.size();
    tick(4);
    EXPECT_EQ(recorder.sent.size(), paused);
    EXPECT_TRUE(source->isCapturing());
    source->setPauseResumeMark(false);

    // A receiver asks for another size: capture restarts with new parameter sets.
    const int before = recorder.sent.size();
    NotificationCenter::defaultCenter().post(
        kChangeEncoderAttributeRelated, QVariantMap{{"encoder_width", 960}, {"encoder_height", 540}, {"encoder_fps", 30}},
        {});
    EXPECT_FALSE(source->isCapturing());
    // The change has stopped the capture at once; the restart waits for this delay on the fake
    // clock.
    clock.advance(ScreenEncoder::kRestartDelayMs);
    ASSERT_TRUE(source->isCapturing());
    // The pattern turns by one place, so the second picture cannot be mistaken for a frame of the
    // first stream.
    shown = 1;
    tick(4);
    source->stopScreenCapture(true);
    EXPECT_FALSE(source->isCapturing());

    Decoder second;
    bool fromSets = false;
    for (int i = before; i < recorder.sent.size(); ++i) {
        const auto hd = MediaPacketHeader::parse(recorder.sent[i].data.constData(), recorder.sent[i].data.size());
        // Frames of the old stream may still come ahead of the new parameter sets. The second
        // decoder starts at the sets, because it cannot decode frames without them.
        if (hd->streamType == MediaPacketHeader::kParameterSets) fromSets = true;
        if (fromSets) second.feed(recorder.sent[i].data);
    }
    EXPECT_EQ(second.errors(), 0);
    ASSERT_EQ(second.width(), 960);
    ASSERT_EQ(second.height(), 540);
    for (int q = 0; q < 4; ++q) {
        const xcb_rectangle_t r = pattern.quarter(q);
        // Scales the quarter's centre from screen to picture: on a 1280x720 screen the centre of
        // quarter 3, 960,540, becomes 720,405.
        const int cx = (r.x + r.width / 2) * 960 / pattern.width, cy = (r.y + r.height / 2) * 540 / pattern.height;
        EXPECT_TRUE(near(second.yuvAround(cx, cy), toYuv(Pattern::kQuarters[(q + 1) % 4]), 10)) << "quarter " << q;
    }
}

TEST(ScreenCaptureX11, ACastOfAStillScreenEncodesChangesRepeatsAndKeyFrameRequestsOnly) {
    REQUIRE_TEST_DISPLAY();
    PatternCast c;
    auto frames = [&] {
        int n = 0;
        for (const auto& p : c.recorder.sent) {
            // Adds 1 for a packet that is not a parameter set, so the sum is the number of encoded
            // frames sent.
            n += MediaPacketHeader::parse(p.data.constData(), p.data.size())->streamType != MediaPacketHeader::kParameterSets;
        }
        return n;
    };
    // One tick of the capture, its encode and the delivery of what came out of it.
    auto tick = [&](int n = 1) {
        for (int i = 0; i < n; ++i) {
            c.clock.advance(50);
            c.source->captureQueue()->sync([] {});
            QCoreApplication::processEvents();
        }
    };

    c.source->startScreenCapture();
    ASSERT_TRUE(c.source->isCapturing());
    tick();
    ASSERT_TRUE(waitUntil([&] { return frames() == 1; }, 10000));
    // Ten ticks are 500 ms, less than the repeat time, so a second frame here would be one encoded
    // for nothing.
    tick(10);
    EXPECT_EQ(frames(), 1) << "no encoded frame of a still screen after the first";

    c.pattern.draw(2);
    tick();
    ASSERT_TRUE(waitUntil([&] { return frames() == 2; }, 10000)) << "a change is encoded within one tick";
    tick(3);
    EXPECT_EQ(frames(), 2);

    NotificationCenter::defaultCenter().post(kChangeEncoderAttributeRelated, QVariantMap{{"encoder_req_idr", 1}}, {});
    tick();
    ASSERT_TRUE(waitUntil([&] { return frames() == 3; }, 10000)) << "a key frame asked of a still screen";
    // The request is taken back so that the repeat further down can come as an ordinary frame,
    // which the check of frames[3] expects.
    NotificationCenter::defaultCenter().post(kChangeEncoderAttributeRelated, QVariantMap{{"encoder_req_idr", 0}}, {});

    // One tick short of the repeat time, counted from the key frame: for 2000 ms that is 39 ticks,
    // and the next tick is the fortieth.
    tick(ScreenEncoder::kStillScreenRepeatMs / 50 - 1);
    EXPECT_EQ(frames(), 3);
    tick();
    ASSERT_TRUE(waitUntil([&] { return frames() == 4; }, 10000)) << "a still screen is sent again after 2 s";
    c.source->stopScreenCapture(true);

    FakeVideoSink sink;
    Decoder decoder;
    for (const auto& p : c.recorder.sent) {
        // The same packets go to both: the sink is asked for key-frame flags and protocol errors,
        // the decoder for average colours.
        sink.feed(p.data);
        decoder.feed(p.data);
    }
    EXPECT_EQ(sink.decodeErrors, 0);
    EXPECT_TRUE(sink.protocolErrors.isEmpty());
    // In order: the first picture, the change, the requested key frame and the repeat.
    ASSERT_EQ(sink.frames.size(), 4);
    EXPECT_TRUE(sink.frames[0].keyFrame);
    EXPECT_FALSE(sink.frames[1].keyFrame);
    EXPECT_TRUE(sink.frames[2].keyFrame) << "the requested key frame";
    EXPECT_FALSE(sink.frames[3].keyFrame);
    const qint64 w = c.source->screenWidth.load(), h = c.source->screenHeight.load();
    ASSERT_EQ(decoder.width(), w);
    for (int q = 0; q < 4; ++q) {
        const xcb_rectangle_t r = c.pattern.quarter(q);
        const int cx = int((r.x + r.width / 2) * w / c.pattern.width), cy = int((r.y + r.height / 2) * h / c.pattern.height);
        EXPECT_TRUE(near(decoder.yuvAround(cx, cy), toYuv(Pattern::kQuarters[(q + 2) % 4]), 10)) << "quarter " << q;
    }
}

TEST(ScreenCaptureX11, TheExtendedDisplayIsCapturedAndItsLossEndsCapture) {
    REQUIRE_TEST_DISPLAY();
    FakeClock clock;
    clock.install();
    Pattern pattern(testDisplay());
    pattern.warpPointer(0, 0);
    // The atom serves twice, as the name of the RandR monitor and as the ID of the virtual
    // display.
    const xcb_atom_t name = pattern.atom("QUORVI-CAPTURE-TEST");
    const QRect right(pattern.width / 2, 0, pattern.width / 2, pattern.height);
    ASSERT_TRUE(pattern.addMonitor(name, right));
    // Set before the source is made, whose screen size must be that of the right half straight
    // after construction.
    QuorviGlobal::setVirtualDisplayID(name);

    VideoSockListManager socks;
    CastMoreListManager more;
    auto source =
        std::make_shared<SCKVideoStream>(true, false, makeX11ScreenCaptureForDisplay(testDisplay()), &socks, &more);
    PacketRecorder recorder;
    source->setDelegate(&recorder);
    EXPECT_EQ(source->screenWidth.load(), right.width());
    EXPECT_EQ(source->screenHeight.load(), right.height());
    source->startScreenCapture();
    ASSERT_TRUE(source->isCapturing());
    for (int i = 0; i < 3; ++i) {
        const int sent = recorder.sent.size();
        pattern.draw(0);
        clock.advance(50);
        source->captureQueue()->sync([] {});
        ASSERT_TRUE(waitUntil([&] { return recorder.sent.size() > sent; }, 10000));
    }
    Decoder decoder;
    for (const auto& p : recorder.sent) decoder.feed(p.data);
    // The picture covers the monitor alone and its coordinates start at the monitor's corner, so
    // the sample points below carry no offset of right.x().
    ASSERT_EQ(decoder.width(), right.width());
    // The right half: the top-right and bottom-right quarters.
    EXPECT_TRUE(near(decoder.yuvAround(right.width() / 2, right.height() / 4), toYuv(Pattern::kQuarters[1]), 10));
    EXPECT_TRUE(near(decoder.yuvAround(right.width() / 2, right.height() * 3 / 4), toYuv(Pattern::kQuarters[3]), 10));

    // The display goes: one restart is tried, it finds no display, capture ends.
    pattern.removeMonitor(name);
    clock.advance(50);
    source->captureQueue()->sync([] {});
    // Not capturing could also be true between the loss and the restart, so the retry must have
    // happened as well before the end counts as final.
    EXPECT_TRUE(waitUntil([&] { return !source->isCapturing() && source->hasRetriedAfterPickerChange(); }, 5000));
    // recorder is declared after source and would be destroyed first, so the source is let go here
    // while its delegate still exists.
    source.reset();
}
