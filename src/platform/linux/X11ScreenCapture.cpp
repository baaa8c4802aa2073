// Screen capture on X11: MIT-SHM copies the monitor's pixels, RandR tells the monitors and
// reports when one goes away, XFixes gives the cursor image that is drawn into each capture,
// and Damage tells whether anything changed since the last image, so a still screen costs no
// copy, conversion or encode.

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/ScreenCapture.h"
#include "platform/SerialQueue.h"
#include "platform/linux/RandrMonitors.h"
#include "platform/linux/XcbReply.h"

#include <QByteArray>
#include <QPoint>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

namespace {

Error captureError(int code, const QString& message) { return Error{kScreenCaptureErrorDomain, code, message}; }

// One connection with the extensions capture needs.
struct X11Connection {
    xcb_connection_t* conn = nullptr;
    xcb_screen_t* screen = nullptr;
    bool randr15 = false;
    bool shm = false;
    bool xfixes = false;
    bool damage = false;
    uint8_t damageFirstEvent = 0;
    uint8_t xfixesFirstEvent = 0;

    explicit X11Connection(const QByteArray& displayName) {
        conn = xcb_connect(displayName.isEmpty() ? nullptr : displayName.constData(), nullptr);
        if (xcb_connection_has_error(conn)) {
            xcb_disconnect(conn);
            conn = nullptr;
            return;
        }
        screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
        if (const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_randr_id); ext && ext->present) {
            XcbReply<xcb_randr_query_version_reply_t> v(
                xcb_randr_query_version_reply(conn, xcb_randr_query_version(conn, 1, 5), nullptr));
            randr15 = v && (v->major_version > 1 || v->minor_version >= 5);
        }
        if (const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_shm_id); ext && ext->present) {
            XcbReply<xcb_shm_query_version_reply_t> v(xcb_shm_query_version_reply(conn, xcb_shm_query_version(conn), nullptr));
            shm = bool(v);
        }
        if (const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_xfixes_id);
            ext && ext->present) {
            XcbReply<xcb_xfixes_query_version_reply_t> v(
                xcb_xfixes_query_version_reply(conn, xcb_xfixes_query_version(conn, 4, 0), nullptr));
            xfixes = v && v->major_version >= 1;
            xfixesFirstEvent = ext->first_event;
        }
        if (const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_damage_id);
            ext && ext->present) {
            XcbReply<xcb_damage_query_version_reply_t> v(
                xcb_damage_query_version_reply(conn, xcb_damage_query_version(conn, 1, 1), nullptr));
            damage = bool(v);
            damageFirstEvent = ext->first_event;
        }
    }
    ~X11Connection() {
        if (conn) xcb_disconnect(conn);
    }
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    bool ok() const { return conn && screen; }

    // 32 bits per pixel in the root's depth, the layout handed on as BGRA.
    bool rootIs32Bit() const {
        const xcb_setup_t* setup = xcb_get_setup(conn);
        for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
            if (it.data->depth == screen->root_depth) return it.data->bits_per_pixel == 32;
        }
        return false;
    }

    std::vector<CaptureDisplay> displays() {
        std::vector<CaptureDisplay> out;
        if (!ok()) return out;
        const std::vector<RandrMonitor> monitors = randr15 ? randrMonitors(conn, screen->root) : std::vector<RandrMonitor>{};
        const RandrMonitor* main = mainRandrMonitor(monitors);
        if (main) out.push_back({main->name, {main->outputs.begin(), main->outputs.end()}, main->rect, true, {}});
        for (const RandrMonitor& m : monitors) {
            if (&m != main) out.push_back({m.name, {m.outputs.begin(), m.outputs.end()}, m.rect, false, {}});
        }
        if (out.empty()) out.push_back({0, {}, QRect(0, 0, screen->width_in_pixels, screen->height_in_pixels), true, {}});
        return out;
    }
};

// Where a cursor image lands in the captured area's coordinates.
QRect cursorRect(const XcbReply<xcb_xfixes_get_cursor_image_reply_t>& cursor, const QRect& area) {
    if (!cursor) return {};
    return QRect(cursor->x - cursor->xhot - area.x(), cursor->y - cursor->yhot - area.y(), cursor->width,
                 cursor->height) &
           QRect(QPoint(0, 0), area.size());
}

