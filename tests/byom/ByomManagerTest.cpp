// The camera manager and its controller on recording clients: routing by control type, the
// switch to the older channel, stops, and reports reaching the page on the main thread.
#include "byom/BYOMManager.h"
#include "byom/ByomController.h"
#include "byom/ByomMonitor.h"
#include "byom/ByomTestSupport.h"
#include "byom/CastCamDrvInstaller.h"
#include "platform/FreshStart.h"
#include "platform/SerialQueue.h"
#include "platform/fake/FakeClock.h"

#include <QCoreApplication>
#include <QStringList>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Every call the manager makes on its collaborators, in order. Main thread only, except for
// the reports the clients send from their own threads.
struct CallLog {
    // The recording clients, feeds and installer append to this one list, so comparing the whole
    // list also checks the order of calls across different collaborators.
    QStringList calls;
    // The two counters are not reset by take() or by clearing the list, so they cover a whole
    // test: a second start brings newerMade to 2.
    int newerMade = 0;
    int olderMade = 0;
    // Hands back the entries so far and leaves the list empty, so that the next comparison sees
    // just what was logged after this one.
    QStringList take() {
        QStringList c = calls;
        calls.clear();
        return c;
    }
};

// A client's reports, sent from a worker thread of its own as the real clients do.
class WorkerReports {
public:
    WorkerReports(ByomReportFunc report, void* context) : report_(report), context_(context) {}
    // Destroying a std::thread that is still joinable terminates the process, so the worker is
    // waited for first.
    ~WorkerReports() { join(); }
    WorkerReports(const WorkerReports&) = delete;
    WorkerReports& operator=(const WorkerReports&) = delete;

    // Waits for the previous report's thread before starting another, because assigning over a
    // joinable std::thread terminates the process. One client's worker reports therefore go out in
    // the order they were requested. The state is captured by value and stays valid after the
    // caller has returned.
    void fromWorker(ByomStateInfo state) {
        join();
        worker_ = std::thread([this, state] { report_(state, context_); });
    }
    // On the calling thread.
    void here(ByomStateInfo state) { report_(state, context_); }
    void join() {
        if (worker_.joinable()) worker_.join();
    }

private:
    ByomReportFunc report_;
    void* context_;
    std::thread worker_;
};

// Opens no connection: requests are logged and flip the running flags at once, and a test sets
// failed by hand to play a client that could not connect. It holds a reference to the log, which
// must outlive it.
class RecordingNewer final : public ByomNewerClient {
public:
    RecordingNewer(CallLog& log, QString ip, ByomReportFunc report, void* context)
        : log_(log), ip_(std::move(ip)), reports_(report, context) {}
    ~RecordingNewer() override {
        // After this join the worker has finished its callback, so no report can still be leaving
        // that thread while the client is being taken apart.
        reports_.join();
        log_.calls << "newer destroyed";
        // As the real client: a stop after a failed connection reports connState 0 on the stopping thread.
        if (failed) reports_.here(ByomStateInfo{1, -1, -1, 0});
    }
    void start() override { log_.calls << "newer start " + ip_; }
    void startCamera(int w, int h, int fps) override {
        camera = true;
        log_.calls << QStringLiteral("newer startCamera %1 %2 %3").arg(w).arg(h).arg(fps);
    }
    void stopCamera() override {
        camera = false;
        log_.calls << "newer stopCamera";
    }
    void startMicrophone(int rate, int channels) override {
        microphone = true;
        log_.calls << QStringLiteral("newer startMicrophone %1 %2").arg(rate).arg(channels);
    }
    void stopMicrophone() override {
        microphone = false;
        log_.calls << "newer stopMicrophone";
    }
    void quit() override { log_.calls << "newer quit"; }
    bool isCameraRunning() const override { return camera; }
    bool isMicrophoneRunning() const override { return microphone; }
    bool hasConnectFailed() const override { return failed; }

    void reportFromWorker(ByomStateInfo state) { reports_.fromWorker(state); }

