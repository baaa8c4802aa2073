// The connected page's mirroring: the permission and moderator gates, the start and every way a
// cast ends, pause, full screen, the cast source, and the session's status with the automatic
// re-cast.
#include "session/ConnectSucceedViewController.h"

#include "cast/AudioOutputSwitching.h"
#include "cast/CastManager.h"
#include "core/CastSource.h"
#include "core/ConnectManage.h"
#include "core/DataManage.h"
#include "core/LanguageManager.h"
#include "core/QuorviGlobal.h"
#include "platform/Clock.h"
#include "platform/FreedMemory.h"
#include "platform/FreshStart.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/QVVirtualDisplayManager.h"
#include "platform/ScreenRecordingPermission.h"
#include "platform/UserDefaults.h"
#include "platform/Window.h"
#include "session/CastMoreWindowController.h"
#include "session/CastStatusItem.h"
#include "session/MasterControlRequestWindowController.h"
#include "session/PageWidgets.h"
#include "ui/ButtonExpand.h"
#include "ui/FlatButton.h"
#include "ui/GetPermissionWindowController.h"
#include "ui/MasterControlWarnWindowController.h"
#include "ui/ReconnectingWindowController.h"
#include "ui/TransientNotice.h"

#include <QAction>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QToolTip>
#include <utility>

namespace {

constexpr qint64 kInteractionTipTimeoutMs = 11000;
constexpr double kVirtualDisplayTimeoutSeconds = 5.0;
constexpr qint64 kRequestCast = 7;
constexpr qint64 kRequestFullScreen = 8;
// Cast mode of the moderator: forbidden, free, ask first, waiting room.
constexpr qint64 kCastModeForbidden = 0;
constexpr qint64 kCastModeFree = 1;
constexpr qint64 kCastModeAsk = 2;
constexpr qint64 kCastModeWaitingRoom = 4;
// Where the picker's lower-left corner goes from the connected page, from the main window's.
constexpr int kConnectedPageCastMoreOffsetX = 608;
constexpr int kConnectedPageCastMoreOffsetY = 280;

// The re-casts started since the last successful connect or give-up.
qint32 g_recastCount = 0;

// "%d" placeholders filled in order.
QString filledInOrder(QString format, std::initializer_list<qint64> values) {
    for (qint64 v : values) {
        const int at = format.indexOf(QLatin1String("%d"));
        if (at < 0) break;
        format.replace(at, 2, QString::number(v));
    }
    return format;
}

// Why no extended display can be added, in the interface language; empty when one can.
QString whyNoExtendedDisplay(const VirtualDisplayAvailability& availability) {
    using Reason = VirtualDisplayAvailability::Reason;
    switch (availability.reason) {
    case Reason::ScreenAtMaximum: {
        const QSize most = availability.largestScreen;
        return QVFilled(QVLocalized(QStringLiteral("ExtendDisplay_ScreenAtMaximum")),
                        QStringLiteral("%1 \u00d7 %2").arg(most.width()).arg(most.height()));
    }
    case Reason::NoMonitors:
        return QVLocalized(QStringLiteral("ExtendDisplay_NoMonitors"));
    case Reason::Wayland:
        return QVLocalized(QStringLiteral("ExtendDisplay_Wayland"));
    case Reason::None:
        break;
    }
    return QString();
}

// The item's tip: why it cannot be chosen, else what the extended display is. A tip runs on one
// line as long as the screen allows: a long one is given a column to wrap in.
QString extendedDisplayTip(const VirtualDisplayAvailability& availability) {
    const QString text = availability.available() ? QVLocalized(QStringLiteral("ExtendDisplay_PointerCannotReach"))
                                                  : whyNoExtendedDisplay(availability);
    const QFontMetrics metrics(QToolTip::font());
    const int column = metrics.averageCharWidth() * 60;
    if (metrics.horizontalAdvance(text) <= column) return text;
    return QStringLiteral("<table width=%1><tr><td>%2</td></tr></table>").arg(column).arg(text.toHtmlEscaped());
}

QString receiverName(const DevicePtr& device) { return device ? device->displayName() : QString(); }

}  // namespace

qint32 ConnectSucceedViewController::recastCount() { return g_recastCount; }

namespace {
[[maybe_unused]] const bool kRecastCountFreshStart = FreshStart::registerReset([] { g_recastCount = 0; });
}  // namespace

