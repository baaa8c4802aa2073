/*
 * Keeps at most one newer and one older control client and sends each command to the one selected
 * by currentControlType_. init opens the newer channel and starts a timer that looks for a failed
 * connection; on failure the client is destroyed, and its own stop report later leads to init2 and
 * the older channel. Reports from client threads are queued under a mutex and handled on the main
 * thread, where a serial number tells whether their client still matters. Accepted reports update
 * one shared record that is handed to the delegate.
 */
#include "byom/ByomController.h"

#include "byom/ByomMonitor.h"
#include "byom/ByomThread.h"
#include "platform/Clock.h"
#include "platform/FreshStart.h"
#include "platform/Log.h"

#include <QObject>

namespace {

// Owns the ByomThread by value, so resetting the slot's client pointer destroys it too. The int
// flags it returns become bool here.
class NewerClient final : public ByomNewerClient {
public:
    NewerClient(const QString& ip, ByomReportFunc report, void* context) : c_(ip.toStdString(), report, context) {}
    void start() override { c_.start(); }
    void startCamera(int width, int height, int fps) override { c_.startCamera(width, height, fps); }
    void stopCamera() override { c_.stopCamera(); }
    void startMicrophone(int sampleRate, int channels) override { c_.startMicrophone(sampleRate, channels); }
    void stopMicrophone() override { c_.stopMicrophone(); }
    void quit() override { c_.quit(); }
    bool isCameraRunning() const override { return c_.isCameraRunning() != 0; }
    bool isMicrophoneRunning() const override { return c_.isMicrophoneRunning() != 0; }
    bool hasConnectFailed() const override { return c_.hasConnectFailed(); }

private:
    ByomThread c_;
};

// This channel has no start and stop calls for the devices: a change is set as a pair, (true,
// true) to ask for on and (true, false) to ask for off.
class OlderClient final : public ByomOlderClient {
public:
    OlderClient(const QString& ip, int port, ByomReportFunc report, void* context)
        : c_(ip.toStdString(), port, report, context) {}
    void start() override { c_.start(); }
    void setCameraChange(bool pending, bool on) override { c_.setCameraChange(pending, on); }
    void setMicrophoneChange(bool pending, bool on) override { c_.setMicrophoneChange(pending, on); }
    bool isCameraRunning() const override { return c_.isCameraRunning(); }
    bool isMicrophoneRunning() const override { return c_.isMicrophoneRunning(); }

private:
    ByomMonitor c_;
};

// The shared controller once getInstance made it, else null (main thread).
ByomController* g_shared = nullptr;

}  // namespace

// Wakes the controller on the main thread. A member function, not a closure: the wake-up
// carries no data across threads (the reports themselves go through the locked queue).
struct ByomReportPump : QObject {
    explicit ByomReportPump(ByomController* owner) : owner_(owner) {}
    void drain() { owner_->drainReports(); }
    ByomController* owner_;
};

ByomClientFactory ByomClientFactory::production() {
    ByomClientFactory f;
    f.makeNewer = [](const QString& ip, ByomReportFunc report, void* context) -> std::unique_ptr<ByomNewerClient> {
        return std::make_unique<NewerClient>(ip, report, context);
    };
    f.makeOlder = [](const QString& ip, int port, ByomReportFunc report,
                     void* context) -> std::unique_ptr<ByomOlderClient> {
        return std::make_unique<OlderClient>(ip, port, report, context);
    };
    return f;
}

ByomController& ByomController::getInstance() {
    static ByomController instance;
    g_shared = &instance;
    return instance;
}

ByomController::ByomController(ByomClientFactory factory)
    : factory_(std::move(factory)), context_(std::make_unique<ByomReportPump>(this)) {}

// The clients go while the mutex, the queue and the pump still exist, because a client's stop may
// report through them. Left to member destruction, the pump would go first, being declared last.
ByomController::~ByomController() {
    if (failureCheck_) failureCheck_->stop();
    destroyNewer();
    destroyOlder();
}

std::unique_ptr<ByomController::Tag> ByomController::makeTag() {
    // Serials start at 1 and are not reused, so 0 can stand for an empty slot or no pending
    // switch.
    return std::make_unique<Tag>(Tag{this, nextSerial_++});
}

void ByomController::destroyNewer() {
    // The client holds a raw pointer to the tag and may report while stopping, so the tag is
    // released second.
    newer_.client.reset();
    newer_.tag.reset();
}