    // Atomic, so that a test may set them while another thread asks, without a data race.
    std::atomic<bool> camera{false};
    std::atomic<bool> microphone{false};
    std::atomic<bool> failed{false};

private:
    CallLog& log_;
    QString ip_;
    WorkerReports reports_;
};

// Counterpart for the older channel. It has no quit and no failure flag, and devices are switched
// by marking a change instead of by separate start and stop calls.
class RecordingOlder final : public ByomOlderClient {
public:
    RecordingOlder(CallLog& log, QString ip, int port, ByomReportFunc report, void* context)
        : log_(log), ip_(std::move(ip)), port_(port), reports_(report, context) {}
    ~RecordingOlder() override {
        reports_.join();
        log_.calls << "older destroyed";
    }
    void start() override { log_.calls << QStringLiteral("older start %1:%2").arg(ip_).arg(port_); }
    // The new state is taken over at once, whatever pending says. Both flags are logged as
    // numbers, so a requested camera stop reads "older camera 1 0".
    void setCameraChange(bool pending, bool on) override {
        camera = on;
        log_.calls << QStringLiteral("older camera %1 %2").arg(pending).arg(on);
    }
    void setMicrophoneChange(bool pending, bool on) override {
        microphone = on;
        log_.calls << QStringLiteral("older microphone %1 %2").arg(pending).arg(on);
    }
    bool isCameraRunning() const override { return camera; }
    bool isMicrophoneRunning() const override { return microphone; }
    void reportFromWorker(ByomStateInfo state) { reports_.fromWorker(state); }

    std::atomic<bool> camera{false};
    std::atomic<bool> microphone{false};

private:
    CallLog& log_;
    QString ip_;
    int port_;
    WorkerReports reports_;
};

class RecordingDecoder final : public ByomCameraFeed {
public:
    explicit RecordingDecoder(CallLog& log) : log_(log) {}
    void setupCamPack() override { log_.calls << "decoder setup"; }
    void teardownCamPack() override { log_.calls << "decoder teardown"; }
    // Logs the first payload byte to show that the right buffer arrived, so a caller must pass at
    // least one byte.
    void decodeFrameData(const uint8_t* data, int len, int flag, const QString& ip) override {
        log_.calls << QStringLiteral("decoder frame %1 %2 %3 %4").arg(int(data[0])).arg(len).arg(flag).arg(ip);
    }
    void setCurrentReceiverAddress(const QString& address) override { log_.calls << "decoder receiver " + address; }

private:
    CallLog& log_;
};

class RecordingAudio final : public ByomMicrophoneFeed {
public:
    explicit RecordingAudio(CallLog& log) : log_(log) {}
    OptionalError startMicrophone(const QString& address) override {
        log_.calls << "audio start " + address;
        // An empty optional means no error, so every start counts as successful here.
        return std::nullopt;
    }
    void stopMicrophone() override { log_.calls << "audio stop"; }
    void reInitResampleHandle(qint64 type) override { log_.calls << QStringLiteral("audio resample %1").arg(type); }
    void sendAudioDataToDriver(const QByteArray& data, const QString& from) override {
        log_.calls << QStringLiteral("audio data %1 %2").arg(data.size()).arg(from);
    }

private:
    CallLog& log_;
};

class RecordingInstaller final : public CastCamDrvInstaller {
public:
    // The answer is fixed at construction: a logged installation does not turn installed_ to true.
    RecordingInstaller(CallLog& log, bool installed) : log_(log), installed_(installed) {}
    bool isCamDrvInstalled() override { return installed_; }
    void installCamDrv() override { log_.calls << "install driver"; }

private:
    CallLog& log_;
    bool installed_;
};

// Keeps both a copy of each status and the address it came from. The copies are needed because the
// manager reuses one record, so an earlier status could not be read through its pointer later; the
// addresses are there to prove that reuse.
struct StatusRecorder : BYOMManagerOperator {
    QList<ByomStateInfo> states;
    QList<const ByomStateInfo*> records;
    bool allOnMainThread = true;
    void byomStatusChangedEvent(const ByomStateInfo* info) override {
        // Latches: one call off the main thread leaves the flag false for the rest of the test.
        allOnMainThread = allOnMainThread && isMainThread();
        states.append(*info);
        records.append(info);
    }
};