CastManagerOptions ConnectSucceedViewController::castOptions() const {
    CastManagerOptions o = services_.castOptions ? services_.castOptions() : CastManager::productionOptions();
    if (!o.virtualDisplayManager) o.virtualDisplayManager = services_.virtualDisplayManager;
    // A receiver that dropped out of the cast loses its tick in the picker.
    if (!o.castMoreWindowReload) {
        o.castMoreWindowReload = [self = QPointer<const ConnectSucceedViewController>(this)] {
            if (CastMoreWindowController* picker = self ? self->castMoreWinController() : nullptr) picker->updatList();
        };
    }
    return o;
}

void ConnectSucceedViewController::showWarning(const char* messageKey, const char* buttonKey, const char* identifier,
                                               Showing how) {
    MasterControlRequestWindowController::sharedInteractionTipWindow().close();
    creatWarnWindow(QVLocalized(QString::fromLatin1(messageKey)), QVLocalized(QString::fromLatin1(buttonKey)),
                    QString::fromLatin1(identifier), how);
}

void ConnectSucceedViewController::startInteractionTipTimer() {
    stopInteractionTipWindowTimer();
    if (!interactionTipWindowTimer) interactionTipWindowTimer = Clock::current().createTimer();
    interactionTipWindowTimer->start(kInteractionTipTimeoutMs, false, [this] { closeInteractionTipWindow(); });
}

// --- the cast button and its gates -----------------------------------------------------------------

void ConnectSucceedViewController::connectSucceed_castButtonClickAction() {
    if (MasterControlWarnWindowController::sharedInteractionTipWindow().isVisible()) return;
    // A cast stopped here lets its session's socket go for 0.4 s and meanwhile counts as
    // mirroring, so the toggle below would only stop it again: the user's press starts the next
    // cast. (The receiver's start and stop commands toggle as before.)
    if (!isCast && castManagerStopped_) retireCastManager();
    castActionPack();
}

void ConnectSucceedViewController::castActionPack() {
    if (!screenRecordingJudgePack()) return;

    // A fresh casting page for this cast. A page the window still shows stays, for the start to
    // keep or replace: made anew beside it, it would live on and answer the receiver's keys too.
    Window* window = QuorviGlobal::getOnlyWindow();
    if (!castViewController || !window || window->contentView() != castViewController) {
        if (castViewController) castViewController->deleteLater();
        castViewController = new CastViewController(services_.keyboardViewer);
        castViewController->setCastDelegate(this);
        castViewController->hide();
    }

    if (QuorviGlobal::getIsHostPreview() > 0) {
        showWarning("ForbidIFPWithCast", "ConfirmButton", "forbid_ifpWithCast");
        return;
    }
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    if (!isSupportMasterControl || !device) {
        startCastOperator(0);
        return;
    }
    switch (device->sendfileModel) {
    case kCastModeForbidden:
        showWarning("Master_Forbid", "ConfirmButton", "cast_forbid");
        break;
    case kCastModeFree:
        startCastOperator(0);
        break;
    case kCastModeAsk:
        moderator().requestCast(kRequestCast);
        showWarning("Master_Request", "CancelButton", kCastInitiativeRequestId);
        startInteractionTipTimer();
        break;
    case kCastModeWaitingRoom:
        enterWaitingRoomStatePack();
        break;
    default:
        break;
    }
}

bool ConnectSucceedViewController::screenRecordingJudgePack(bool forInvitation) {
    if (canRecordScreen()) return true;
    const ScreenRecordingPermission::PromptNotice notice = ScreenRecordingPermission::current().promptNotice();
    // The notice would come by the receiver's doing, and its dialog's grant could start a cast
    // the receiver was told there would not be.
    if (notice.beforePrompt && forInvitation) return false;
    if (notice.beforePrompt) {
        // The system's prompt is the desktop portal's dialog, which asks the user to pick the
        // screen: our notice says so first, and its button opens that dialog.
        if (isRsFirstTime) {
            UserDefaults::standard().setInteger(QStringLiteral("rsAskFirstTime"), 0);
            isRsFirstTime = false;
        }
        // Once the user allowed it there, the cast pressed for here begins.
        castOnScreenRecordingGrant_ = true;
        // The notice speaks only of what the dialog asks, which the portal tells first.
        QPointer<ConnectSucceedViewController> self(this);
        ScreenRecordingPermission::current().whenPromptNoticeKnown([self](const ScreenRecordingPermission::PromptNotice& known) {
            if (self) self->showPortalNotice(known);
        });
        return false;
    }
    showScreenRecordingPrompt();
    if (isRsFirstTime) {
        // The first refusal shows only the system's own prompt.
        UserDefaults::standard().setInteger(QStringLiteral("rsAskFirstTime"), 0);
        isRsFirstTime = false;
    } else {
        const QString title = QVFilled(QVLocalized(QStringLiteral("GetPermission_Title_CaptureScreen")), BundleInfo::bundleName());
        creatGetPermissionWindow(title, QVLocalized(QStringLiteral("GetPermission_Text")),
                                 QString::fromLatin1(kGetPermissionCaptureScreen));
    }
    return false;
}

