/*
 * Runs one cast: a single capture source and a single audio stream feed an RTSP2 session per
 * receiver. The constructor picks the source, starts the sound and opens the main receiver's
 * session; castMoreConfirmBtnClickEvent() then adds or removes others, and
 * videoConnectiongChanged() follows their connections. Sessions live in rtspDict by IP, and closed
 * ones move to retired_ until they are no longer busy. stopCastPack() closes the sessions first,
 * then stops the capture and sound they share.
 */
#include "cast/CastManager.h"

#include "cast/ARMVideoStream.h"
#include "cast/AudioConnection.h"
#include "cast/AudioStream.h"
#include "cast/CastMoreListManager.h"
#include "cast/INTELVideoStream.h"
#include "cast/SCKVideoStream.h"
#include "cast/VideoSockListManager.h"
#include "core/CastSource.h"
#include "core/QuorviGlobal.h"
#include "platform/Log.h"
#include "platform/QVVirtualDisplayManager.h"
#include "platform/ScreenCapture.h"

#include <algorithm>

CastManager::CastManager(const DevicePtr& device, CastManagerOptions options)
    : options_(std::move(options)),
      castMoreListManager_(options_.castMoreListManager ? options_.castMoreListManager
                                                        : &CastMoreListManager::getInstance()),
      videoSockListManager_(options_.videoSockListManager ? options_.videoSockListManager
                                                          : &VideoSockListManager::getInstance()),
      virtualDisplayManager_(options_.virtualDisplayManager ? options_.virtualDisplayManager
                                                            : &QVVirtualDisplayManager::sharedManager()),
      context_(std::make_unique<QObject>()) {
    QVLogInfo("init CastManager");
    // The device may be null: makeSession() then gives no session and the constructor ends early.
    mDevice = device;
    // The brand is the one found at start-up unless the owner gave one.
    if (options_.facts.cpuBrand.isNull()) options_.facts.cpuBrand = QuorviGlobal::getMacCpuChipBrand();
    const CastSystemFacts& facts = options_.facts;
    isCastSourceExtendDisplay = facts.atLeast10_14 && QuorviGlobal::getCastSourceType() == kCastSourceExtendedDisplay;
    videoStreamType = chooseVideoStreamType(facts);

    if (options_.sourceFactory) {
        // Before 10.14 the factory gets neither a display manager nor the virtual flag, whatever
        // cast source is chosen.
        source = options_.sourceFactory(videoStreamType, facts.atLeast10_14 ? virtualDisplayManager_ : nullptr,
                                        facts.atLeast10_14 && isCastSourceExtendDisplay);
    }
    if (!source.encoder()) QVLogError("CastManager: no capture source for kind {}", videoStreamType);
    // Only kind 1 goes through this step, and only while the global flag is unset. An extended
    // display cast sets the flag directly; any other asks for a display to be created.
    if (videoStreamType == 1 && facts.atLeast10_14 && !QuorviGlobal::getIsCreatedVirtualDisplay()) {
        if (isCastSourceExtendDisplay) {
            QuorviGlobal::setIsCreatedVirtualDisplay(true);
        } else {
            judgeCreatedVirtualDis();
        }
    }
    setSourceDelegate(true);

    audioStream = options_.audioStreamFactory ? options_.audioStreamFactory() : std::make_shared<AudioStream>();
    // The stream has one delegate, so it gets its own forwarder, which passes packets on to the
    // audio connections of all sessions.
    audioStream->setDelegate(audioStream->multiDelegate());
    audioStream->start();

    rtspDict.clear();
    rtsp2 = makeSession(mDevice);
    if (!rtsp2) return;
    // The callback holds a bare this pointer; the weak token tells it whether the manager still
    // exists.
    std::weak_ptr<int> alive = alive_;
    rtsp2->setMonitorCallback([this, alive](qint32 code) {
        if (alive.expired()) return;
        if (castManagerDelegate) castManagerDelegate->monitorCallBack(mDevice, code);
    });
    // Entered before the start, because videoConnectiongChanged() looks sessions up here when a
    // connection reports its state.
    rtspDict.insert(mDevice->mHostIp, rtsp2);
    rtsp2->startMrror();
}