// Builds a real controller and a real manager around recording collaborators. The clock and the
// log are declared first and so are destroyed last, after everything that refers to them.
class ByomManagerTest : public ::testing::Test {
protected:
    ByomManagerTest() {
        // Installed before the controller is made, so that its timed failure check runs on this
        // clock and moves when a test advances it.
        clock.install();
        ByomClientFactory f;
        f.makeNewer = [this](const QString& ip, ByomReportFunc report, void* context) {
            ++log.newerMade;
            auto c = std::make_unique<RecordingNewer>(log, ip, report, context);
            // A borrowed pointer, taken before ownership moves to the controller. It dangles as
            // soon as the controller releases that client, so a test must not use it past a stop,
            // a restart or a switch.
            newer = c.get();
            return std::unique_ptr<ByomNewerClient>(std::move(c));
        };
        f.makeOlder = [this](const QString& ip, int port, ByomReportFunc report, void* context) {
            ++log.olderMade;
            auto c = std::make_unique<RecordingOlder>(log, ip, port, report, context);
            older = c.get();
            return std::unique_ptr<ByomOlderClient>(std::move(c));
        };
        controller = std::make_unique<ByomController>(f);
        // With the driver reported as installed, no installation request gets into the log.
        manager = makeManager(true);
        manager->setDelegate(&status);
        // Drops whatever construction logged, so that each test starts from an empty list.
        log.calls.clear();
    }
    ~ByomManagerTest() override {
        // The manager was given a bare pointer to the controller and one to status, so it goes
        // first, while both still exist. Leaving this to member order would destroy status before
        // the manager.
        manager.reset();
        controller.reset();
    }

    // Each manager gets the fixture's controller as a bare pointer and factories that capture the
    // fixture, so it must not outlive either. Two managers made here share the same controller and
    // log.
    std::unique_ptr<BYOMManager> makeManager(bool driverInstalled) {
        BYOMManagerParts parts;
        parts.controller = controller.get();
        parts.makeInstaller = [this, driverInstalled] {
            return std::make_unique<RecordingInstaller>(log, driverInstalled);
        };
        parts.makeCameraDecoder = [this] { return std::make_unique<RecordingDecoder>(log); };
        parts.makeAudioManager = [this] { return std::make_unique<RecordingAudio>(log); };
        return std::make_unique<BYOMManager>(std::move(parts));
    }

    // Runs what the clients and the controller posted to the main thread.
    static void drain() {
        // Handling one posted event may post another, so a single pass might not be enough. The
        // count is fixed and nothing is waited for: a report that a worker has not posted yet is
        // not covered.
        for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
    }

    // A started session on the older channel: the newer client could not connect.
    void switchToOlder() {
        // Goes through the real path: a start makes the newer client, the flag marks it as failed,
        // one check interval lets the controller notice, and drain() runs the switch that was
        // posted.
        manager->startBYOM(kIp);
        newer->failed = true;
        clock.advance(ByomController::kFailureCheckMs);
        drain();
        // A failed ASSERT leaves just this helper, not the calling test, which would then go on
        // without an older client.
        ASSERT_EQ(controller->getControlType(), 2);
        ASSERT_TRUE(older);
        // The start and the switch have logged calls of their own, which callers do not want in
        // their comparisons.
        log.calls.clear();
    }

    static inline const QString kIp = QStringLiteral("127.0.0.2");
    FakeClock clock;
    CallLog log;
    RecordingNewer* newer = nullptr;
    RecordingOlder* older = nullptr;
    std::unique_ptr<ByomController> controller;
    std::unique_ptr<BYOMManager> manager;
    StatusRecorder status;
};

TEST_F(ByomManagerTest, CreationInstallsTheDriverOnce) {
    // A separate log, so that the fixture's own manager cannot add to the list being compared.
    CallLog other;
    BYOMManagerParts parts;
    parts.controller = controller.get();
    parts.makeInstaller = [&other] { return std::make_unique<RecordingInstaller>(other, false); };
    BYOMManager m(std::move(parts));
    // Comparing the whole list proves a single request; a second one would make the lists differ.
    EXPECT_EQ(other.calls, QStringList{"install driver"});
    // Until a start, the manager names no controller, although one was handed over in its parts.
    EXPECT_EQ(m.byomController(), nullptr);
}