void ConnectSucceedViewController::showPortalNotice(const ScreenRecordingPermission::PromptNotice& notice) {
    const QString title = QVFilled(QVLocalized(QStringLiteral("GetPermission_Title_PortalScreenCast")), BundleInfo::bundleName());
    QStringList text{QVLocalized(QStringLiteral("GetPermission_Text_PortalScreenCast"))};
    if (notice.asksForInput) text << QVLocalized(QStringLiteral("GetPermission_Text_PortalInput"));
    text << QVLocalized(notice.asksForInput && !notice.inputRemembered ? QStringLiteral("GetPermission_Text_PortalAsksAgain")
                                                                       : QStringLiteral("GetPermission_Text_PortalRemembered"));
    creatGetPermissionWindow(title, text.join(QLatin1Char(' ')), QString::fromLatin1(kGetPermissionCaptureScreen));
}

void ConnectSucceedViewController::followScreenRecordingAnswers() {
    // Turned down on our notice, the system's dialog never comes: no answer may start the cast.
    connect(&GetPermissionWindowController::sharedGetPermissionWindow(), &GetPermissionWindowController::declined, this,
            [this] { castOnScreenRecordingGrant_ = false; });
    NotificationCenter::defaultCenter().addObserver(
        this, QString::fromLatin1(kScreenRecordingAnsweredNotification), [this](const Notification& n) {
            if (!std::exchange(castOnScreenRecordingGrant_, false)) return;
            if (!n.userInfo.value(QLatin1String(kScreenRecordingGrantedKey)).toBool()) return;
            if (deviceAckTimeout || isCast || isMirroring() || !DataManage::sharedDataManage().curConnectDevice) return;
            QVLogInfo("screen recording allowed: the cast pressed for starts");
            connectSucceed_castButtonClickAction();
        });
}

bool ConnectSucceedViewController::canRecordScreen() { return ScreenRecordingPermission::current().canRecordScreen(); }

void ConnectSucceedViewController::showScreenRecordingPrompt() {
    ScreenRecordingPermission::current().showScreenRecordingPrompt();
}

void ConnectSucceedViewController::creatGetPermissionWindow(const QString& title, const QString& text,
                                                            const QString& openbuttonIdentify) {
    auto& prompt = GetPermissionWindowController::sharedGetPermissionWindow();
    prompt.getPermission_title->setText(title);
    prompt.getPermission_text->setText(text);
    prompt.getPermission_openButton->setObjectName(openbuttonIdentify);
    // Tall enough for the text it now holds (the wrapped text's height follows the width).
    if (prompt.layout()) prompt.layout()->activate();
    const int height = prompt.heightForWidth(prompt.width());
    if (height > 0) {
        prompt.resize(prompt.width(), height);
    } else {
        prompt.adjustSize();
    }
    prompt.setLevel(kFloatingWindowLevel);
    prompt.showRelativeToWindow(QuorviGlobal::getOnlyWindow());
}

// --- start and stop ---------------------------------------------------------------------------------------