void ByomController::destroyOlder() {
    older_.client.reset();
    older_.tag.reset();
}

void ByomController::resetForTesting() {
    // Made by the clock of the test that started it; the next start makes one on the current clock.
    failureCheck_.reset();
    // nextSerial_ is not reset, so a client made afterwards cannot share a serial with one
    // released here.
    destroyNewer();
    destroyOlder();
    {
        // After the clients: their stops may still report.
        std::lock_guard lock(reportsMutex_);
        reports_.clear();
    }
    switchSerial_ = 0;
    currentControlType_ = -1;
    delegate_ = nullptr;
    ip_.clear();
    state_ = ByomStateInfo{0, 0, 0, 0};
}

void ByomController::init(const QString& ip) {
    ip_ = ip;
    if (newer_.client) {
        // The stop request must come before the type is set and the client replaced, as it is
        // routed by the current type.
        stopCamera();
        destroyNewer();
    }
    currentControlType_ = 1;
    newer_.tag = makeTag();
    newer_.client = factory_.makeNewer(ip, &ByomController::byomControllerReport, newer_.tag.get());
    QVLogInfo("camera control: newer channel to {}", ip);
    newer_.client->start();
    watchNewer();
}

void ByomController::init2(const QString& ip) {
    ip_ = ip;
    if (older_.client) {
        // Addressed to the older client directly, since stopCamera and stopMicphone follow the
        // current type, which may still be 1 here.
        older_.client->setCameraChange(true, false);
        older_.client->setMicrophoneChange(true, false);
        destroyOlder();
    }
    currentControlType_ = 2;
    older_.tag = makeTag();
    older_.client = factory_.makeOlder(ip, kByomMonitorChannelPort, &ByomController::byomControllerReport,
                                       older_.tag.get());
    QVLogInfo("camera control: older channel to {}", ip);
    older_.client->start();
}

void ByomController::unInit() {
    const qint64 type = currentControlType_;
    if (type == 1) {
        unInitNewCon(true);
    } else if (type == 2) {
        unInitOldCon(true);
    } else {
        // With type -1 both slots are cleared; the stop requests inside then reach no client, and
        // destruction alone ends them.
        unInitNewCon(true);
        unInitOldCon(true);
    }
}

void ByomController::unInitNewCon(bool stopFirst) {
    if (newer_.client) {
        if (stopFirst) {
            stopCamera();
            stopMicphone();
        }
        destroyNewer();
    }
    // A stop also ends a switch that was still waiting for the failed client's report.
    switchSerial_ = 0;
    if (failureCheck_) failureCheck_->stop();
    // Set last, because the stop requests above are routed by the type.
    currentControlType_ = -1;
}

void ByomController::unInitOldCon(bool stopFirst) {
    if (older_.client) {
        if (stopFirst) {
            stopCamera();
            stopMicphone();
        }
        destroyOlder();
    }
    switchSerial_ = 0;
    currentControlType_ = -1;
}

// Leaves currentControlType_ and switchSerial_ alone, unlike unInitNewCon, so an older channel
// already selected stays the current one.
void ByomController::releaseNewCon() {
    stopCamera();
    stopMicphone();
    destroyNewer();
    if (failureCheck_) failureCheck_->stop();
}

void ByomController::startCamera(int width, int height, int fps) {
    const qint64 type = currentControlType_;
    // The older channel takes no size or frame rate, so those arguments matter for type 1 only.
    if (type == 2 && older_.client) older_.client->setCameraChange(true, true);
    else if (type == 1 && newer_.client) newer_.client->startCamera(width, height, fps);
}

void ByomController::startMicphone(int sampleRate, int channel) {
    const qint64 type = currentControlType_;
    // The older channel asks for no rate: the receiver sends its own.
    if (type == 2 && older_.client) older_.client->setMicrophoneChange(true, true);
    else if (type == 1 && newer_.client) newer_.client->startMicrophone(sampleRate, channel);
}

void ByomController::stopCamera() {
    const qint64 type = currentControlType_;
    if (type == 2 && older_.client) older_.client->setCameraChange(true, false);
    else if (type == 1 && newer_.client) newer_.client->stopCamera();
}

void ByomController::stopMicphone() {
    const qint64 type = currentControlType_;
    if (type == 2 && older_.client) older_.client->setMicrophoneChange(true, false);
    else if (type == 1 && newer_.client) newer_.client->stopMicrophone();
}

void ByomController::quitByom() {
    // Only the newer client has a quit command; for the other types this does nothing.
    if (currentControlType_ == 1 && newer_.client) newer_.client->quit();
}

