/*
 * Runs one plain-text control connection from a worker thread: run() connects, then loops over
 * short passes that send marked device changes, repeat what a lost connection cut off, and poll
 * the camera. Owner calls hand over their wishes through the change and wanted atomics; the worker
 * takes a change by swapping it for kNone and updates the running flag once the receiver has
 * answered. A failed exchange leaves the pass loop, and unless a stop was asked for, the socket is
 * closed and the resends are worked out before the next connect.
 */
#include "byom/ByomMonitor.h"

#include "platform/WorkerClock.h"

#include <cstring>
#include <string_view>

namespace {

// Four failed connects use this up: failures that find the count at 0, 1 or 2 are followed by a
// retry, the one that finds 3 gives up.
constexpr int kMaxConnectRetries = 3;
constexpr int kRetryDelayMs = 100;
constexpr int kPassDelayMs = 50;
constexpr qint64 kPollIntervalMs = 1500;

constexpr const char* kAvailabilityCheck = "CameraAvailabilityCheck";
constexpr const char* kCameraStart = "CameraStart\n1280x720";
constexpr const char* kCameraStop = "CameraStop\r\n";
constexpr const char* kMicrophoneStart = "MicrophoneStart";
constexpr const char* kMicrophoneStop = "MicrophoneStop";

}  // namespace

// Keeps the low 16 bits of the port, so 74136 becomes 8600.
ByomMonitor::ByomMonitor(std::string address, int port, ByomReportFunc report, void* context, WorkerClock* clock)
    : address_(std::move(address)), port_(port & 0xffff), worker_(report, context, clock) {}

ByomMonitor::~ByomMonitor() { stop(); }

void ByomMonitor::start() {
    // Once per client; a client stopped before it started stays stopped.
    worker_.launch([this] { run(); }, true);
}

void ByomMonitor::stop() {
    worker_.stop([this] { stopRequested_ = true; }, reported_);
}

void ByomMonitor::setCameraChange(bool pending, bool on) {
    // The wish is stored before the mark: a worker that takes the mark and then loses the
    // connection must find the new wish in markResends(), not the one before it. With pending
    // false the mark is withdrawn but the last wish stays.
    if (pending) cameraWanted_ = on ? kOn : kOff;
    cameraChange_ = pending ? (on ? kOn : kOff) : kNone;
}

void ByomMonitor::setMicrophoneChange(bool pending, bool on) {
    if (pending) microphoneWanted_ = on ? kOn : kOff;
    microphoneChange_ = pending ? (on ? kOn : kOff) : kNone;
}

ByomMonitor::Availability ByomMonitor::readAvailability(const char* data, size_t len) {
    if (!data || len == 0) return {};
    const std::string_view text(data, strnlen(data, len));
    // Both flags can be set: "10" gives both, and checkAvailability() then lets the 1 win.
    return Availability{text.find('1') != std::string_view::npos, text.find('0') != std::string_view::npos};
}

void ByomMonitor::report(int rxAllow, int txAvailable) {
    reported_.controlType = 2;
    reported_.rxAllow = rxAllow;
    reported_.txAvailable = txAvailable;
    reported_.connState = 1;
    worker_.report(reported_);
}

bool ByomMonitor::connectOnce() {
    if (!byom_is_ipv4(address_.c_str())) return false;
    // No time limit of its own, as the channel always had; a stop still wakes it.
    worker_.socket = byom_socket_connect(worker_.io(), address_.c_str(), port_, 0, -1);
    return worker_.socket >= 0;
}

ssize_t ByomMonitor::exchange(const char* text) {
    if (worker_.socket < 0) return -1;
    if (byom_socket_send(worker_.io(), worker_.socket, text, std::strlen(text), 0) < 0) return -1;
    std::memset(reply_, 0, sizeof reply_);
    const ssize_t n = byom_socket_recv(worker_.io(), worker_.socket, reply_, sizeof reply_, 0);
    return n > 0 ? n : -1;
}