void ConnectSucceedViewController::startCastOperator(qint64) {
    if (isCast || isMirroring()) {
        resetCastStaus(true, false, false);
        return;
    }
    const qint64 source = QuorviGlobal::getCastSourceType();
    QVLogInfo("user click btn to start mirror---- virtual cast = {}", source);
    if (source != kCastSourceExtendedDisplay) {
        startMirror(DataManage::sharedDataManage().curConnectDevice);
        return;
    }
    QPointer<ConnectSucceedViewController> self(this);
    virtualDisplays().createVirtualDisplayAsync(true, kVirtualDisplayTimeoutSeconds,
                                                [self](bool success, const OptionalError& error) {
        if (!self) return;
        if (!success) {
            QVLogWarn("--virtual display create failed: {}", error ? error->message : QString());
            // The user may press again; the word says why nothing was cast.
            if (self->deviceAckTimeout) return;
            self->updateCastFromExpandScreenItem();
            self->tellCastStopped("ExtendDisplay_NotAdded", whyNoExtendedDisplay(self->expandScreenAvailability_));
            return;
        }
        QVLogInfo("--virtual display create success!!!!!!!---");
        // The receiver may have gone, or a cast begun, while the display was made.
        if (self->deviceAckTimeout || self->isCast) return;
        self->startMirror(DataManage::sharedDataManage().curConnectDevice);
    });
}

QVVirtualDisplayManager& ConnectSucceedViewController::virtualDisplays() const {
    return services_.virtualDisplayManager ? *services_.virtualDisplayManager : QVVirtualDisplayManager::sharedManager();
}

void ConnectSucceedViewController::updateCastFromExpandScreenItem() {
    expandScreenAvailability_ = virtualDisplays().availability();
    showCastFromExpandScreenAvailability();
}

void ConnectSucceedViewController::showCastFromExpandScreenAvailability() {
    connectSucceed_castFromExpandScreen->setEnabled(expandScreenAvailability_.available());
    connectSucceed_castFromExpandScreen->setToolTip(extendedDisplayTip(expandScreenAvailability_));
}

void ConnectSucceedViewController::tellCastStopped(const char* key, const QString& detail, bool untilUserActs,
                                                   const QString& receiver, bool wasOutOfSight) {
    Notices::castStopped(key, detail, untilUserActs);
    // A word on a minimised window goes unseen: the desktop's notification says it as well.
    if (!services_.notifier || (!Window::outOfSight(QuorviGlobal::getOnlyWindow()) && !wasOutOfSight)) return;
    const QString name = receiver.isNull() ? receiverName(DataManage::sharedDataManage().curConnectDevice) : receiver;
    services_.notifier->notify(BundleInfo::bundleName(), QVLocalized(QLatin1String(key)), detail.isEmpty() ? name : detail);
}

void ConnectSucceedViewController::castReceiversChanged() {
    QStringList names;
    if (isCast && castManager) {
        names << receiverName(castManager->mDevice);
        for (const DevicePtr& d : castManager->showingReceivers()) {
            if (castManager->mDevice && d->mHostIp == castManager->mDevice->mHostIp) continue;
            names << receiverName(d);
        }
    }
    CastStatusItem::setReceiverNames(names);
    if (castViewController) castViewController->setAlsoShownOn(names.mid(1));
}

void ConnectSucceedViewController::startMirror(const DevicePtr& device) {
    if (!device) {
        QVLogWarn("startMirror without a receiver: nothing started");
        return;
    }
    retireCastManager();
    castSessionStarted_ = false;
    castManager = std::make_unique<CastManager>(device, castOptions());
    castManagerStopped_ = false;
    castManager->setCastManagerDelegate(this);
    // Receivers already ticked in the picker are cast to as well.
    if (CastMoreWindowController* picker = castMoreWinController()) picker->updateListForConfirmClick();
    castManager->castMoreConfirmBtnClickEvent();

    keepScreenOn();
    mute_on();

    Window* window = QuorviGlobal::getOnlyWindow();
    if (!QuorviGlobal::getIsRecasting() && window) window->showMinimized();
    isCast = true;
    QuorviGlobal::setIsCasting(true);
    showCastingPage();
    QVLogInfo("<startMirror> change view");
    updateWaitingRoomRelateUI(false);
    if (castViewController) castViewController->setWaitingRoomLook(false);
    setWaitStaus(0);
    castReceiversChanged();
}