TEST_F(ByomManagerTest, FirstStartMakesExactlyOneNewerClient) {
    manager->startBYOM(kIp);
    drain();
    EXPECT_EQ(log.newerMade, 1);
    EXPECT_EQ(log.olderMade, 0);
    // The decoder has to know the receiver's address before the client starts, and the exact list
    // keeps that order.
    EXPECT_EQ(log.calls, (QStringList{"decoder receiver 127.0.0.2", "newer start 127.0.0.2"}));
    EXPECT_EQ(controller->getControlType(), 1);
    EXPECT_EQ(controller->delegate(), manager.get());
}

// One row of the routing table: type picks the channel to set up, prepare brings the devices into
// the needed state, and act is the step whose calls are compared with expected.
struct RouteCase {
    const char* name;
    int type;
    std::function<void(BYOMManager&)> prepare;
    std::function<void(BYOMManager&)> act;
    QStringList expected;
};

TEST_F(ByomManagerTest, RoutesEachOperationToTheClientOfTheCurrentType) {
    const auto nothing = [](BYOMManager&) {};
    // Microphone rows name two collaborators because the client is told first and the audio
    // forwarder follows. The older quit row expects an empty list, as nothing is sent on that
    // channel.
    const std::vector<RouteCase> cases = {
        {"camera on, newer", 1, nothing, [](BYOMManager& m) { m.openBYOM(true, false); },
         {"newer startCamera 1280 720 30"}},
        {"microphone on, newer", 1, nothing, [](BYOMManager& m) { m.openBYOM(false, true); },
         {"newer startMicrophone 44100 1", "audio start 127.0.0.2"}},
        {"camera off, newer", 1, [](BYOMManager& m) { m.openBYOM(true, false); },
         [](BYOMManager& m) { m.closeBYOM(true, false); }, {"newer stopCamera"}},
        {"microphone off, newer", 1, [](BYOMManager& m) { m.openBYOM(false, true); },
         [](BYOMManager& m) { m.closeBYOM(false, true); }, {"newer stopMicrophone", "audio stop"}},
        {"quit, newer", 1, nothing, [](BYOMManager& m) { m.quitBYOM(); }, {"newer quit"}},
        {"camera on, older", 2, nothing, [](BYOMManager& m) { m.openBYOM(true, false); }, {"older camera 1 1"}},
        {"microphone on, older", 2, nothing, [](BYOMManager& m) { m.openBYOM(false, true); },
         {"older microphone 1 1", "audio start 127.0.0.2"}},
        {"camera off, older", 2, [](BYOMManager& m) { m.openBYOM(true, false); },
         [](BYOMManager& m) { m.closeBYOM(true, false); }, {"older camera 1 0"}},
        {"microphone off, older", 2, [](BYOMManager& m) { m.openBYOM(false, true); },
         [](BYOMManager& m) { m.closeBYOM(false, true); }, {"older microphone 1 0", "audio stop"}},
        {"quit, older", 2, nothing, [](BYOMManager& m) { m.quitBYOM(); }, {}},
        // Off while nothing runs asks no client for anything.
        {"camera off while off, newer", 1, nothing, [](BYOMManager& m) { m.closeBYOM(true, false); }, {}},
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Ends the previous row's session, and drain() clears its queued events, so that no client
        // or running device carries over into this row.
        manager->stopBYOM();
        drain();
        // The old clients are gone by now. Clearing the pointers also gives the check for an older
        // client in switchToOlder() its meaning, since a leftover pointer would pass it.
        newer = nullptr;
        older = nullptr;
        if (c.type == 1) {
            manager->startBYOM(kIp);
            log.calls.clear();
        } else {
            switchToOlder();
        }
        c.prepare(*manager);
        // Removes what prepare logged. For "camera off, newer", prepare logs "newer startCamera
        // 1280 720 30", which is dropped here, and act then leaves just "newer stopCamera".
        log.calls.clear();
        c.act(*manager);
        // EXPECT rather than ASSERT, so that one failing row does not hide the rows after it.
        EXPECT_EQ(log.calls, c.expected);
    }
}