bool ByomController::getIsCameraRunning() const {
    const qint64 type = currentControlType_;
    if (type == 1) return newer_.client && newer_.client->isCameraRunning();
    if (type == 2) return older_.client && older_.client->isCameraRunning();
    return false;
}

bool ByomController::getIsMicPhoneRuning() const {
    const qint64 type = currentControlType_;
    if (type == 1) return newer_.client && newer_.client->isMicrophoneRunning();
    if (type == 2) return older_.client && older_.client->isMicrophoneRunning();
    return false;
}

void ByomController::byomControllerReport(ByomStateInfo state, void* context) {
    auto* tag = static_cast<Tag*>(context);
    if (!tag || !tag->controller) return;
    ByomController* controller = tag->controller;
    {
        std::lock_guard lock(controller->reportsMutex_);
        // The report is queued before the wake-up is posted, so the drain it causes finds it. Only
        // the serial and the state are kept, so the tag may be destroyed before the report is
        // handled.
        controller->reports_.emplace_back(tag->serial, state);
    }
    QMetaObject::invokeMethod(static_cast<ByomReportPump*>(controller->context_.get()), &ByomReportPump::drain,
                              Qt::QueuedConnection);
}

void ByomController::drainReports() {
    for (;;) {
        std::pair<quint64, ByomStateInfo> next;
        {
            std::lock_guard lock(reportsMutex_);
            // One drain may empty the queue for several wake-ups; the later ones return here.
            if (reports_.empty()) return;
            next = reports_.front();
            reports_.pop_front();
        }
        // Called without the lock: handling may destroy a client whose stop reports at once, and
        // that report takes the same mutex.
        handleReport(next.first, next.second);
    }
}

void ByomController::handleReport(quint64 serial, ByomStateInfo state) {
    // Example: the newer client has serial 1 and fails. Its slot is emptied, so serial() gives 0,
    // but switchSerial_ is 1 and its stop report is still accepted. Once init2 has made the older
    // client with serial 2, any further report with serial 1 is dropped.
    const bool fromNewer = serial == newer_.serial();
    const bool fromOlder = serial == older_.serial();
    const bool fromSwitch = serial != 0 && serial == switchSerial_;
    if (!fromNewer && !fromOlder && !fromSwitch) {
        // A client released since (a stop or a new start): what it said no longer applies.
        QVLogDebug("camera control: report of a released client dropped {{{}, {}, {}, {}}}", state.controlType,
                   state.rxAllow, state.txAvailable, state.connState);
        return;
    }
    if (state.controlType == 1 && state.connState <= 0) {
        // A newer client still in its slot can also report connState 0 or less; that is only
        // passed to the delegate and does not switch channels.
        if (fromSwitch) {
            // Cleared before init2, so a second report from the same client cannot open the older
            // channel again.
            switchSerial_ = 0;
            QVLogInfo("camera control: newer channel to {} failed, trying the older channel", ip_);
            init2(ip_);
        }
    } else if (state.controlType == 2 && newer_.client) {
        releaseNewCon();
    }
    if (!delegate_) return;
    // Only these two fields are copied; controlType and connState of the shared record keep their
    // initial 0.
    state_.rxAllow = state.rxAllow;
    state_.txAvailable = state.txAvailable;
    delegate_->byomStateChangedAction(&state_);
}

void ByomController::watchNewer() {
    // The timer is made on first use and reused by later starts.
    if (!failureCheck_) failureCheck_ = Clock::current().createTimer();
    failureCheck_->start(kFailureCheckMs, true, [this] { checkNewerFailure(); });
}

void ByomController::checkNewerFailure() {
    // The check ends itself once the newer client is gone or the type has changed.
    if (!newer_.client || currentControlType_ != 1) {
        failureCheck_->stop();
        return;
    }
    if (!newer_.client->hasConnectFailed()) return;
    failureCheck_->stop();
    // Its stop reports connState 0; that report (on the main thread, later) opens the older channel.
    switchSerial_ = newer_.serial();
    QVLogInfo("camera control: newer channel to {} cannot connect", ip_);
    destroyNewer();
}

namespace {
// No receiver's camera controlled. The shared controller is not made for this.
[[maybe_unused]] const bool kByomControllerFreshStart = FreshStart::registerReset([] {
    // Null when getInstance was never called; there is then nothing to reset.
    if (g_shared) g_shared->resetForTesting();
});
}  // namespace
