#include "ScreenLook.h"

#include "PrivateXServer.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QMap>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

namespace {

// What the server's process is doing: its state, the CPU time it has used and the system call
// it waits in (with the file it writes to, when it writes), or that it is gone.
struct ServerState {
    bool running = false;
    char state = '?';
    qint64 cpuTicks = 0;
    QString waitsIn;
};
ServerState serverState(qint64 pid) {
    ServerState out;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly)) return out;
    // The fields after the command's name (which may hold spaces): state is the first, user and
    // system time the 12th and 13th.
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13 || fields[0] == "Z" || fields[0] == "X") return out;
    out.running = true;
    out.state = fields[0].at(0);
    out.cpuTicks = fields[11].toLongLong() + fields[12].toLongLong();
    QFile call(QStringLiteral("/proc/%1/syscall").arg(pid));
    if (call.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> args = call.readAll().trimmed().split(' ');
        bool numeric = false;
        const int number = args.value(0).toInt(&numeric);
        // The calls a server waits in, by their x86-64 numbers.
        static const QMap<int, QString> names{{0, "read"},      {1, "write"},  {7, "poll"},        {20, "writev"},
                                               {23, "select"},  {44, "sendto"}, {46, "sendmsg"},   {232, "epoll_wait"},
                                               {270, "pselect6"}, {271, "ppoll"}, {281, "epoll_pwait"}};
        out.waitsIn = numeric ? names.value(number, QStringLiteral("system call %1").arg(number)) : QString::fromLatin1(args.value(0));
        if (numeric && (number == 1 || number == 20 || number == 44 || number == 46)) {
            const int fd = int(args.value(1).toLongLong(nullptr, 16));
            out.waitsIn += QStringLiteral(" to fd %1 (%2)").arg(fd).arg(QFile::symLinkTarget(QStringLiteral("/proc/%1/fd/%2").arg(pid).arg(fd)));
        }
    }
    return out;
}

QString describe(const QString& display, const ServerState& before, const ServerState& after) {
    if (!after.running) return QStringLiteral("the X server of %1 is gone").arg(display);
    const qint64 ticks = after.cpuTicks - before.cpuTicks;
    QString doing = after.state == 'T' || after.state == 't' ? QStringLiteral("is stopped")
                    : ticks >= 10                            ? QStringLiteral("is busy")
                    : after.waitsIn.startsWith(QLatin1String("write")) || after.waitsIn.startsWith(QLatin1String("send"))
                        ? QStringLiteral("is held up writing")
                        : QStringLiteral("idles without reading this client: another client holds it (a server grab), "
                                         "or it lost track of this connection");
    return QStringLiteral("the X server of %1 %2 (state %3, %4 ticks of CPU meanwhile, in %5)")
        .arg(display, doing)
        .arg(QChar::fromLatin1(after.state))
        .arg(ticks)
        .arg(after.waitsIn.isEmpty() ? QStringLiteral("an unknown call") : after.waitsIn);
}

// The process at the other end of a local socket (the listening server), 0 if not known.
qint64 peerPid(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 ? peer.pid : 0;
}

// An X connection on the socket whose setup the server answers by the deadline, or null. xcb
// waits for the setup without a timeout: it runs on a thread of its own, and a server that does
// not answer has the socket shut under it. xcb owns the socket from here on.
xcb_connection_t* connectBy(int fd, const QDeadlineTimer& deadline) {
    std::future<xcb_connection_t*> setup = std::async(std::launch::async, [fd] { return xcb_connect_to_fd(fd, nullptr); });
    if (setup.wait_for(std::chrono::milliseconds(deadline.remainingTime())) != std::future_status::ready)
        ::shutdown(fd, SHUT_RDWR);
    xcb_connection_t* c = setup.get();
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return nullptr;
    }
    return c;
}

// The answer to one request by the deadline, waiting on the connection's socket; false if the
// server sent none by then. An error for an answer leaves *reply null.
template <typename Reply>
bool replyBy(xcb_connection_t* c, unsigned int sequence, const QDeadlineTimer& deadline, Reply** out) {
    *out = nullptr;
    xcb_flush(c);
    for (;;) {
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (xcb_poll_for_reply(c, sequence, &reply, &error)) {
            free(error);
            *out = static_cast<Reply*>(reply);
            return true;
        }
        if (xcb_connection_has_error(c) || deadline.hasExpired()) return false;
        pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&p, 1, int(std::max<qint64>(1, deadline.remainingTime())));
    }
}

}  // namespace