TEST_F(ByomManagerTest, OpenWhileTheCameraRunsSendsNoSecondStart) {
    manager->startBYOM(kIp);
    manager->openBYOM(true, true);
    ASSERT_TRUE(manager->isBYOMCameraRuning());
    ASSERT_TRUE(manager->isBYOMMicrophoneRunning());
    log.calls.clear();
    // The false for the microphone means "leave it alone", not "turn it off": with both devices
    // running, this call must produce neither a second camera start nor a microphone stop.
    manager->openBYOM(true, false);
    EXPECT_TRUE(log.calls.isEmpty()) << log.calls.join(", ").toStdString();
}

TEST_F(ByomManagerTest, FailedNewerClientSwitchesToTheOlderChannelOnce) {
    manager->startBYOM(kIp);
    // Three check intervals pass with failed still false. Time alone must not cause the switch;
    // the client has to say that it failed.
    clock.advance(ByomController::kFailureCheckMs * 3);
    drain();
    EXPECT_EQ(log.olderMade, 0) << "a newer client that has not failed stays";
    log.calls.clear();

    newer->failed = true;
    clock.advance(ByomController::kFailureCheckMs);
    drain();
    // The newer client must be gone before the older one starts, so the two never run side by side
    // during a switch.
    EXPECT_EQ(log.calls, (QStringList{"newer destroyed", "older start 127.0.0.2:8600"}));
    EXPECT_EQ(controller->getControlType(), 2);
    EXPECT_FALSE(controller->hasNewerClient());
    EXPECT_TRUE(controller->hasOlderClient());
    // Nothing further happens on its own: one older client, no second switch.
    log.calls.clear();
    clock.advance(ByomController::kFailureCheckMs * 4);
    drain();
    EXPECT_TRUE(log.calls.isEmpty()) << log.calls.join(", ").toStdString();
    EXPECT_EQ(log.olderMade, 1);

    // The older client's reports reach the page.
    older->reportFromWorker(ByomStateInfo{2, 1, 1, 1});
    // The older client sends one report here, yet two statuses are expected, so one must already
    // have arrived during the switch. That is why the checks below read last().
    ASSERT_TRUE(waitUntil([&] { return status.states.size() >= 2; }));
    EXPECT_EQ(status.states.last().rxAllow, 1);
    EXPECT_EQ(status.states.last().txAvailable, 1);
}

TEST_F(ByomManagerTest, StopAfterAFailedNewerClientLeavesNothingRunning) {
    manager->startBYOM(kIp);
    // The failure is set but no check interval passes, so the stop itself meets a failed client.
    // Destroying it sends a connState 0 report on this very thread, which must neither reach the
    // page nor bring up an older client.
    newer->failed = true;
    manager->stopBYOM();
    drain();
    EXPECT_EQ(log.olderMade, 0);
    EXPECT_FALSE(controller->hasNewerClient());
    EXPECT_FALSE(controller->hasOlderClient());
    EXPECT_EQ(controller->getControlType(), -1);
    EXPECT_TRUE(status.states.isEmpty());
    // The entry ends after the space because the stop hands the decoder an empty address.
    EXPECT_TRUE(log.calls.contains("decoder receiver "));
    EXPECT_TRUE(log.calls.contains("audio stop"));

    // The next start begins cleanly with one newer client.
    log.calls.clear();
    manager->startBYOM(kIp);
    drain();
    // The counter runs over the whole test: one client from the first start and one from this one.
    EXPECT_EQ(log.newerMade, 2);
    EXPECT_EQ(log.olderMade, 0);
    EXPECT_EQ(controller->getControlType(), 1);
}

