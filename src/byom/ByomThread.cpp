/*
 * Keeps a request-and-reply control connection to the receiver, with RTSP-like requests and JSON
 * bodies. Owner calls store parameters and put command codes in queue_ under queueMutex_, and the
 * worker in run() sends them from there. Replies pass from exchange() through applyReply() into
 * rxAllow_ and txAvailable_, and on the next pass those two values decide whether run() asks for
 * permission, sends queued commands, holds them back or ends. Heartbeats fill the gaps between
 * commands, and repeated failures of them drop the connection. A lost connection is replaced, and
 * devices marked as running are started again on it unless a later stop is queued.
 */
#include "byom/ByomThread.h"

#include "platform/WorkerClock.h"

#include <algorithm>
#include <cJSON.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/socket.h>

namespace {

constexpr int kIoTimeoutMs = 3000;
constexpr int kReconnectDelayMs = 100;
constexpr int kIdleWaitMs = 100;
constexpr uint64_t kHeartbeatIntervalMs = 1000;
// Compared with >, so the sixth failure in a row drops the connection.
constexpr int kMaxHeartbeatFailures = 5;
constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr std::string_view kContentLength = "Content-Length: ";

const char* commandName(int code) {
    switch (code) {
    case ByomCommandCameraStart: return "byom_tx_camera_start";
    case ByomCommandCameraStop: return "byom_tx_camera_stop";
    case ByomCommandMicStart: return "byom_tx_mic_start";
    case ByomCommandMicStop: return "byom_tx_mic_stop";
    case ByomCommandRequest: return "byom_tx_request";
    case ByomCommandServerInfo: return "byom_tx_get_serverinfo";
    case ByomCommandQuit: return "byom_tx_quit";
    default: return "";
    }
}

// The Content-Length of a header block, 0 when it has none; digits beyond what any reply
// could hold are not read, so a huge value cannot overflow.
long contentLength(std::string_view headers) {
    const size_t at = headers.find(kContentLength);
    if (at == std::string_view::npos) return 0;
    long value = 0;
    for (size_t i = at + kContentLength.size(); i < headers.size(); ++i) {
        const char c = headers[i];
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
        // Stopping past a million bounds the result: "12345678" ends as 1234567.
        if (value > 1'000'000) break;
    }
    return value;
}

// A string's leading decimal number, as the receiver writes it ("2"), clamped to 32 bits.
int decimalValue(const char* text) {
    errno = 0;
    const long long v = std::strtoll(text, nullptr, 10);
    return int(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

}  // namespace

ByomThread::ByomThread(std::string address, ByomReportFunc report, void* context, int port, WorkerClock* clock)
    : address_(std::move(address)), port_(port), worker_(report, context, clock) {}

ByomThread::~ByomThread() { stop(); }

void ByomThread::start() {
    // running_ also guards against a second launch. It is still set when run() returns after a
    // failed connect, so start() then does nothing until stop() clears it; after a denial run()
    // clears it itself.
    if (running_.exchange(true)) return;
    worker_.launch([this] { run(); });
}

void ByomThread::stop() {
    worker_.stop([this] { running_ = false; }, reported_);
}

void ByomThread::queue(int code) {
    std::lock_guard lock(queueMutex_);
    // An older entry with the same code is dropped and the new one goes to the end, so start,
    // stop, start becomes stop, start. The fresh id tells sendQueuedCommand() that this is not the
    // entry it is busy sending.
    queue_.remove_if([code](const Queued& q) { return q.code == code; });
    queue_.push_back({code, nextId_++});
}

// The values are read when the command is sent, not when it is queued, so a second call before
// that changes what the waiting start carries. The inner scope frees queueMutex_ before queue()
// locks it again.
void ByomThread::startCamera(int width, int height, int fps) {
    {
        std::lock_guard lock(queueMutex_);
        width_ = width;
        height_ = height;
        fps_ = fps;
    }
    queue(ByomCommandCameraStart);
}

void ByomThread::stopCamera() { queue(ByomCommandCameraStop); }

void ByomThread::startMicrophone(int sampleRate, int channels) {
    {
        std::lock_guard lock(queueMutex_);
        sampleRate_ = sampleRate;
        channels_ = channels;
    }
    queue(ByomCommandMicStart);
}

void ByomThread::stopMicrophone() { queue(ByomCommandMicStop); }

void ByomThread::quit() { queue(ByomCommandQuit); }

void ByomThread::requeueRunning() {
    std::lock_guard lock(queueMutex_);
    // A device that runs is started again on the new connection, unless the user's latest
    // queued wish for it is off: a stop still queued behind a start must not be undone.
    auto requeue = [this](int startCode, std::initializer_list<int> offCodes) {
        // 0 means that neither kind is queued. For a running camera with start, stop queued, the
        // start is removed and the stop remains; with stop, start queued, the start is placed at
        // the end again under a new id.
        int last = 0;
        for (const Queued& q : queue_) {
            if (q.code == startCode || std::find(offCodes.begin(), offCodes.end(), q.code) != offCodes.end())
                last = q.code;
        }
        queue_.remove_if([startCode](const Queued& q) { return q.code == startCode; });
        if (last == 0 || last == startCode) queue_.push_back({startCode, nextId_++});
    };
    if (cameraRunning_ == 1) requeue(ByomCommandCameraStart, {ByomCommandCameraStop, ByomCommandQuit});
    if (microphoneRunning_ == 1) requeue(ByomCommandMicStart, {ByomCommandMicStop});
}

std::string ByomThread::commandBody(int code, int width, int height, int fps, int sampleRate, int channels) {
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "byom_tx_command", commandName(code));
    if (code == ByomCommandCameraStart) {
        cJSON_AddStringToObject(root, "byom_tx_fmt", "byom_tx_fmt_h264");
        cJSON_AddNumberToObject(root, "byom_tx_width", width);
        cJSON_AddNumberToObject(root, "byom_tx_height", height);
        cJSON_AddNumberToObject(root, "byom_tx_fps", fps);
    } else if (code == ByomCommandMicStart) {
        cJSON_AddNumberToObject(root, "byom_tx_sample", sampleRate);
        cJSON_AddNumberToObject(root, "byom_tx_channel", channels);
        cJSON_AddStringToObject(root, "byom_tx_fmt", "byom_tx_fmt_pcm");
    }
    char* printed = cJSON_Print(root);
    std::string body = printed ? printed : "";
    cJSON_free(printed);
    cJSON_Delete(root);
    return body;
}

bool ByomThread::isReplyComplete(const char* data, size_t len) {
    const std::string_view text(data, len);
    const size_t blank = text.find(kBlankLine);
    if (blank == std::string_view::npos) return false;
    const size_t bodyStart = blank + kBlankLine.size();
    // Only the header block goes to contentLength(), so text in the body cannot be taken for a
    // header. With the blank line at 40 and a length of 20, the body starts at 44 and the reply is
    // complete from 64 bytes on.
    return len - bodyStart >= size_t(contentLength(text.substr(0, blank)));
}

// Leaves an output untouched when the reply has no usable value for it, so callers pass in the
// current state and get it back unchanged from a reply without a body or with broken JSON.
void ByomThread::parseReply(const char* data, size_t len, int& rxAllow, int& txAvailable) {
    const std::string_view text(data, len);
    const size_t blank = text.find(kBlankLine);
    if (blank == std::string_view::npos) return;
    if (contentLength(text.substr(0, blank)) <= 0) return;
    const size_t bodyStart = blank + kBlankLine.size();
    cJSON* json = cJSON_ParseWithLength(data + bodyStart, len - bodyStart);
    if (!json) return;
    if (cJSON_IsObject(json)) {
        // cJSON_GetObjectItem matches keys without regard to letter case.
        const cJSON* command = cJSON_GetObjectItem(json, "byom_rx_command");
        if (cJSON_IsString(command) && command->valuestring) {
            if (std::strcmp(command->valuestring, "byom_rx_allow") == 0) rxAllow = 1;
            else if (std::strcmp(command->valuestring, "byom_rx_deny") == 0) rxAllow = 0;
        }
        const cJSON* available = cJSON_GetObjectItem(json, "byom_tx_avalible");
        if (cJSON_IsNumber(available)) {
            // A number is reduced to 0 or 1, but a string keeps its value: "2" stays 2, which lets
            // run() send queued commands once allowed, yet is not the 1 it needs before asking for
            // permission.
            txAvailable = available->valuedouble != 0 ? 1 : 0;
        } else if (cJSON_IsString(available) && available->valuestring) {
            txAvailable = decimalValue(available->valuestring);
        }
    }
    cJSON_Delete(json);
}

void ByomThread::applyReply(const char* data, size_t len) {
    int rx = rxAllow_;
    int tx = txAvailable_;
    parseReply(data, len, rx, tx);
    rxAllow_ = rx;
    txAvailable_ = tx;
    if (reported_.rxAllow == rx && reported_.txAvailable == tx) return;
    reported_.rxAllow = rx;
    reported_.txAvailable = tx;
    worker_.report(reported_, true);
}

ssize_t ByomThread::exchange(const char* request, size_t length) {
    // Bytes still waiting belong to an earlier request whose reply came too late; they must not
    // be taken for the reply to this one.
    for (int i = 0; i < 64; ++i) {
        const ssize_t n = ::recv(worker_.socket, buffer_, sizeof buffer_, MSG_DONTWAIT);
        if (n <= 0) break;
    }
    if (byom_socket_send(worker_.io(), worker_.socket, request, length, kIoTimeoutMs) < 0) return -1;

    std::memset(buffer_, 0, sizeof buffer_);
    const qint64 deadline = worker_.clock().nowMs() + kIoTimeoutMs;
    ssize_t total = byom_socket_recv(worker_.io(), worker_.socket, buffer_, sizeof buffer_, kIoTimeoutMs);
    if (total <= 0) return total;
    // A reply can arrive in pieces: read on until its header block and body are complete, the
    // buffer is full or the reply time is up; what came by then is the reply.
    while (size_t(total) < sizeof buffer_ && !isReplyComplete(buffer_, size_t(total)) && running_) {
        const qint64 left = deadline - worker_.clock().nowMs();
        // byom_socket_recv() takes 0 as no limit, so the loop must end before passing it on. A
        // first piece after 1200 ms leaves 1800 ms for the rest.
        if (left <= 0) break;
        const ssize_t n =
            byom_socket_recv(worker_.io(), worker_.socket, buffer_ + total, sizeof buffer_ - size_t(total), int(left));
        if (n <= 0) break;
        total += n;
    }
    return total;
}

int ByomThread::sendCommand(int code) {
    if (worker_.socket < 0) return -1;
    int width, height, fps, sampleRate, channels;
    {
        std::lock_guard lock(queueMutex_);
        width = width_;
        height = height_;
        fps = fps_;
        sampleRate = sampleRate_;
        channels = channels_;
    }
    const std::string body = commandBody(code, width, height, fps, sampleRate, channels);
    // The running marks are set before the exchange and stay when it fails: a start without an
    // answer is queued again by requeueRunning(), and a failed stop is not undone by it.
    if (code == ByomCommandCameraStart) cameraRunning_ = 1;
    if (code == ByomCommandCameraStop || code == ByomCommandQuit) cameraRunning_ = 0;
    if (code == ByomCommandMicStart) microphoneRunning_ = 1;
    if (code == ByomCommandMicStop) microphoneRunning_ = 0;

    char request[kBufferSize];
    const int n = std::snprintf(request, sizeof request,
                                "SETUP rtsp://%s RTSP/1.0\r\nCSeq: %d\r\nVersion: %d\r\nCommand: %d\r\n"
                                "Content-Length: %d\r\n\r\n%s",
                                address_.c_str(), int(cseq_++), kByomControlChannelVersion, code, int(body.size()),
                                body.c_str());
    if (n < 0) return -1;
    const ssize_t got = exchange(request, std::min(size_t(n), sizeof request - 1));
    if (got <= 0) return -1;
    applyReply(buffer_, size_t(got));
    return 0;
}

// Returns 1 when the front command was answered, 0 for an empty queue and -1 on failure. The entry
// is removed after the reply, not when it is read, so a failed command stays queued for the next
// connection.
int ByomThread::sendQueuedCommand() {
    Queued first{};
    {
        std::lock_guard lock(queueMutex_);
        if (queue_.empty()) return 0;
        first = queue_.front();
    }
    // The lock is not held over the exchange: callers queueing from the main thread never
    // wait for the receiver. A code queued again meanwhile has a new id and stays queued.
    if (sendCommand(first.code) < 0) return -1;
    std::lock_guard lock(queueMutex_);
    queue_.remove_if([&](const Queued& q) { return q.id == first.id; });
    return 1;
}

int ByomThread::sendHeartbeat() {
    if (worker_.socket < 0) return -1;
    char request[kBufferSize];
    const int n = std::snprintf(request, sizeof request,
                                "OPTIONS rtsp://%s RTSP/1.0\r\nCSeq: %d\r\nVersion: %d\r\nContent-Length: 0\r\n\r\n",
                                address_.c_str(), int(cseq_++), kByomControlChannelVersion);
    if (n < 0) return -1;
    const ssize_t got = exchange(request, std::min(size_t(n), sizeof request - 1));
    if (got < 0) return -1;
    // No reply in time still counts as a live connection.
    if (got > 0) applyReply(buffer_, size_t(got));
    return 0;
}

void ByomThread::heartbeatTick() {
    const int64_t now = byom_now_ms(worker_.clock());
    // heartbeatSent_ makes the first heartbeat due at once, whatever the clock reads. When the
    // clock wraps from 2147483647 to -2147483648, the unsigned difference is far above 1000.
    if (heartbeatSent_ && uint64_t(now - lastHeartbeat_) < kHeartbeatIntervalMs) {
        if (running_) worker_.sleepFor(kIdleWaitMs);
        return;
    }
    if (!running_) return;
    const int result = sendHeartbeat();
    // Read again after the exchange, so a heartbeat that waited 3000 ms for its reply is still
    // followed by a full interval.
    lastHeartbeat_ = byom_now_ms(worker_.clock());
    heartbeatSent_ = true;
    if (result < 0) ++heartbeatFailures_;
    else heartbeatFailures_ = 0;
}

void ByomThread::run() {
    worker_.connectFailed = false;
    while (running_) {
        // These values start afresh with each connection. rxAllow_ and txAvailable_ are kept, so
        // permission already given still holds after a reconnection until a reply changes it.
        lastHeartbeat_ = 0;
        heartbeatSent_ = false;
        heartbeatFailures_ = 0;
        requestSent_ = 0;
        cseq_ = 0;

        // The address goes into every request line: only dotted IPv4 text is used.
        if (byom_is_ipv4(address_.c_str()))
            worker_.socket = byom_socket_connect(worker_.io(), address_.c_str(), port_, 0, kIoTimeoutMs);
        if (worker_.socket < 0) {
            // A connect cut short by stop is no failure of the receiver.
            if (running_) worker_.connectFailed = true;
            worker_.sleepFor(kReconnectDelayMs);
            return;
        }
        reported_.connState = 1;
        requeueRunning();
        sendCommand(ByomCommandServerInfo);

        while (running_) {
            const int rx = rxAllow_;
            if (rx == -1) {
                // Permission is asked for once per connection, and not before a start is queued; a
                // failed request leaves requestSent_ at 0 and is tried again on a later pass. The
                // lock scope ends first because sendCommand() takes queueMutex_ itself.
                if (txAvailable_ == 1 && !requestSent_) {
                    bool startQueued = false;
                    {
                        std::lock_guard lock(queueMutex_);
                        startQueued = std::any_of(queue_.begin(), queue_.end(), [](const Queued& q) {
                            return q.code == ByomCommandCameraStart || q.code == ByomCommandMicStart;
                        });
                    }
                    if (startQueued && sendCommand(ByomCommandRequest) == 0) requestSent_ = 1;
                }
                heartbeatTick();
            } else if (rx == 1) {
                if (txAvailable_ != 0) {
                    const int sent = sendQueuedCommand();
                    if (sent < 0) break;
                    if (sent > 0) continue;
                    heartbeatTick();
                } else {
                    // While txAvailable_ is 0, commands wait in the queue and a running device is
                    // queued for a restart. Calling this on each pass adds no duplicates, as the
                    // old start is removed first.
                    requeueRunning();
                    heartbeatTick();
                }
            } else {
                // Denied: no more commands, no reconnection.
                running_ = false;
                break;
            }
            if (heartbeatFailures_ > kMaxHeartbeatFailures || worker_.socket < 0) break;
        }
        worker_.closeSocket();
        if (running_) worker_.sleepFor(kReconnectDelayMs);
    }
    worker_.closeSocket();
}
