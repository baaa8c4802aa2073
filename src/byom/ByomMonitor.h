#pragma once

#include "byom/ByomStateInfo.h"
#include "byom/ByomWorker.h"

#include <atomic>
#include <cstddef>
#include <string>

class WorkerClock;

inline constexpr int kByomMonitorChannelPort = 8600;

// Client of the receiver's older camera-and-microphone control channel (ByomMonitorChannel,
// TCP 8600): plain-text commands, one reply each. One worker thread connects (three retries
// over the client's life), checks the camera once, sends the camera and microphone changes the
// owner marks, polls the camera every 1.5 s and reports changes of its availability.
class ByomMonitor {
public:
    ByomMonitor(std::string address, int port, ByomReportFunc report, void* context, WorkerClock* clock = nullptr);
    ~ByomMonitor();
    ByomMonitor(const ByomMonitor&) = delete;
    ByomMonitor& operator=(const ByomMonitor&) = delete;

    void start();
    // Ends the worker (waking it from a connect, send, read or sleep), joins it, closes the
    // connection; reports connState 0 once when the client gave up connecting.
    void stop();

    // Marks a change for the worker's next pass; a second mark before that pass replaces the
    // first, so on-then-off sends only the stop.
    void setCameraChange(bool pending, bool on);
    void setMicrophoneChange(bool pending, bool on);

    bool isCameraRunning() const { return cameraRunning_.load(); }
    bool isMicrophoneRunning() const { return microphoneRunning_.load(); }
    bool hasConnectFailed() const { return worker_.connectFailed.load(); }

    // What an availability reply says, read within its len bytes up to the first zero byte.
    struct Availability {
        bool hasOne = false;
        bool hasZero = false;
    };
    static Availability readAvailability(const char* data, size_t len);

private:
    // A marked change: none, or the on flag to send.
    enum Change : int { kNone = -1, kOff = 0, kOn = 1 };
    static constexpr size_t kReplySize = 1024;

    void run();
    bool connectOnce();
    // Sends the text and reads one reply into reply_; the length read, or -1 when it failed.
    ssize_t exchange(const char* text);
    bool sendChange(std::atomic<int>& change, const char* onText, const char* offText, std::atomic<bool>& running);
    bool checkAvailability(bool first);
    void markResends();
    void report(int rxAllow, int txAvailable);

    const std::string address_;
    const int port_;
    ByomWorker worker_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> cameraRunning_{false};
    std::atomic<bool> microphoneRunning_{false};
    std::atomic<int> cameraChange_{kNone};
    std::atomic<int> microphoneChange_{kNone};
    // The last state the owner asked for (kNone before any), resent after a reconnection.
    std::atomic<int> cameraWanted_{kNone};
    std::atomic<int> microphoneWanted_{kNone};

    // Worker only.
    int connectFailures_ = 0;
    bool cameraAvailable_ = false;
    bool firstCheckPending_ = true;
    int cameraResend_ = kNone;
    int microphoneResend_ = kNone;
    ByomStateInfo reported_{2, -1, -1, -1};
    char reply_[kReplySize];
};