TEST_F(ByomManagerTest, StopWhileTheSwitchWaitsDropsTheSwitch) {
    manager->startBYOM(kIp);
    newer->failed = true;
    // There is no drain() after this, so the check has run but what it posted is still waiting in
    // the event queue.
    clock.advance(ByomController::kFailureCheckMs);
    // The failed client's report is still queued when the page stops the session.
    manager->stopBYOM();
    drain();
    EXPECT_FALSE(controller->hasOlderClient());
    EXPECT_EQ(controller->getControlType(), -1);
}

TEST_F(ByomManagerTest, ReportsReachTheDelegateOnTheMainThreadWithOneRecord) {
    manager->startBYOM(kIp);
    // The fields are controlType, rxAllow, txAvailable and connState, in that order. This report
    // therefore carries rxAllow -1 and txAvailable 1, the values expected of states[0] below.
    newer->reportFromWorker(ByomStateInfo{1, -1, 1, 1});
    ASSERT_TRUE(waitUntil([&] { return status.states.size() == 1; }));
    newer->reportFromWorker(ByomStateInfo{1, 1, 1, 1});
    ASSERT_TRUE(waitUntil([&] { return status.states.size() == 2; }));
    EXPECT_TRUE(status.allOnMainThread);
    // Both statuses came through the same record, so a delegate that keeps the pointer sees later
    // values replace earlier ones.
    EXPECT_EQ(status.records[0], status.records[1]);
    EXPECT_EQ(status.states[0].rxAllow, -1);
    EXPECT_EQ(status.states[0].txAvailable, 1);
    EXPECT_EQ(status.states[1].rxAllow, 1);
    // Only rxAllow and txAvailable are copied into the shared record.
    EXPECT_EQ(status.states[1].controlType, 0);
    EXPECT_EQ(status.states[1].connState, 0);
    // A connected newer client never switches, whatever it says.
    EXPECT_EQ(log.olderMade, 0);
    EXPECT_EQ(controller->getControlType(), 1);
}

// The second start destroys the first client, whose destructor joins its worker. The report has
// thus surely been sent before the client goes, and drain() meets it when its sender no longer
// exists. From that start on, first is dangling.
TEST_F(ByomManagerTest, ReportOfAReleasedClientIsDropped) {
    manager->startBYOM(kIp);
    RecordingNewer* first = newer;
    first->reportFromWorker(ByomStateInfo{1, 1, 1, 1});
    // The worker's report is posted; the client is released before the main thread reads it.
    manager->startBYOM(kIp);
    drain();
    QCoreApplication::processEvents();
    EXPECT_TRUE(status.states.isEmpty());
}

TEST_F(ByomManagerTest, OlderReportReleasesAStillRunningNewerClient) {
    // Works on the controller directly, without the manager as delegate, because starting both
    // clients by hand is the simplest way to have them alive together.
    controller->setDelegate(nullptr);
    controller->init(kIp);
    controller->init2(kIp);
    ASSERT_TRUE(controller->hasNewerClient());
    log.calls.clear();
    older->reportFromWorker(ByomStateInfo{2, 1, 1, 1});
    // The release happens when the older client's report is handled, not when init2() is called,
    // as the assertion before the report shows.
    ASSERT_TRUE(waitUntil([&] { return !controller->hasNewerClient(); }));
    EXPECT_TRUE(controller->hasOlderClient());
    EXPECT_EQ(controller->getControlType(), 2);
    EXPECT_TRUE(log.calls.contains("newer destroyed"));
}

TEST_F(ByomManagerTest, MicrophoneWithoutAControlTypeStartsNothing) {
    manager->startBYOM(kIp);
    // Releases the newer client while the manager still believes it has a session, which leaves no
    // channel to carry the request.
    controller->unInitNewCon(false);
    log.calls.clear();
    manager->openBYOM(false, true);
    // The empty log covers the audio forwarder too: without a client to take the request, it must
    // not be started either.
    EXPECT_TRUE(log.calls.isEmpty()) << log.calls.join(", ").toStdString();
}