QImage grabScreen(const QString& display, QString* failure, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    const int fd = connectToDisplay(display);
    if (fd < 0) {
        if (failure) *failure = QStringLiteral("no X server takes connections on %1: it is gone").arg(display);
        return QImage();
    }
    const qint64 pid = peerPid(fd);
    const ServerState before = serverState(pid);
    const auto fail = [&](const QString& what) {
        if (failure) *failure = what + QStringLiteral(": ") + describe(display, before, serverState(pid));
        return QImage();
    };
    xcb_connection_t* c = connectBy(fd, deadline);
    if (!c) return fail(QStringLiteral("no connection to the X server within %1 ms").arg(timeoutMs));
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_get_image_reply_t* r = nullptr;
    const bool answered = replyBy(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, 0, 0, s->width_in_pixels, s->height_in_pixels, ~0u).sequence,
        deadline, &r);
    QImage out;
    // A 24-bit screen hands out 32-bit pixels, as QImage's RGB32 keeps them.
    if (r && r->depth == 24 && xcb_get_image_data_length(r) == s->width_in_pixels * s->height_in_pixels * 4) {
        out = QImage(xcb_get_image_data(r), s->width_in_pixels, s->height_in_pixels, QImage::Format_RGB32).copy();
    }
    free(r);
    xcb_disconnect(c);
    if (!answered) return fail(QStringLiteral("the screen was not read within %1 ms").arg(timeoutMs));
    if (failure) failure->clear();
    return out;
}

// The application cannot be asked where its widgets are, so the test finds the Connect button
// the way a person does, by its look: a box drawn with a light grey border (straight top and
// bottom edges of one width) around a title in the accent colour. The list page has no other
// such box: the refresh icon, links and the round arrow button have no border, and the search
// page's picture is neither wide nor white inside.
QList<QRect> accentTitledBoxes(const QImage& image) {
    const auto grey = [](QRgb p) {
        return std::abs(qRed(p) - qGreen(p)) < 8 && std::abs(qGreen(p) - qBlue(p)) < 8 && qRed(p) >= 150 &&
               qRed(p) <= 225;
    };
    const auto accent = [](QRgb p) { return qBlue(p) - qRed(p) > 80 && qBlue(p) > 150; };
    struct Run {
        int y, x0, x1;
    };
    std::vector<Run> runs;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width();) {
            int end = x;
            while (end < image.width() && grey(line[end])) ++end;
            // Edges of a button, not separators across the whole page.
            if (end - x >= 40 && end - x <= 200) runs.push_back({y, x, end - 1});
            x = end + 1;
        }
    }
    QList<QRect> boxes;
    for (const Run& top : runs) {
        for (const Run& bottom : runs) {
            const int height = bottom.y - top.y;
            if (height < 16 || height > 60 || std::abs(top.x0 - bottom.x0) > 3 || std::abs(top.x1 - bottom.x1) > 3)
                continue;
            const QRect box(QPoint(top.x0, top.y), QPoint(top.x1, bottom.y));
            // A button is wide and white inside; the search picture's screen is neither.
            if (box.width() < 2 * box.height()) continue;
            int accentPixels = 0, whitePixels = 0, inside = 0;
            for (int y = box.top() + 2; y < box.bottom() - 1; ++y)
                for (int x = box.left() + 2; x < box.right() - 1; ++x) {
                    const QRgb p = image.pixel(x, y);
                    accentPixels += accent(p);
                    whitePixels += qRed(p) >= 250 && qGreen(p) >= 250 && qBlue(p) >= 250;
                    ++inside;
                }
            if (accentPixels < 20 || whitePixels * 10 < inside * 7) continue;
            // The edges are a few pixels thick when drawn smoothly: one box, however many pairs.
            bool merged = false;
            for (QRect& b : boxes)
                if (b.intersects(box)) {
                    b |= box;
                    merged = true;
                }
            if (!merged) boxes << box;
        }
    }
    return boxes;
}