void ConnectSucceedViewController::showCastingPage() {
    // A page shown for an earlier cast keeps that cast's look: a new cast gets a new page,
    // while a re-cast keeps the one the user sees.
    const bool stale = castViewController && castViewController->property("loaded").toBool() &&
                       !QuorviGlobal::getIsRecasting();
    if (stale) {
        castViewController->deleteLater();
        castViewController = nullptr;
    }
    if (!castViewController) {
        castViewController = new CastViewController(services_.keyboardViewer);
        castViewController->setCastDelegate(this);
    }
    castingPageView = castViewController.data();
    castViewController->castMoreWindow = castMoreWinController();
    if (CastMoreWindowController* picker = castMoreWinController())
        picker->addCastMoreButton(castViewController->cast_castMoreBtn);
    castViewController->showSettingsMenu = [this] { showCastingSettingsMenu(); };
    Window* window = QuorviGlobal::getOnlyWindow();
    if (!window) return;
    const bool firstShow = !castViewController->property("loaded").toBool();
    window->setContentView(castViewController);
    if (firstShow) {
        castViewController->setProperty("loaded", true);
        castViewController->viewDidLoad();
    }
    castViewController->show();
}

void ConnectSucceedViewController::showCastingSettingsMenu() {
    QMenu* menu = buildSetButtonMenu();
    // While casting, the keep-aspect choice also goes to the running cast.
    const QString keepAspect = QVLocalized(QStringLiteral("QuorviMenuItem_MaintainAspectRatio"));
    for (QAction* action : menu->actions()) {
        if (action->text() != keepAspect) continue;
        connect(action, &QAction::triggered, this,
                [] { NotificationCenter::defaultCenter().post(QLatin1String(kChangeAspectAtCastingNotification)); });
    }
    CastViewController* cast = castViewController;
    ButtonExpand* gear = cast ? cast->cast_setButton : connectSucceed_setButton;
    menu->popup(gear->menuOrigin(menu->sizeHint()));
}

void ConnectSucceedViewController::keepScreenOn() {
    if (!services_.displayHold) return;
    if (const OptionalError error = services_.displayHold->inhibit(BundleInfo::bundleName(),
                                                                    QStringLiteral("Yonterra is casting"))) {
        QVLogWarn("fail to keep screen from lock: {}", error->message);
    }
}

void ConnectSucceedViewController::stopWakeTimer() {
    if (services_.displayHold) services_.displayHold->release();
}

void ConnectSucceedViewController::mute_on() {
    // Until the server answers, a Stop gives back whatever the switch did.
    outputSwitched_ = true;
    defaultAudioId.clear();
    QuorviGlobal::setDefaultAudioId(defaultAudioId);
    const LatestAsk::Ticket take = soundTakes_.ask();
    TakeSoundForCast(
        [this, take](const QString& giveBackLater) {
            if (!take.current()) return;
            defaultAudioId = giveBackLater;
            QuorviGlobal::setDefaultAudioId(giveBackLater);
        },
        [this, take](int status) {
            if (!take.current() || status == 0) return;
            outputSwitched_ = false;
            QVLogWarn("the cast's sound device {} could not be made the default output", kDoraZivuvDeviceName);
        });
}

void ConnectSucceedViewController::mute_off() {
    if (!outputSwitched_) return;
    outputSwitched_ = false;
    // The recording of the virtual device ends with the cast, wherever the sound is now: a
    // recovery after a restart of the sound server may have started it without a switch here.
    StopCarryingVirtualOutput();
    // The device of the start, or the one a restarted sound server came with if it is gone.
    GiveBackDefaultOutputDevice(defaultAudioId);
}

void ConnectSucceedViewController::releaseCast(bool removeVirtualDisplay) {
    isCast = false;
    if (castManager && !castManagerStopped_) {
        castManagerStopped_ = true;
        castManager->stopCastPack(removeVirtualDisplay);
        // What the cast's capture, encoder and sockets freed goes back to the system.
        returnFreedMemory();
    }
    mute_off();
    stopWakeTimer();
    QuorviGlobal::setIsCasting(false);
    castReceiversChanged();
}

void ConnectSucceedViewController::followEmptiedCastMoreList() {
    // The end of a cast emptied the cast-more list; ticks left in the picker would send the next
    // cast to those rooms as well.
    if (CastMoreWindowController* picker = castMoreWinController()) picker->updatList();
}

void ConnectSucceedViewController::retireCastManager() {
    if (!castManager) return;
    // Its own session's report may be what brought us here: it goes once that report is done.
    std::shared_ptr<CastManager> old(castManager.release());
    QMetaObject::invokeMethod(QCoreApplication::instance(), [old] {}, Qt::QueuedConnection);
}