CastManager::~CastManager() {
    // Goes first, so that callbacks still pending see an expired token and do nothing.
    alive_.reset();
    // Sessions are shared and may outlive the manager, so each one drops its pointer back here,
    // including the main one when it has already left rtspDict. Stopping the cast is the work of
    // stopCastPack().
    for (const auto& s : rtspDict) s->delegate = nullptr;
    if (rtsp2) rtsp2->delegate = nullptr;
    for (const auto& s : retired_) s->delegate = nullptr;
}

namespace {

// The facts of one cast seen as the capture layer's system version, so both share one rule.
class FactsVersion final : public CaptureSystemVersion {
public:
    explicit FactsVersion(const CastSystemFacts& f) : f_(f) {}
    bool hasShareableContentCapture() const override { return f_.atLeast12_3; }
    bool hasExtendedDisplayCapture() const override { return f_.atLeast10_14; }
    bool hasContentSharingPicker() const override { return false; }

private:
    // Only a reference, so the facts must outlive this object; chooseVideoStreamType() uses it
    // just within one call.
    const CastSystemFacts& f_;
};

}  // namespace

qint64 CastManager::chooseVideoStreamType(const CastSystemFacts& facts) {
    return captureVideoStreamTypeFor(FactsVersion(facts), facts.cpuBrand);
}

// Fills in only the system facts and the source factory. The CPU brand and the managers stay
// unset, and the constructor supplies them.
CastManagerOptions CastManager::productionOptions() {
    CastManagerOptions o;
    const CaptureSystemVersion& version = CaptureSystemVersion::current();
    o.facts.atLeast12_3 = version.hasShareableContentCapture();
    o.facts.atLeast10_14 = version.hasExtendedDisplayCapture();
    o.sourceFactory = [](qint64 kind, QVVirtualDisplayManager* manager, bool isVirtual) {
        // The sources find the extended display by the id the display manager gave it.
        if (isVirtual && manager) QuorviGlobal::setVirtualDisplayID(manager->getVirtualExtendDisplayId());
        CastCaptureSource source;
        // Exactly one member of the source is set, and code elsewhere tells the kind by which
        // pointer is not null. An unlisted kind falls to the default.
        switch (kind) {
        case 2:
            source.sck = std::make_shared<SCKVideoStream>(isVirtual);
            break;
        case 1:
            source.arm = std::make_shared<ARMVideoStream>(isVirtual);
            break;
        default:
            source.intel = std::make_shared<INTELVideoStream>(isVirtual);
            break;
        }
        return source;
    };
    return o;
}

// Switches whichever source exists between its own forwarder and no delegate at all; the null
// checks skip the other kinds.
void CastManager::setSourceDelegate(bool on) {
    if (source.sck) source.sck->setDelegate(on ? source.sck->multiDelegate().get() : nullptr);
    if (source.arm) source.arm->setDelegate(on ? source.arm->multiDelegate().get() : nullptr);
    if (source.intel) source.intel->setDelegate(on ? source.intel->multiDelegate().get() : nullptr);
}

std::shared_ptr<RTSP2> CastManager::makeSession(const DevicePtr& device) {
    // A receiver whose record has gone gets no session.
    if (!device || !source.encoder()) return nullptr;
    const RTSP2Options o = options_.sessionOptions ? options_.sessionOptions(device) : RTSP2Options{};
    std::shared_ptr<RTSP2> s;
    if (source.sck) {
        s = std::make_shared<RTSP2>(device, source.sck, audioStream, o);
    } else if (source.arm) {
        s = std::make_shared<RTSP2>(device, source.arm, audioStream, o);
    } else {
        s = std::make_shared<RTSP2>(device, source.intel, audioStream, o);
    }
    // A bare pointer to this manager, which closeSession() or the destructor must clear before the
    // manager goes.
    s->delegate = this;
    return s;
}

