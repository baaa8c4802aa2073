#pragma once

#include "byom/ByomStateInfo.h"
#include "byom/ByomWorker.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

class WorkerClock;

// Commands of the newer camera control channel, one bit each.
enum ByomCommand : int32_t {
    ByomCommandCameraStart = 1,
    ByomCommandCameraStop = 2,
    ByomCommandMicStart = 4,
    ByomCommandMicStop = 8,
    ByomCommandRequest = 16,
    ByomCommandServerInfo = 32,
    ByomCommandQuit = 64,
};

inline constexpr int kByomControlChannelPort = 8700;
inline constexpr int kByomControlChannelVersion = 20240315;

// Client of the receiver's newer camera-and-microphone control channel (ByomControlChannel,
// TCP 8700). One worker thread connects, asks for the receiver's state, asks for permission
// when a start waits, sends queued commands once allowed, keeps a heartbeat and reports every
// change of permission or camera availability.
class ByomThread {
public:
    ByomThread(std::string address, ByomReportFunc report, void* context,
               int port = kByomControlChannelPort, WorkerClock* clock = nullptr);
    ~ByomThread();
    ByomThread(const ByomThread&) = delete;
    ByomThread& operator=(const ByomThread&) = delete;

    void start();
    // Ends the worker (waking it from a connect, read or idle wait), joins it, closes the
    // connection; reports connState 0 once when the last connection attempt failed.
    void stop();

    // Queueing never waits for an exchange in progress.
    void startCamera(int width, int height, int fps);
    void stopCamera();
    void startMicrophone(int sampleRate, int channels);
    void stopMicrophone();
    void quit();

    bool isRunning() const { return running_.load(); }
    int isCameraRunning() const { return cameraRunning_.load(); }
    int isMicrophoneRunning() const { return microphoneRunning_.load(); }
    bool hasConnectFailed() const { return worker_.connectFailed.load(); }

    // Reads one reply: when it has a header block with a positive Content-Length, its body is
    // JSON whose byom_rx_command and byom_tx_avalible (the receiver's spelling) update the two
    // values. Reads only the len bytes given.
    static void parseReply(const char* data, size_t len, int& rxAllow, int& txAvailable);
    // True once data holds a whole reply: its header block and the body Content-Length names.
    static bool isReplyComplete(const char* data, size_t len);
    // The JSON body of a command, as the receiver expects it.
    static std::string commandBody(int code, int width, int height, int fps, int sampleRate, int channels);

private:
    struct Queued {
        int code;
        uint64_t id;
    };
    static constexpr size_t kBufferSize = 2048;

    void run();
    void queue(int code);
    void requeueRunning();
    int sendCommand(int code);
    int sendQueuedCommand();
    int sendHeartbeat();
    void heartbeatTick();
    ssize_t exchange(const char* request, size_t length);
    void applyReply(const char* data, size_t len);

    const std::string address_;
    const int port_;
    ByomWorker worker_;
    std::atomic<bool> running_{false};
    std::atomic<int> cameraRunning_{0};
    std::atomic<int> microphoneRunning_{0};
    std::atomic<int> rxAllow_{-1};
    std::atomic<int> txAvailable_{0};

    // Worker only.
    uint32_t cseq_ = 0;
    int requestSent_ = 0;
    int64_t lastHeartbeat_ = 0;
    bool heartbeatSent_ = false;  // none yet on this connection: the first tick sends one
    int heartbeatFailures_ = 0;
    ByomStateInfo reported_{1, -1, -1, -1};
    char buffer_[kBufferSize];

    // Guarded by queueMutex_: the command list and the parameters of the next starts.
    std::mutex queueMutex_;
    std::list<Queued> queue_;
    uint64_t nextId_ = 1;
    int width_ = 0, height_ = 0, fps_ = 0;
    int channels_ = 0, sampleRate_ = 0;
};