void ConnectSucceedViewController::connectMirroringControls() {
    connect(connectSucceed_castButton, &FlatButton::clicked, this, [this] { connectSucceed_castButtonClickAction(); });
    connect(connectSucceed_castMoreBtn, &QToolButton::clicked, this, [this] { connectSucceed_castMoreBtnClickAction(); });
    connect(connectSucceed_castFromMainScreen, &QAction::triggered, this,
            [this] { connectSucceed_castFromMainScreenItemClickAction(); });
    connect(connectSucceed_castFromExpandScreen, &QAction::triggered, this,
            [this] { connectSucceed_castFromExpandScreenItemClickAction(); });
}

void ConnectSucceedViewController::closeCastMoreWindow() {
    CastMoreWindowController* picker = castMoreWinController();
    if (picker && picker->isVisible()) picker->close();
}

void ConnectSucceedViewController::resetCastStaus(bool closeCastMore, bool winFront, bool exitWait, Showing how) {
    // A cast whose session already dropped still holds the sound and the display: it ends too.
    if (isCast || isMirroring()) {
        QVLogInfo("enter cast_stopCastOperator to stop mirror....");
        // A re-cast under way ends with the cast: its notice and its count go too.
        if (QuorviGlobal::getIsRecasting()) endRecast();
        releaseCast(true);
        followEmptiedCastMoreList();
        Window* window = QuorviGlobal::getOnlyWindow();
        if (!deviceAckTimeout && window) {
            window->setContentView(this);
            QVLogInfo("<cast_stopCastOperator> change view");
            if (winFront) window->showAs(how);
        }
        QuorviGlobal::setIsPauseCast(false);
        if (closeCastMore) closeCastMoreWindow();
    }
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    if (exitWait && device && device->waitStaus == 1) exitWaitingRoomStatePack(false);
}

void ConnectSucceedViewController::cast_stopCastOperator() { resetCastStaus(true, true, true); }

// The moderator's order: the main window is made key only while the application holds the
// keyboard (the preview follows once it is, or after the fallback's wait).
void ConnectSucceedViewController::stopCastOperatorForMirrorControl() {
    resetCastStaus(false, true, true, Showing::KeyWhileActive);
}

// --- pause, file share, full screen ------------------------------------------------------------------------

bool ConnectSucceedViewController::refusedInWaitingRoom(const char* identifier) {
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    if (!device || device->waitStaus != 1) return false;
    showWarning("Master_Forbid", "ConfirmButton", identifier);
    return true;
}

void ConnectSucceedViewController::cast_pauseCastOperator() {
    if (!refusedInWaitingRoom("pauseCast_waitingRoom_forbid")) pauseResumeCast();
}

void ConnectSucceedViewController::pauseResumeCast() {
    if (!castManager) return;
    const bool pause = isMirroring() ? !castManager->getPauseMark() : false;
    castManager->setMirrorPause(pause);
}

void ConnectSucceedViewController::cast_fileShareOperator() {
    if (!refusedInWaitingRoom("fileShare_waitingRoom_forbid")) fileShareButtonClickPack();
}

void ConnectSucceedViewController::cast_fullScreenOperator() {
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    if (!device) return;
    const qint64 mode = device->sendfileModel;
    const qint64 state = device->castStatus;
    if (mode == kCastModeForbidden) {
        showWarning("Master_Forbid", "ConfirmButton", "fullScreen_forbid");
    } else if (mode == kCastModeFree || mode == kCastModeWaitingRoom) {
        if (state == 1) startFullScreenOperator();
        else if (state == 2) stopFullScreenOperator();
    } else if (mode == kCastModeAsk) {
        if (state == 1) {
            showWarning("Master_Request", "CancelButton", kCastInitiativeFullScreenId);
            startFullScreenOperator();
            startInteractionTipTimer();
        } else if (state == 2) {
            stopFullScreenOperator();
        }
    }
}

void ConnectSucceedViewController::startFullScreenOperator() { moderator().requestCast(kRequestFullScreen); }

void ConnectSucceedViewController::stopFullScreenOperator() { moderator().exitFullscreen(); }

// --- cast source and cast-more ------------------------------------------------------------------------------