// Takes one session down but leaves rtspDict and the showing list to the caller. The capture
// source and audio stream keep running, as other sessions may still use them.
void CastManager::closeSession(const std::shared_ptr<RTSP2>& session) {
    if (!session) return;
    // Its connections' events must no longer reach this manager while it is taken down.
    session->delegate = nullptr;
    session->stopMirror();
    // The whole session ends with the cast: video, remote control and sound too.
    if (session->mVideoConnection) session->mVideoConnection->stopMirror();
    if (session->mRemoteController) session->mRemoteController->stopController();
    if (session->mAudioConnection) {
        // Leaves the shared forwarder before the connection is released, so the other receivers
        // keep their sound.
        if (audioStream) audioStream->multiDelegate()->removeDelegate(session->mAudioConnection.get());
        session->mAudioConnection.reset();
    }
    // Keeps the session alive once the caller has dropped it from rtspDict.
    retired_.append(session);
    std::weak_ptr<int> alive = alive_;
    // Queued rather than run now, so a session closed from inside its own event is not freed while
    // that event is still on the stack. Destroying context_ also discards the call if it is still
    // pending.
    QMetaObject::invokeMethod(
        context_.get(),
        [this, alive] {
            if (alive.expired()) return;
            // Kept until their delayed socket release has run.
            QList<std::shared_ptr<RTSP2>> keep;
            for (const auto& s : retired_)
                if (s->isBusy()) keep << s;
            // A session that is still busy stays until a later close sweeps the list again.
            retired_ = keep;
        },
        Qt::QueuedConnection);
}

// Closes every session before any entry leaves rtspDict. An IP without a session is only logged,
// yet it is still taken off the showing list.
void CastManager::removeSessions(const QStringList& ips) {
    QList<std::shared_ptr<RTSP2>> sessions;
    for (const QString& ip : ips) {
        const auto s = rtspDict.value(ip);
        if (s) {
            QVConsole("remove dev.ip = {}", ip);
            sessions << s;
        } else {
            QVConsole("xxxx remove dev.ip = {}", ip);
        }
    }
    for (const auto& s : sessions) closeSession(s);
    for (const QString& ip : ips) rtspDict.remove(ip);
    stopShowing(ips);
}

void CastManager::stopShowing(const QStringList& ips) {
    const qsizetype before = showing_.size();
    showing_.removeIf([&](const DevicePtr& d) { return ips.contains(d->mHostIp); });
    // Reported only when the list really shrank, so stopping a receiver that never showed stays
    // silent.
    if (showing_.size() != before && castManagerDelegate) castManagerDelegate->castReceiversChanged();
}

QList<DevicePtr> CastManager::showingReceivers() const { return showing_; }

// Brings the running sessions in line with the chosen list. With main receiver A, sessions A and B
// running and C chosen, the wanted list is C and A: B is closed, A is left untouched and C is
// started.
void CastManager::castMoreConfirmBtnClickEvent() {
    QStringList wanted = castMoreListManager_->getCastMoreIpList();
    // The main receiver is not part of the chosen list, so without this its session would be
    // closed as unwanted. Should it be listed twice, the check in the loop below skips the repeat.
    if (mDevice) wanted << mDevice->mHostIp;
    // Gathered first, because removeSessions() changes the map being walked here.
    QStringList unwanted;
    for (auto it = rtspDict.cbegin(); it != rtspDict.cend(); ++it)
        if (!wanted.contains(it.key())) unwanted << it.key();
    removeSessions(unwanted);
    for (const QString& ip : wanted) {
        if (rtspDict.contains(ip)) continue;
        const DevicePtr device = castMoreListManager_->findDeviceByIp(ip);
        if (!device) {
            QVLogWarn("CastManager: no receiver record for {}", ip);
            continue;
        }
        auto s = makeSession(device);
        if (!s) continue;
        rtspDict.insert(ip, s);
        s->startMrror();
    }
}