// Premultiplied ARGB cursor pixels over the BGRX image.
void drawCursor(const XcbReply<xcb_xfixes_get_cursor_image_reply_t>& cursor, uint8_t* pixels, const QRect& area,
                int bytesPerRow) {
    if (!cursor) return;
    const uint32_t* src = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
    const int left = cursor->x - cursor->xhot - area.x();
    const int top = cursor->y - cursor->yhot - area.y();
    for (int cy = 0; cy < cursor->height; ++cy) {
        const int y = top + cy;
        if (y < 0 || y >= area.height()) continue;
        for (int cx = 0; cx < cursor->width; ++cx) {
            const int x = left + cx;
            if (x < 0 || x >= area.width()) continue;
            const uint32_t argb = src[cy * cursor->width + cx];
            const uint32_t a = argb >> 24;
            if (!a) continue;
            uint8_t* px = pixels + size_t(y) * bytesPerRow + size_t(x) * 4;
            const uint32_t keep = 255 - a;
            px[0] = uint8_t(std::min<uint32_t>(255, (argb & 0xff) + px[0] * keep / 255));
            px[1] = uint8_t(std::min<uint32_t>(255, ((argb >> 8) & 0xff) + px[1] * keep / 255));
            px[2] = uint8_t(std::min<uint32_t>(255, ((argb >> 16) & 0xff) + px[2] * keep / 255));
        }
    }
}

// The questions a capture asks the server, sent together before any answer is awaited, so a
// capture waits on the server once for all of them rather than once for each. An answer not
// taken is discarded with its request.
struct CaptureRequests {
    // A request sent whose answer is still the caller's to take.
    template <typename Cookie>
    struct Sent {
        Cookie cookie{};
        bool pending = false;
        void set(Cookie c) {
            cookie = c;
            pending = true;
        }
        // The cookie, once; false when there is none to take.
        bool take(Cookie* out) {
            if (!pending) return false;
            pending = false;
            *out = cookie;
            return true;
        }
    };

    xcb_connection_t* conn = nullptr;
    Sent<xcb_randr_get_monitors_cookie_t> monitors;
    Sent<xcb_query_pointer_cookie_t> pointer;
    Sent<xcb_xfixes_get_cursor_image_cookie_t> cursor;

    explicit CaptureRequests(xcb_connection_t* c) : conn(c) {}
    ~CaptureRequests() {
        if (monitors.pending) xcb_discard_reply(conn, monitors.cookie.sequence);
        if (pointer.pending) xcb_discard_reply(conn, pointer.cookie.sequence);
        if (cursor.pending) xcb_discard_reply(conn, cursor.cookie.sequence);
    }
    CaptureRequests(const CaptureRequests&) = delete;
    CaptureRequests& operator=(const CaptureRequests&) = delete;

    std::vector<RandrMonitor> takeMonitors() {
        xcb_randr_get_monitors_cookie_t c;
        return monitors.take(&c) ? randrMonitors(conn, c) : std::vector<RandrMonitor>{};
    }
    XcbReply<xcb_query_pointer_reply_t> takePointer() {
        xcb_query_pointer_cookie_t c;
        if (!pointer.take(&c)) return nullptr;
        return XcbReply<xcb_query_pointer_reply_t>(xcb_query_pointer_reply(conn, c, nullptr));
    }
    XcbReply<xcb_xfixes_get_cursor_image_reply_t> takeCursor() {
        xcb_xfixes_get_cursor_image_cookie_t c;
        if (!cursor.take(&c)) return nullptr;
        return XcbReply<xcb_xfixes_get_cursor_image_reply_t>(xcb_xfixes_get_cursor_image_reply(conn, c, nullptr));
    }
};

// The state of one stream, shared with the capture blocks still queued.
struct StreamState {
    X11Connection x;
    CaptureStreamConfiguration config;
    CaptureStream::FrameHandler onFrame;
    CaptureStream::StoppedHandler onStopped;
    quint32 displayId = 0;
    bool wholeScreen = false;
    QRect area;

    xcb_shm_seg_t seg = 0;
    int shmId = -1;
    uint8_t* shmAddr = nullptr;
    size_t shmSize = 0;
    QByteArray lastImage;  // changesOnly: what was handed last