void ConnectSucceedViewController::connectSucceed_castFromMainScreenItemClickAction() {
    QVLogInfo("setCastSourceType 0 , in castFromMainScreenIte click");
    QuorviGlobal::setCastSourceType(kCastSourceMainDisplay);
    connectSucceed_castSourceButton->setText(QVLocalized(QStringLiteral("ConnectSucceed_CastSourceButton")));
    connectSucceed_castFromMainScreen->setChecked(true);
    connectSucceed_castFromExpandScreen->setChecked(false);
}

void ConnectSucceedViewController::connectSucceed_castFromExpandScreenItemClickAction() {
    QVLogInfo("setCastSourceType 1 , in castFromExpandScreenItem click");
    QuorviGlobal::setCastSourceType(kCastSourceExtendedDisplay);
    connectSucceed_castSourceButton->setText(QVLocalized(QStringLiteral("ConnectSucceed_CastFromExpandScreen")));
    connectSucceed_castFromMainScreen->setChecked(false);
    connectSucceed_castFromExpandScreen->setChecked(true);
}

void ConnectSucceedViewController::castMoreConfirmBtnClickAction() {
    if (!isCast) {
        castActionPack();
        return;
    }
    if (!castManager) return;
    if (CastMoreWindowController* picker = castMoreWinController()) picker->updateListForConfirmClick();
    castManager->castMoreConfirmBtnClickEvent();
}

CastMoreWindowController* ConnectSucceedViewController::castMoreWinController() const {
    return services_.castMoreWindow ? services_.castMoreWindow() : nullptr;
}

void ConnectSucceedViewController::connectSucceed_castMoreBtnClickAction() {
    CastMoreWindowController* picker = castMoreWinController();
    if (!picker) return;
    if (picker->isVisible()) {
        picker->setNeedReloadUi(false);
        picker->close();
        return;
    }
    picker->addCastMoreButton(connectSucceed_castMoreBtn);
    picker->showWindow();
    picker->setNeedReloadUi(true);
    picker->move(PageWidgets::fromMainWindowLowerLeft(picker, QPoint(kConnectedPageCastMoreOffsetX, kConnectedPageCastMoreOffsetY)));
}

// --- status of the main session and the automatic re-cast -----------------------------------------------------

void ConnectSucceedViewController::monitorCallBack(const DevicePtr& device, qint32 mirrorStatusCode) {
    const QString ip = device ? device->mHostIp : QString();
    const QString name = device ? device->mDevicename : QString();
    QVLogInfo("status code:{}, dev.ip = {}, dev.name = {}", mirrorStatusCode, ip, name);
    const DevicePtr chosen = DataManage::sharedDataManage().curConnectDevice;
    if (!chosen || ip != chosen->mHostIp) {
        QVLogInfo(" dev.ip = {}, dev.name = {}; choseDev.ip = {}, choseDev.name = {} , not equal", ip, name,
                  chosen ? chosen->mHostIp : QString(), chosen ? chosen->mDevicename : QString());
        return;
    }
    switch (mirrorStatusCode) {
    case MIRROR_SOCKET_CONNECT_SUCCESS:
        QVLogInfo("enter MIRROR_SOCKET_CONNECT_SUCCESS call back--");
        castSessionStarted_ = true;
        recastSuccessPack();
        break;
    case MIRROR_SOCKET_CLOSED:
        endCastByReceiver();
        break;
    case MIRROR_SOCKET_CLOSE_BY_TIMEOUT:
        QVLogInfo("enter MIRROR_SOCKET_CLOSE_BY_TIMEOUT call back--");
        recastPack();
        break;
    case MIRROR_SOCKET_CLOSE_BY_SERVEREXIT:
        QVLogInfo("enter MIRROR_SOCKET_CLOSE_BY_SERVEREXIT call back--");
        // The receiver ended the session: nothing carries the screen or the sound any more, so
        // the cast ends here instead of leaving them held behind the casting page.
        endCastByReceiver();
        break;
    case MIRROR_SOCKET_CLOSE_BY_HEARTBEAT_TIMEOUT:
        QVLogInfo("enter MIRROR_SOCKET_CLOSE_BY_HEARTBEAT_TIMEOUT call back--");
        recastPack();
        break;
    default:
        break;
    }
}

