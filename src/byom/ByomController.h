#pragma once

#include "byom/ByomStateInfo.h"

#include <QString>
#include <QtGlobal>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QObject;
class Timer;

// The newer control client (TCP 8700) as the controller drives it; ByomThread in the running
// application, a recorder in tests. Destruction stops the client.
class ByomNewerClient {
public:
    virtual ~ByomNewerClient() = default;
    virtual void start() = 0;
    virtual void startCamera(int width, int height, int fps) = 0;
    virtual void stopCamera() = 0;
    virtual void startMicrophone(int sampleRate, int channels) = 0;
    virtual void stopMicrophone() = 0;
    virtual void quit() = 0;
    virtual bool isCameraRunning() const = 0;
    virtual bool isMicrophoneRunning() const = 0;
    // The last connection attempt failed: the client does no more work until it is stopped.
    virtual bool hasConnectFailed() const = 0;
};

// The older control client (TCP 8600); ByomMonitor in the running application.
class ByomOlderClient {
public:
    virtual ~ByomOlderClient() = default;
    virtual void start() = 0;
    virtual void setCameraChange(bool pending, bool on) = 0;
    virtual void setMicrophoneChange(bool pending, bool on) = 0;
    virtual bool isCameraRunning() const = 0;
    virtual bool isMicrophoneRunning() const = 0;
};

// How the controller makes its clients. Each client reports with the function and context given.
struct ByomClientFactory {
    std::function<std::unique_ptr<ByomNewerClient>(const QString& ip, ByomReportFunc report, void* context)> makeNewer;
    std::function<std::unique_ptr<ByomOlderClient>(const QString& ip, int port, ByomReportFunc report, void* context)>
        makeOlder;

    // ByomThread and ByomMonitor on their fixed ports.
    static ByomClientFactory production();
};

class ByomControllerOperator {
public:
    virtual ~ByomControllerOperator() = default;
    // On the main thread; the record is the controller's own and lives as long as it does.
    virtual void byomStateChangedAction(const ByomStateInfo* info) = 0;
};

// The single owner of the receiver-camera control client: routes camera and microphone
// commands to the client of the current control type and switches from the newer to the older
// channel when the newer one cannot connect.
//
// Threads: everything runs on the main thread. Clients report on their worker threads (or on
// the thread that stops them); those reports are posted to the main thread as values, so a
// client is created and destroyed only there and never from within its own report.
class ByomController {
public:
    // How often the newer client is checked for a failed connection.
    static constexpr qint64 kFailureCheckMs = 500;

    static ByomController& getInstance();

    explicit ByomController(ByomClientFactory factory = ByomClientFactory::production());
    ~ByomController();
    ByomController(const ByomController&) = delete;
    ByomController& operator=(const ByomController&) = delete;

    // Opens the newer channel to ip (an older client is left alone).
    void init(const QString& ip);
    // Opens the older channel to ip (a newer client is left alone).
    void init2(const QString& ip);
    // Releases the client(s) of the current type; the type becomes -1.
    void unInit();
    void unInitNewCon(bool stopFirst);
    void unInitOldCon(bool stopFirst);
    // Stops camera and microphone and drops the newer client; the type stays.
    void releaseNewCon();

    // -1 none, 1 newer, 2 older. Any thread.
    qint64 getControlType() const { return currentControlType_.load(); }

    void startCamera(int width, int height, int fps);
    void startMicphone(int sampleRate, int channel);
    void stopCamera();
    void stopMicphone();
    void quitByom();
    bool getIsCameraRunning() const;
    bool getIsMicPhoneRuning() const;

    ByomControllerOperator* delegate() const { return delegate_; }
    void setDelegate(ByomControllerOperator* delegate) { delegate_ = delegate; }

    // The function every client reports through; context is the client's tag. Any thread.
    static void byomControllerReport(ByomStateInfo state, void* context);

    // The shared state record handed to the delegate.
    const ByomStateInfo& sharedState() const { return state_; }
    bool hasNewerClient() const { return newer_.client != nullptr; }
    bool hasOlderClient() const { return older_.client != nullptr; }
    QString ip() const { return ip_; }

    // As made anew: the clients released without stopping camera or microphone first, no failure
    // check, no report waiting, no delegate, no address, type -1. Main thread.
    void resetForTesting();

private:
    struct Tag {
        ByomController* controller;
        quint64 serial;
    };
    template <typename Client>
    struct Slot {
        std::unique_ptr<Client> client;
        // Outlives the client: its stop may still report through it.
        std::unique_ptr<Tag> tag;
        quint64 serial() const { return tag ? tag->serial : 0; }
    };

    std::unique_ptr<Tag> makeTag();
    void destroyNewer();
    void destroyOlder();
    void handleReport(quint64 serial, ByomStateInfo state);
    // Main thread: handles the reports queued so far, in order.
    void drainReports();
    friend struct ByomReportPump;
    void watchNewer();
    void checkNewerFailure();

    ByomClientFactory factory_;
    QString ip_;
    Slot<ByomNewerClient> newer_;
    Slot<ByomOlderClient> older_;
    std::atomic<qint64> currentControlType_{-1};
    ByomControllerOperator* delegate_ = nullptr;  // not owned; cleared by its owner
    ByomStateInfo state_{0, 0, 0, 0};
    quint64 nextSerial_ = 1;
    // The newer client released because it could not connect: its stop report switches channels.
    quint64 switchSerial_ = 0;
    std::unique_ptr<Timer> failureCheck_;
    // Reports wait here (any thread) until the main thread drains them.
    std::mutex reportsMutex_;
    std::deque<std::pair<quint64, ByomStateInfo>> reports_;
    // Wakes the main thread; wake-ups still pending when the controller goes are dropped.
    std::unique_ptr<QObject> context_;
};