QList<Blob> blobs(const QImage& image, const std::function<bool(QRgb)>& match, int minPixels) {
    const int w = image.width(), h = image.height();
    std::vector<uint8_t> seen(size_t(w) * h, 0);
    QList<Blob> out;
    std::vector<QPoint> stack;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            if (seen[size_t(y) * w + x] || !match(image.pixel(x, y))) continue;
            Blob b;
            b.box = QRect(x, y, 1, 1);
            stack.assign(1, QPoint(x, y));
            seen[size_t(y) * w + x] = 1;
            while (!stack.empty()) {
                const QPoint p = stack.back();
                stack.pop_back();
                ++b.pixels;
                b.box |= QRect(p, QSize(1, 1));
                for (const QPoint& n : {p + QPoint(1, 0), p - QPoint(1, 0), p + QPoint(0, 1), p - QPoint(0, 1)}) {
                    if (n.x() < 0 || n.y() < 0 || n.x() >= w || n.y() >= h) continue;
                    uint8_t& s = seen[size_t(n.y()) * w + n.x()];
                    if (s || !match(image.pixel(n))) continue;
                    s = 1;
                    stack.push_back(n);
                }
            }
            if (b.pixels >= minPixels) out << b;
        }
    }
    return out;
}

bool accentFill(QRgb p) { return qBlue(p) - qRed(p) > 80 && qBlue(p) > 150; }
bool redFill(QRgb p) { return qRed(p) > 180 && qRed(p) - qBlue(p) > 80 && qGreen(p) < 120; }

// The connected page's "Start mirroring": the one wide button filled with the accent colour.
QList<QRect> accentFilledButtons(const QImage& image) {
    QList<QRect> out;
    for (const Blob& b : blobs(image, accentFill))
        if (b.box.width() >= 2 * b.box.height() && b.box.height() >= 24 && b.box.height() <= 70 && b.fill() > 0.6)
            out << b.box;
    return out;
}

QList<QRect> historyArrows(const QImage& image) {
    QList<QRect> out;
    for (const Blob& b : blobs(image, accentFill, 40))
        if (b.box.width() >= 16 && b.box.width() <= 32 && qAbs(b.box.width() - b.box.height()) <= 2 && b.fill() < 0.5)
            out << b.box;
    return out;
}

// The casting page's round buttons (pause or resume in the accent colour, stop in red): filled
// circles with a light symbol inside.
QList<QRect> roundButtons(const QImage& image, const std::function<bool(QRgb)>& colour) {
    QList<QRect> out;
    for (const Blob& b : blobs(image, colour))
        if (std::abs(b.box.width() - b.box.height()) <= 3 && b.box.width() >= 28 && b.box.width() <= 80 &&
            b.fill() > 0.45 && b.fill() < 0.8)
            out << b.box;
    return out;
}

// The bounding box of the pixels that match within an area of an image; empty when none does.
QRect inkIn(const QImage& image, const QRect& area, const std::function<bool(QRgb)>& match) {
    QRect box;
    const QRect inside = area & image.rect();
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            if (match(image.pixel(x, y))) box |= QRect(x, y, 1, 1);
    return box;
}

QRect reEnterLinkIn(const QImage& image, const QRect& window) {
    const QRect ink = inkIn(image, window.adjusted(0, window.height() - 70, 0, 0), accentFill);
    return !ink.isEmpty() && qAbs(ink.center().x() - window.center().x()) <= 3 ? ink : QRect();
}

// The address/PIN field of a connect page, found by the grey line 300 pixels long drawn under it.
QRect addressFieldOn(const QImage& image) {
    for (int y = 0; y < image.height(); ++y) {
        int run = 0;
        for (int x = 0; x < image.width(); ++x) {
            run = image.pixel(x, y) == qRgb(200, 204, 206) ? run + 1 : 0;
            if (run == 300) return QRect(x - 299, y - 32, 260, 30);
        }
    }
    return QRect();
}

// The top edge of a text field's grey frame (a run of 200 pixels at least) within an area.
QRect fieldFrameIn(const QImage& image, const QRect& area) {
    const QRect inside = area & image.rect();
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        int run = 0;
        for (int x = inside.left(); x <= inside.right(); ++x) {
            run = image.pixel(x, y) == qRgb(200, 200, 200) ? run + 1 : 0;
            if (run == 200) return QRect(x - 199, y, 200, 1);
        }
    }
    return QRect();
}