    // What changed since the last image, when the server reports damage (tracksDamage).
    bool tracksDamage = false;
    xcb_damage_damage_t damageId = 0;
    bool changePending = true;  // nothing handed yet counts as a change
    QRect lastArea;
    QPoint lastPointer{-1, -1};
    qint64 lastImageMs = 0;

    // What changed since the last image handed, in the area's coordinates, so the consumer
    // redoes only that (series 0: not known).
    quint64 series = 0;
    quint64 sequence = 0;
    std::vector<QRect> changed;
    bool allChanged = true;
    QRect lastCursor;  // drawn into the last image; the next one has the screen there again
    qint64 lastWholeMs = 0;

    std::atomic<bool> running{false};
    std::atomic<bool> inFlight{false};
    std::atomic<bool> tickMissed{false};
    std::mutex captureMutex;  // held for a capture; stop takes it to wait the last one out

    explicit StreamState(const QByteArray& name) : x(name) {}
    ~StreamState() {
        releaseShm();
        if (damageId && x.conn) xcb_damage_destroy(x.conn, damageId);
    }

    // Damage reports every drawn rectangle of the root window and what it contains; XFixes
    // reports a new cursor image. The pointer's moves come from a query on each tick.
    void trackDamage() {
        if (!x.damage || (!config.changesOnly && config.stillRepeatMs <= 0)) return;
        damageId = xcb_generate_id(x.conn);
        xcb_generic_error_t* err = xcb_request_check(
            x.conn, xcb_damage_create_checked(x.conn, damageId, x.screen->root, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES));
        if (err) {
            std::free(err);
            damageId = 0;
            return;
        }
        if (config.showsCursor && x.xfixes) {
            xcb_xfixes_select_cursor_input(x.conn, x.screen->root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
        }
        xcb_flush(x.conn);
        tracksDamage = true;
        series = PixelBuffer::newSeries();
    }

    // What every tick asks the server: the monitors (to follow the display) and the pointer (when
    // damage is tracked).
    void sendRequests(CaptureRequests& requests) {
        if (!wholeScreen) requests.monitors.set(xcb_randr_get_monitors(x.conn, x.screen->root, 1));
        if (tracksDamage) requests.pointer.set(xcb_query_pointer(x.conn, x.screen->root));
    }

    // The cursor image (when it is drawn in) is asked for only by a tick that takes an image,
    // sent with the image's request: a still tick does not have the whole image carried over.
    void sendCursorRequest(CaptureRequests& requests) {
        if (config.showsCursor && x.xfixes) requests.cursor.set(xcb_xfixes_get_cursor_image(x.conn));
    }

    // Whether the captured area changed since the last image handed.
    bool takeChange(CaptureRequests& requests) {
        if (area != lastArea) changePending = true;
        // The pointer's answer is also the round trip after which every damage the server made
        // before this tick is in the event queue.
        const XcbReply<xcb_query_pointer_reply_t> pointer = requests.takePointer();
        // A cursor is at most this far from its hot spot.
        constexpr int kCursorReach = 64;
        auto cursorNearArea = [&](QPoint p) {
            return QRect(p.x() - kCursorReach, p.y() - kCursorReach, 2 * kCursorReach, 2 * kCursorReach).intersects(area);
        };
        if (pointer && config.showsCursor) {
            const QPoint now(pointer->root_x, pointer->root_y);
            if (now != lastPointer && (cursorNearArea(now) || cursorNearArea(lastPointer))) changePending = true;
            lastPointer = now;
        }
        bool damaged = false;
        while (xcb_generic_event_t* e = xcb_poll_for_event(x.conn)) {
            const uint8_t type = e->response_type & 0x7f;
            if (type == uint8_t(x.damageFirstEvent + XCB_DAMAGE_NOTIFY)) {
                const auto* d = reinterpret_cast<const xcb_damage_notify_event_t*>(e);
                damaged = true;
                const QRect r = QRect(d->area.x, d->area.y, d->area.width, d->area.height) & area;
                if (!r.isEmpty()) {
                    changePending = true;
                    noteChange(r.translated(-area.topLeft()));
                }
            } else if (x.xfixes && type == uint8_t(x.xfixesFirstEvent + XCB_XFIXES_CURSOR_NOTIFY)) {
                if (config.showsCursor && (!pointer || cursorNearArea(lastPointer))) changePending = true;
            }
            std::free(e);
        }
        // Every rectangle is reported whatever the region holds; emptying it keeps the
        // server's bookkeeping small.
        if (damaged) xcb_damage_subtract(x.conn, damageId, XCB_NONE, XCB_NONE);
        return changePending;
    }

    // A tick on which nothing changed hands nothing, unless the still image is due again or
    // the consumer wants one.
    bool skipsThisTick(CaptureRequests& requests) {
        if (!tracksDamage || takeChange(requests)) return false;
        if (config.changesOnly) return true;
        if (Clock::current().monotonicMs() - lastImageMs >= config.stillRepeatMs) return false;
        return !(config.wantsImage && config.wantsImage());
    }

    void noteChange(const QRect& r) {
        // Beyond this many pieces the whole image is redone anyway.
        constexpr size_t kMostPieces = 4096;
        if (allChanged || config.changesOnly) return;
        if (changed.size() >= kMostPieces) {
            allChanged = true;
            changed.clear();
            return;
        }
        changed.push_back(r);
    }

    // Labels the image with what changed since the last one handed: the damage, where the
    // cursor was and is, or everything on a new area. Now and then the whole image is marked,
    // so a drawing the server never reported does not stay wrong for good.
    void labelChanges(PixelBuffer& image, const QRect& cursor) {
        if (!tracksDamage) return;
        constexpr qint64 kWholeEveryMs = 2000;
        const qint64 now = Clock::current().monotonicMs();
        if (area != lastArea || now - lastWholeMs >= kWholeEveryMs) allChanged = true;
        image.series = series;
        image.sequence = ++sequence;
        if (allChanged) {
            image.changed = {QRect(QPoint(0, 0), area.size())};
            lastWholeMs = now;
        } else {
            image.changed = std::move(changed);
            if (!lastCursor.isEmpty()) image.changed.push_back(lastCursor);
            if (!cursor.isEmpty()) image.changed.push_back(cursor);
        }
        changed.clear();
        allChanged = false;
        lastCursor = cursor;
    }

    void imageHanded() {
        changePending = false;
        lastArea = area;
        lastImageMs = Clock::current().monotonicMs();
    }

    void releaseShm() {
        if (seg && x.conn) xcb_shm_detach(x.conn, seg);
        if (shmAddr) shmdt(shmAddr);
        seg = 0;
        shmAddr = nullptr;
        shmSize = 0;
    }

    bool attachShm(size_t bytes) {
        releaseShm();
        shmId = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (shmId < 0) return false;
        void* addr = shmat(shmId, nullptr, 0);
        if (addr == reinterpret_cast<void*>(-1)) {
            shmctl(shmId, IPC_RMID, nullptr);
            return false;
        }
        shmAddr = static_cast<uint8_t*>(addr);
        shmSize = bytes;
        seg = xcb_generate_id(x.conn);
        xcb_generic_error_t* err = xcb_request_check(x.conn, xcb_shm_attach_checked(x.conn, seg, shmId, 0));
        // The segment goes once both sides let go of it.
        shmctl(shmId, IPC_RMID, nullptr);
        if (err) {
            std::free(err);
            seg = 0;
            releaseShm();
            return false;
        }
        return true;
    }

    // Follows the display's place; false when it is gone. RandR reports no event when a
    // monitor is deleted, so the monitors are read on every capture (one small request).
    bool followDisplay(CaptureRequests& requests) {
        if (wholeScreen) return true;
        const std::vector<RandrMonitor> monitors = requests.takeMonitors();
        const RandrMonitor* m = findRandrMonitor(monitors, displayId);
        if (!m) return false;
        area = m->rect;
        return true;
    }

    // One capture; the image goes to onFrame.
    void captureOnce() {
        std::lock_guard lock(captureMutex);
        if (!running.load()) return;
        CaptureRequests requests(x.conn);
        sendRequests(requests);
        if (!followDisplay(requests)) {
            running.store(false);
            if (onStopped) onStopped(captureError(ScreenCaptureSourceGoneError, "The captured display went away"));
            return;
        }
        if (area.isEmpty()) return;
        if (skipsThisTick(requests)) return;
        const int bytesPerRow = area.width() * 4;
        const size_t bytes = size_t(bytesPerRow) * area.height();
        uint8_t* pixels = nullptr;
        XcbReply<xcb_get_image_reply_t> plain;
        if (x.shm) {
            if (bytes > shmSize && !attachShm(bytes)) x.shm = false;
        }
        if (x.shm) {
            const xcb_shm_get_image_cookie_t image =
                xcb_shm_get_image(x.conn, x.screen->root, qint16(area.x()), qint16(area.y()), quint16(area.width()),
                                  quint16(area.height()), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0);
            sendCursorRequest(requests);
            XcbReply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(x.conn, image, nullptr));
            if (!r) return;  // the area is off the screen for the moment (a size change)
            pixels = shmAddr;
        } else {
            const xcb_get_image_cookie_t image =
                xcb_get_image(x.conn, XCB_IMAGE_FORMAT_Z_PIXMAP, x.screen->root, qint16(area.x()), qint16(area.y()),
                              quint16(area.width()), quint16(area.height()), ~0u);
            sendCursorRequest(requests);
            plain.reset(xcb_get_image_reply(x.conn, image, nullptr));
            if (!plain || size_t(xcb_get_image_data_length(plain.get())) < bytes) return;
            pixels = xcb_get_image_data(plain.get());
        }
        QRect cursor;
        if (config.showsCursor && x.xfixes) {
            const XcbReply<xcb_xfixes_get_cursor_image_reply_t> image = requests.takeCursor();
            drawCursor(image, pixels, area, bytesPerRow);
            cursor = cursorRect(image, area);
        }

        imageHanded();
        if (config.changesOnly) {
            if (lastImage.size() == qsizetype(bytes) && std::memcmp(lastImage.constData(), pixels, bytes) == 0) return;
            // A new array each time: the previous image may still be held by the receiver of it.
            lastImage = QByteArray(reinterpret_cast<const char*>(pixels), qsizetype(bytes));
            if (onFrame) onFrame(PixelBuffer::fromBytes(lastImage, area.width(), area.height(), bytesPerRow));
            return;
        }
        PixelBuffer image;
        image.data = pixels;
        image.width = area.width();
        image.height = area.height();
        image.bytesPerRow = bytesPerRow;
        labelChanges(image, cursor);
        if (onFrame) onFrame(image);
    }
};