bool ByomMonitor::checkAvailability(bool first) {
    const ssize_t n = exchange(kAvailabilityCheck);
    if (n < 0) return false;
    const Availability a = readAvailability(reply_, size_t(n));
    // The first check reports whatever it finds, which gives the owner a starting state; later
    // polls report a switch only. Going away needs an explicit 0, so a later reply with neither
    // digit leaves the state as it was.
    if (first) {
        cameraAvailable_ = a.hasOne;
        report(1, a.hasOne ? 1 : 0);
    } else if (a.hasOne && !cameraAvailable_) {
        cameraAvailable_ = true;
        report(1, 1);
    } else if (!a.hasOne && a.hasZero && cameraAvailable_) {
        cameraAvailable_ = false;
        report(-1, -1);
    }
    return true;
}

bool ByomMonitor::sendChange(std::atomic<int>& change, const char* onText, const char* offText,
                             std::atomic<bool>& running) {
    // Swapping in kNone takes the mark in one step, so a mark set during the exchange survives for
    // the next pass. If the exchange fails, the taken mark is gone and the wanted value carries it
    // to the next connection.
    const int c = change.exchange(kNone);
    if (c == kNone) return true;
    if (exchange(c == kOn ? onText : offText) < 0) return false;
    running = c == kOn;
    return true;
}

void ByomMonitor::markResends() {
    // After a lost connection the receiver gets the state the owner last asked for: a stop that
    // failed is sent again, never the start it replaced (a camera that turns itself back on is
    // a privacy fault). Before any request, a running device is started again.
    auto mark = [](int wanted, bool running) {
        if (wanted == kOn || (wanted == kNone && running)) return int(kOn);
        if (wanted == kOff && running) return int(kOff);
        return int(kNone);
    };
    cameraResend_ = mark(cameraWanted_, cameraRunning_);
    microphoneResend_ = mark(microphoneWanted_, microphoneRunning_);
}

void ByomMonitor::run() {
    while (!stopRequested_) {
        // Connect, within a budget of three retries over the client's whole life.
        bool connected = false;
        while (!stopRequested_) {
            if (connectOnce()) {
                connected = true;
                break;
            }
            if (stopRequested_) break;
            if (connectFailures_ >= kMaxConnectRetries) {
                worker_.connectFailed = true;
                break;
            }
            ++connectFailures_;
            markResends();
            worker_.sleepFor(kRetryDelayMs);
        }
        if (!connected) break;

        reported_.connState = 1;
        qint64 lastPoll = worker_.clock().nowMs();
        while (!stopRequested_) {
            // Stays set until a first check succeeds, so a connection lost during it repeats the
            // check on the next one. After that, a reconnection waits for the regular poll.
            if (firstCheckPending_) {
                if (!checkAvailability(true)) break;
                firstCheckPending_ = false;
            }
            if (!sendChange(cameraChange_, kCameraStart, kCameraStop, cameraRunning_)) break;
            if (!sendChange(microphoneChange_, kMicrophoneStart, kMicrophoneStop, microphoneRunning_)) break;
            // A resend gives way to a newer wish marked since the connection was lost.
            auto resend = [this](int& pending, const std::atomic<int>& wanted, const char* onText,
                                 const char* offText, std::atomic<bool>& running) {
                const int r = pending;
                pending = kNone;
                if (r == kNone || (wanted != kNone && wanted != r)) return true;
                if (exchange(r == kOn ? onText : offText) < 0) return false;
                running = r == kOn;
                return true;
            };
            if (!resend(cameraResend_, cameraWanted_, kCameraStart, kCameraStop, cameraRunning_)) break;
            if (!resend(microphoneResend_, microphoneWanted_, kMicrophoneStart, kMicrophoneStop, microphoneRunning_))
                break;
            // Passes are 50 ms apart so that a marked change goes out soon, while the availability
            // check waits until 1500 ms after the last one ended.
            if (worker_.clock().nowMs() - lastPoll < kPollIntervalMs) {
                worker_.sleepFor(kPassDelayMs);
                continue;
            }
            if (!checkAvailability(false)) break;
            lastPoll = worker_.clock().nowMs();
        }
        if (stopRequested_) break;
        worker_.closeSocket();
        markResends();
    }
    worker_.closeSocket();
}