void CastManager::stopCastPack(bool removeVirtualDisplay) {
    removeSessions(rtspDict.keys());
    // The main session too, when its video connection had already gone.
    if (rtsp2 && !retired_.contains(rtsp2)) closeSession(rtsp2);
    if (ScreenEncoder* e = source.encoder()) {
        e->stopScreenCapture(true);
        setSourceDelegate(false);
    }
    if (audioStream) {
        // Sends the units still waiting through the delegate, so the delegate is cleared only
        // afterwards.
        audioStream->stop();
        audioStream->setDelegate({});
    }
    castMoreListManager_->clearDevsList();
    videoSockListManager_->clearVideoSockList();
    // A caller that passes false keeps the virtual display after the cast has ended.
    if (removeVirtualDisplay && options_.facts.atLeast10_14) virtualDisplayManager_->cleanupVirtualDisplay();
}

// Looks at the main session alone; additional receivers do not count.
bool CastManager::isBusy() const { return rtsp2 && rtsp2->isBusy(); }

void CastManager::setMirrorPause(bool pause) {
    if (ScreenEncoder* e = source.encoder()) e->setPauseResumeMark(pause);
    if (audioStream) audioStream->setPauseResumeMark(pause);
}

// Reads the mark from the sound only, which is enough because setMirrorPause() sets both.
bool CastManager::getPauseMark() const { return audioStream && audioStream->getPauseMark(); }

void CastManager::sendScreenChange() {
    for (const auto& s : rtspDict) s->sendScreenChange();
}

// The capture is shared, so a restart touches every receiver, not just the one that prompted it.
void CastManager::restartCapture() {
    if (ScreenEncoder* e = source.encoder()) {
        e->stopScreenCapture(false);
        e->startScreenCapture();
    }
}

// State 1 means a receiver is now showing and 0 that it has gone; other values are ignored.
void CastManager::videoConnectiongChanged(const DevicePtr& device, qint64 state) {
    if (state == 1) {
        restartCapture();
        const auto same = [&](const DevicePtr& d) { return device && d->mHostIp == device->mHostIp; };
        // Keeps a receiver from being listed twice when state 1 is reported again; the capture
        // restarts each time regardless.
        if (device && std::none_of(showing_.cbegin(), showing_.cend(), same)) {
            showing_.append(device);
            if (castManagerDelegate) castManagerDelegate->castReceiversChanged();
        }
    } else if (state == 0) {
        if (!device) return;
        // Copied because the record may lose its other owners while the session is being removed.
        const QString ip = device->mHostIp;
        if (const auto s = rtspDict.value(ip)) closeSession(s);
        // If this was the main session, rtsp2 still holds it, so isBusy() and stopCastPack() can
        // reach it.
        rtspDict.remove(ip);
        stopShowing({ip});
        castMoreListManager_->removeDevice(ip);
        if (options_.castMoreWindowReload) options_.castMoreWindowReload();
    }
}

void CastManager::judgeCreatedVirtualDis() {
    if (!options_.facts.atLeast10_14) return;
    // The completion block captures nothing, so it can run after this manager has been destroyed.
    virtualDisplayManager_->createVirtualDisplayAsync(false, 1.0, [](bool success, const OptionalError&) {
        if (success) QVConsole("just tag for judge!");
        QuorviGlobal::setIsCreatedVirtualDisplay(true);
    });
}

void CastManager::virtualDisplayScaleChanged() {
    if (videoStreamType == 1) return;
    if (ScreenEncoder* e = source.encoder()) {
        e->stopScreenCapture(false);
        // The sources start again at the display's new size.
        e->startScreenCapture();
    }
}

// Compares the IP in each session's own device record rather than the map's key, skips sessions
// without a device, and returns null when none matches.
std::shared_ptr<RTSP2> CastManager::getRtsp2ByIp(const QString& ip) const {
    for (const auto& s : rtspDict)
        if (s->getDevice() && s->getDevice()->mHostIp == ip) return s;
    return nullptr;
}