class X11CaptureStream final : public CaptureStream {
public:
    explicit X11CaptureStream(std::shared_ptr<StreamState> state) : state_(std::move(state)) {}
    ~X11CaptureStream() override { stop(); }

    OptionalError start() override {
        if (state_->running.load()) return std::nullopt;
        state_->running.store(true);
        std::weak_ptr<StreamState> weak = state_;
        SerialQueue* queue = state_->config.queue;
        auto tick = [weak, queue] {
            auto state = weak.lock();
            if (!state || !state->running.load()) return;
            // A tick on the capture queue itself captures at once: the timer lives there.
            if (!queue || queue->isCurrent()) {
                state->captureOnce();
                return;
            }
            // A capture still running on the queue: this tick is not queued behind it, but the
            // capture runs once more as soon as the running one ends, so one slow frame does not
            // cost a whole interval.
            if (state->inFlight.exchange(true)) {
                state->tickMissed.store(true);
                return;
            }
            // A miss noted just as the last capture ended is made up for by this one.
            state->tickMissed.store(false);
            queue->async([state] {
                do {
                    state->captureOnce();
                } while (state->tickMissed.exchange(false) && state->running.load());
                state->inFlight.store(false);
            });
        };
        // The timer ticks on the capture queue's own thread, so a busy main thread neither
        // delays captures nor pays a wake-up for each.
        withTimerThread([&] {
            onTick_ = std::move(tick);
            timer_ = Clock::current().createTimer();
            firstTickMs_ = Clock::current().monotonicMs();
            ticks_ = 0;
            armNextTick();
        });
        return std::nullopt;
    }