void ConnectSucceedViewController::endCastByReceiver() {
    const bool casting = isCast || isMirroring();
    // Inside a re-cast an attempt that closed before it connected was one failed attempt: the
    // next one follows, and the give-up says the receiver could not be reached again. Once it
    // connected, the receiver is there and closed it: the cast ends as any other.
    if (casting && QuorviGlobal::getIsRecasting() && !castSessionStarted_) {
        recastPack();
        return;
    }
    // A receiver that closed before it asked for the picture did not take the cast: it ended
    // nothing. (Its video connection may still be on its way when the session closes.)
    const bool taken = castManager && castManager->mainReceiverTookTheCast();
    resetCastStaus(true, false, false);
    if (!casting || deviceAckTimeout) return;
    tellCastStopped(taken ? "Cast_ReceiverEnded" : "Cast_ReceiverRefused", QString(), true);
}

void ConnectSucceedViewController::recastPack() {
    // A lost link brings the window up, not the user: the keyboard another application holds
    // stays there.
    if (Window* window = QuorviGlobal::getOnlyWindow()) window->showAs(Showing::KeyWhileActive);
    QuorviGlobal::setIsRecasting(true);
    recastOperator();
}

void ConnectSucceedViewController::recastOperator() {
    if (recastSettleTimer) recastSettleTimer->stop();
    const qint32 n = g_recastCount++;
    if (n >= kRecastLimit) {
        recastCancelPack();
        if (!deviceAckTimeout) tellCastStopped("Cast_ReceiverUnreachable", QString(), true);
        return;
    }
    creatReconnectingWindow(n + 1);
    // The casting page stays paused through the rebuild: so does the cast, or the receiver would
    // show the screen the user hid while the page says it is paused, and the page's next press
    // would toggle the wrong way.
    const bool paused = castManager && castManager->getPauseMark();
    // The virtual display stays for the next attempt.
    releaseCast(false);
    retireCastManager();
    closeCastMoreWindow();
    startMirror(DataManage::sharedDataManage().curConnectDevice);
    if (paused && castManager) castManager->setMirrorPause(true);
}

void ConnectSucceedViewController::creatReconnectingWindow(qint64 attempt) {
    auto& window = ReconnectingWindowController::sharedReconnectingWindow();
    window.reconnecting_tipContext->setText(
        filledInOrder(QVLocalized(QStringLiteral("Reconnect_tipContext")), {attempt, kRecastLimit}));
    window.reconnecting_cancelButton->setTitle(QVLocalized(QStringLiteral("CancelButton")));
    window.reconnecting_cancelButton->setObjectName(QStringLiteral("%1_reconnect").arg(attempt));
    window.setReconnectingWindowDelegate(this);
    window.setLevel(kFloatingWindowLevel);
    window.showRelativeToWindow(QuorviGlobal::getOnlyWindow());
}

void ConnectSucceedViewController::recastSuccessPack() {
    if (QuorviGlobal::getIsRecasting() && g_recastCount > 0) {
        // The session reports success when its connection stands, but a receiver that accepts
        // connections and no longer answers drops it again at the heartbeat. A re-cast counts as
        // back once it has outlived that; until then the notice stays, and the attempts count on.
        if (!recastSettleTimer) recastSettleTimer = Clock::current().createTimer();
        recastSettleTimer->start(kRecastSettleMs, false, [this] { recastConfirmed(); });
        return;
    }
    recastConfirmed();
}

void ConnectSucceedViewController::recastConfirmed() {
    QVLogInfo("the cast stands: {} re-casts before", g_recastCount);
    endRecast();
    if (Window* window = QuorviGlobal::getOnlyWindow()) window->showMinimized();
}

void ConnectSucceedViewController::endRecast() {
    if (recastSettleTimer) recastSettleTimer->stop();
    ReconnectingWindowController::sharedReconnectingWindow().close();
    g_recastCount = 0;
    QuorviGlobal::setIsRecasting(false);
}

void ConnectSucceedViewController::recastCancelPack() {
    endRecast();
    // The cast is over: the virtual display made for it goes too.
    releaseCast(true);
    followEmptiedCastMoreList();
    retireCastManager();
    closeCastMoreWindow();
    if (deviceAckTimeout) return;
    if (Window* window = QuorviGlobal::getOnlyWindow()) {
        window->setContentView(this);
        QVLogInfo("<recastCancelPack> change view");
    }
}

void ConnectSucceedViewController::reconnecting_cancelButtonClick() { recastCancelPack(); }