TEST_F(ByomManagerTest, ResamplerFollowsTheControlType) {
    manager->resetResampleValue();
    EXPECT_TRUE(log.take().isEmpty()) << "type -1 keeps the previous resampler";
    manager->startBYOM(kIp);
    log.calls.clear();
    manager->resetResampleValue();
    EXPECT_EQ(log.take(), QStringList{"audio resample 1"});
    // The session on the newer channel has to end first, since switchToOlder() begins with a start
    // of its own.
    manager->stopBYOM();
    switchToOlder();
    manager->resetResampleValue();
    EXPECT_EQ(log.take(), QStringList{"audio resample 2"});
}

TEST_F(ByomManagerTest, MediaGoToTheDecoderAndTheForwarder) {
    const uint8_t payload[] = {7, 1, 2};
    // No session has been started here, so media are passed on whatever the control type is. The
    // log entry reads first byte 7, length 3, flag 1, then the sender's address.
    manager->decodeCameraFrame(payload, 3, 1, kIp);
    manager->sendAudioData(QByteArray(16, '\0'), kIp);
    EXPECT_EQ(log.calls, (QStringList{"decoder frame 7 3 1 127.0.0.2", "audio data 16 127.0.0.2"}));
}

TEST_F(ByomManagerTest, CameraFeedIsSetUpOnlyWithTheDriver) {
    manager->setupCam();
    EXPECT_EQ(log.take(), QStringList{"decoder setup"});
    manager->teardownCam();
    EXPECT_EQ(log.take(), QStringList{"decoder teardown"});

    auto without = makeManager(false);
    // Creating a manager without the driver logs "install driver", which has to go before
    // setupCam() is checked.
    log.calls.clear();
    without->setupCam();
    EXPECT_TRUE(log.calls.isEmpty());
}

TEST_F(ByomManagerTest, StopFromAWorkerRunsOnTheMainThread) {
    manager->startBYOM(kIp);
    // The main thread is blocked in join() while the worker calls stopBYOM(), so the call must
    // hand the work over and return. If it waited for the main thread, the two would deadlock.
    std::thread([m = manager.get()] { m->stopBYOM(); }).join();
    EXPECT_TRUE(controller->hasNewerClient()) << "nothing is released off the main thread";
    ASSERT_TRUE(waitUntil([&] { return !controller->hasNewerClient(); }));
    EXPECT_EQ(controller->getControlType(), -1);
}

struct CountingOperator : ByomControllerOperator {
    int calls = 0;
    void byomStateChangedAction(const ByomStateInfo*) override { ++calls; }
};

// The shared controller lives as long as the process: what one test leaves in it (a client, its
// failure check, a delegate since gone) is not there for the next.
TEST(SharedByomController, AFreshStartLeavesItAsNew) {
    FakeClock clock;
    clock.install();
    ByomController& shared = ByomController::getInstance();
    // A baseline taken before init(), so the later checks measure just the timer that this test
    // adds.
    const int timersBefore = clock.pendingCount();
    {
        CountingOperator gone;
        shared.setDelegate(&gone);
        // Its own client tries the loopback camera channel, where nothing needs to answer.
        shared.init(QStringLiteral("127.0.0.1"));
        ASSERT_EQ(shared.getControlType(), 1);
        ASSERT_TRUE(shared.hasNewerClient());
        ASSERT_GT(clock.pendingCount(), timersBefore) << "the failure check runs on the test's clock";
        // The reset runs inside the scope, while gone still exists. Otherwise the shared
        // controller would hold a pointer to a destroyed delegate.
        FreshStart::resetAll();
    }
    EXPECT_EQ(shared.getControlType(), -1);
    EXPECT_FALSE(shared.hasNewerClient());
    EXPECT_FALSE(shared.hasOlderClient());
    EXPECT_EQ(shared.delegate(), nullptr);
    EXPECT_TRUE(shared.ip().isEmpty());
    EXPECT_EQ(clock.pendingCount(), timersBefore) << "the old client's failure check is gone";
    // Moves well past one check interval, so that a failure check left behind would fire now, and
    // the loop below would run anything it posted.
    clock.advance(ByomController::kFailureCheckMs * 4);
    for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
    EXPECT_FALSE(shared.hasNewerClient());
    EXPECT_FALSE(shared.hasOlderClient()) << "no switch to the older channel";
}

}  // namespace