    OptionalError stop() override {
        withTimerThread([&] {
            if (timer_) timer_->stop();
            timer_.reset();
        });
        state_->running.store(false);
        // Waits out a capture in progress so no image follows the stop.
        { std::lock_guard lock(state_->captureMutex); }
        return std::nullopt;
    }

    bool isRunning() const override { return state_->running.load(); }

private:
    // Ticks at the asked rate on average (30 a second is 33, 33 and 34 ms), not at the
    // whole-millisecond interval nearest it; a schedule fallen more than a frame behind starts
    // again from now rather than catching up in a burst. Runs where the timer lives.
    void armNextTick() {
        const qint64 fps = std::max<qint64>(1, state_->config.fps);
        const qint64 now = Clock::current().monotonicMs();
        qint64 due = firstTickMs_ + (++ticks_) * 1000 / fps;
        if (due + 1000 / fps < now) {
            firstTickMs_ = now;
            ticks_ = 1;
            due = now + 1000 / fps;
        }
        timer_->start(std::max<qint64>(0, due - now), false, [this] {
            armNextTick();
            onTick_();
        });
    }

    // Runs block where the timer lives: on the capture queue when there is one.
    void withTimerThread(const std::function<void()>& block) {
        if (SerialQueue* queue = state_->config.queue) {
            queue->sync(block);
        } else {
            block();
        }
    }

    std::shared_ptr<StreamState> state_;
    std::unique_ptr<Timer> timer_;
    std::function<void()> onTick_;
    qint64 firstTickMs_ = 0;
    qint64 ticks_ = 0;
};

class X11ScreenCapture final : public ScreenCapture {
public:
    X11ScreenCapture(QByteArray displayName, bool useDamage)
        : displayName_(std::move(displayName)), useDamage_(useDamage) {}

    std::vector<CaptureDisplay> displays(OptionalError* error) override {
        X11Connection x(displayName_);
        if (!x.ok()) {
            if (error) *error = captureError(ScreenCaptureConnectionError, "No X display");
            return {};
        }
        return x.displays();
    }

    std::unique_ptr<CaptureStream> createStream(const CaptureStreamConfiguration& configuration,
                                                CaptureStream::FrameHandler onFrame,
                                                CaptureStream::StoppedHandler onStopped, OptionalError* error) override {
        auto fail = [&](int code, const QString& message) -> std::unique_ptr<CaptureStream> {
            if (error) *error = captureError(code, message);
            return nullptr;
        };
        if (!configuration.display) return fail(ScreenCaptureNoDisplayError, "No display to capture");
        auto state = std::make_shared<StreamState>(displayName_);
        if (!state->x.ok()) return fail(ScreenCaptureConnectionError, QString("No X display %1").arg(QString::fromLocal8Bit(displayName_)));
        if (!state->x.rootIs32Bit()) return fail(ScreenCaptureFailedError, "The screen has no 32-bit pixel format");
        state->config = configuration;
        state->config.display = nullptr;
        state->onFrame = std::move(onFrame);
        state->onStopped = std::move(onStopped);
        state->displayId = configuration.display->displayId;
        state->wholeScreen = configuration.display->displayId == 0;
        // The display as this connection sees it now.
        const std::vector<CaptureDisplay> all = state->x.displays();
        const CaptureDisplay* d = state->wholeScreen ? (all.empty() ? nullptr : &all.front())
                                                     : ScreenCapture::findDisplay(all, state->displayId);
        if (!d) return fail(ScreenCaptureNoDisplayError, "The display is not there");
        state->area = d->frame;
        if (!useDamage_) state->x.damage = false;
        state->trackDamage();
        return std::make_unique<X11CaptureStream>(std::move(state));
    }

private:
    QByteArray displayName_;
    bool useDamage_;
};

class LinuxCaptureSystemVersion final : public CaptureSystemVersion {
public:
    bool hasShareableContentCapture() const override { return true; }
    bool hasExtendedDisplayCapture() const override { return true; }
    bool hasContentSharingPicker() const override { return false; }
};

}  // namespace

std::shared_ptr<ScreenCapture> makeX11ScreenCapture() { return std::make_shared<X11ScreenCapture>(QByteArray(), true); }

std::shared_ptr<ScreenCapture> makeX11ScreenCaptureForDisplay(const QString& displayName, bool useDamage) {
    return std::make_shared<X11ScreenCapture>(displayName.toLocal8Bit(), useDamage);
}

CaptureSystemVersion& linuxCaptureSystemVersion() {
    static LinuxCaptureSystemVersion version;
    return version;
}
