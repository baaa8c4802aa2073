// The connected page's side of the receiver's moderator: asking permission and its answers,
// invitations, the waiting room, and the reactions to the receiver's state messages.
#include "session/ConnectSucceedViewController.h"

#include "core/ConnectManage.h"
#include "core/DataManage.h"
#include "core/LanguageManager.h"
#include "core/QuorviGlobal.h"
#include "platform/Clock.h"
#include "platform/DesktopNotifier.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "platform/Window.h"
#include "preview/HostPreviewPresenter.h"
#include "session/AnswerCountdown.h"
#include "session/CastStatusItem.h"
#include "session/CastViewController.h"
#include "session/MasterControlRequestWindowController.h"
#include "ui/FlatButton.h"
#include "ui/MasterControlWarnWindowController.h"
#include "ui/PageSettingsMenu.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QToolButton>

namespace {

// How long the page waits for the receiver's answer to a request or the user's to an invitation.
constexpr qint64 kModeratorAnswerWaitMs = 11000;
// How long after a preview closed (or started) the moderator cannot open (or close) one.
constexpr qint64 kPreviewGuardMs = 3000;
// A preview ordered while mirroring opens when the main window becomes active after the stop;
// where the window system never reports that (focus-stealing prevention, no window manager)
// it opens after this long anyway.
constexpr qint64 kEnterPreviewFallbackMs = 2000;

// This and the five identifiers below become the object name of the warning window's button. None
// of them is a request identifier, so a tip that carries one reports a result and leaves
// pendingRequest_ alone.
constexpr const char* kCastTimeoutId = "cast_timeout";
constexpr const char* kFileShareTimeoutId = "fileShare_timeout";
constexpr const char* kCastRejectedId = "cast_rejected";
constexpr const char* kSafeModeIfpDenyId = "safeMode_ifpDeny";
constexpr const char* kCastIsIfpForbidId = "cast_isIfp_forbid";
constexpr const char* kWaitingRoomAdmittedId = "waitingRoom_admitted";
// Unlike the identifiers above, this is the name of a notification, posted by
// tvMirrorModelChange().
constexpr const char* kMirrorModeBecomeOnlyViewNotification = "mirrorModeBecomeOnlyView";

QString localized(const char* key) { return QVLocalized(QString::fromLatin1(key)); }

// Separates tips that wait for the receiver's answer from plain notices. creatWarnWindow() uses it
// to decide whether the tip becomes the pending request and how the window is shown.
bool isInitiativeRequest(const QString& identifier) {
    return identifier == QLatin1String(kCastInitiativeRequestId) || identifier == QLatin1String(kIfpInitiativeRequestId) ||
           identifier == QLatin1String(kCastInitiativeFullScreenId) ||
           identifier == QLatin1String(kFileShareInitiativeRequestId);
}

// There is one shared warning window, so each new tip overwrites the text and button identifier of
// the one before. Code that runs later has to read the identifier to learn which tip is there now.
MasterControlWarnWindowController& warnWindow() { return MasterControlWarnWindowController::sharedInteractionTipWindow(); }
MasterControlRequestWindowController& requestWindow() {
    return MasterControlRequestWindowController::sharedInteractionTipWindow();
}

// The request window goes back to the texts of an ordinary question.
void resetRequestButtons() {
    // creatRequestWindow() sets titles for invitations and leaves them alone for other questions,
    // so without this reset the next question would still carry the invitation's titles.
    requestWindow().masterConReq_confirmButton->setTitle(localized("ConfirmButton"));
    requestWindow().masterConReq_cancelButton->setTitle(localized("CancelButton"));
}

// Any nonzero value counts as showing here, while tvMirrorModelChange() asks for exactly 1.
bool previewShowing() { return QuorviGlobal::getIsHostPreview() != 0; }

}  // namespace

// Runs fn from the event loop of this object's thread, even when the caller is already on that
// thread. State may change before fn runs, so the lambdas check it again; calls still queued when
// the object is destroyed are dropped by Qt.
void ConnectSucceedViewController::queued(std::function<void()> fn) {
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

// --- the two dialogs ---------------------------------------------------------------------------------

void ConnectSucceedViewController::creatWarnWindow(const QString& text, const QString& buttonTittle,
                                                   const QString& buttonIdentify, Showing how) {
    auto& warn = warnWindow();
    warn.setLevel(kFloatingWindowLevel);
    warn.masterConWarn_multiText->setText(text);
    warn.masterConWarn_button->setTitle(buttonTittle);
    // The object name doubles as the record of which tip is up: closeInteractionTipWindow() and
    // replyCastRequest() read it back to choose what to do.
    warn.masterConWarn_button->setObjectName(buttonIdentify);
    // A tip that asks is the request now waiting; asking again forgets an earlier withdrawal of
    // that kind, or the new request could never time out.
    if (isInitiativeRequest(buttonIdentify)) {
        pendingRequest_ = buttonIdentify;
        if (buttonIdentify == QLatin1String(kCastInitiativeRequestId)) isCancelCast = false;
        if (buttonIdentify == QLatin1String(kIfpInitiativeRequestId)) isCancelIfp = false;
        if (buttonIdentify == QLatin1String(kCastInitiativeFullScreenId)) isCancelFullScreen = false;
        if (buttonIdentify == QLatin1String(kFileShareInitiativeRequestId)) isCancelShareFile = false;
    }
    // A request the user just made in the page is made key as a warning about the user's action is.
    warn.showAs(how == Showing::Unasked && isInitiativeRequest(buttonIdentify) ? Showing::KeyWhileActive : how,
                QuorviGlobal::getOnlyWindow());
}

// Fills and shows the shared question window. The confirm button's identifier tells the invitation
// code later whether the window still holds an invitation or some other question.
void ConnectSucceedViewController::creatRequestWindow(const QString& text, const QString& confirmButtonIdentify) {
    auto& request = requestWindow();
    request.setLevel(0);
    request.masterConReq_multiText->setText(text);
    request.masterConReq_confirmButton->setObjectName(confirmButtonIdentify);
    if (confirmButtonIdentify == QLatin1String(kCastServerInviteCastId)) {
        request.masterConReq_confirmButton->setTitle(localized("ConfirmButton_Invitate"));
        request.masterConReq_cancelButton->setTitle(localized("CancelButton_Invitate"));
    }
    // Without a main window to attach to, the question is still shown on its own.
    if (Window* window = QuorviGlobal::getOnlyWindow()) {
        request.showRelativeToWindow(window);
    } else {
        request.showWindow();
    }
}

// --- requests ------------------------------------------------------------------------------------------

void ConnectSucceedViewController::requestModeratorPermission(qint64 code, const QString& identifier) {
    requestWindow().close();
    // The tip comes before the request goes out: creatWarnWindow() records pendingRequest_ and
    // clears the matching withdrawal flag, and replyCastRequest() needs both in place when the
    // answer arrives.
    creatWarnWindow(localized("Master_Request"), localized("CancelButton"), identifier);
    moderator().requestCast(code);
    startInteractionTipTimer();
}

// The timers are created on first use, so the pointer may still be null. This one belongs to
// requests made here; the one below belongs to invitations from the receiver.
void ConnectSucceedViewController::stopInteractionTipWindowTimer() {
    if (interactionTipWindowTimer) interactionTipWindowTimer->stop();
}

void ConnectSucceedViewController::stopRequestInteractionTipWindowTimer() {
    if (requestInteractionTipWindowTimer) requestInteractionTipWindowTimer->stop();
}

// Shared end of the four withdrawals. The flag keeps closeInteractionTipWindow() from announcing a
// timeout for something the user has already given up.
void ConnectSucceedViewController::withdrawRequest(bool& flag, const char* identifier) {
    stopInteractionTipWindowTimer();
    flag = true;
    // A request of another kind may have taken over since, and it must stay pending. With a file
    // sharing request waiting, for example, withdrawing the cast request leaves pendingRequest_ as
    // it is.
    if (pendingRequest_ == QLatin1String(identifier)) pendingRequest_.clear();
    moderator().cancelCast();
}

void ConnectSucceedViewController::iniativeCancelRequestCast() { withdrawRequest(isCancelCast, kCastInitiativeRequestId); }
void ConnectSucceedViewController::iniativeCancelRequestIfp() { withdrawRequest(isCancelIfp, kIfpInitiativeRequestId); }
void ConnectSucceedViewController::iniativeCancelFullScreen() {
    withdrawRequest(isCancelFullScreen, kCastInitiativeFullScreenId);
}
void ConnectSucceedViewController::iniativeCancelRequestFileShare() {
    withdrawRequest(isCancelShareFile, kFileShareInitiativeRequestId);
}

// Decides from the button identifier and the current state whether a request is really still open.
// A cast tip with no cast running and no withdrawal becomes cast_timeout; a tip already showing
// cast_rejected matches no branch and stays as it is.
void ConnectSucceedViewController::closeInteractionTipWindow() {
    const QString identifier = warnWindow().masterConWarn_button->objectName();
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    const char* timeoutId = nullptr;
    if (!isCast && !isCancelCast && identifier == QLatin1String(kCastInitiativeRequestId)) {
        timeoutId = kCastTimeoutId;
    } else if (!previewShowing() && !isCancelIfp && identifier == QLatin1String(kIfpInitiativeRequestId)) {
        // A preview request shares the cast's timeout identifier; file sharing has its own.
        timeoutId = kCastTimeoutId;
    } else if (device && device->castStatus == 1 && !isCancelFullScreen &&
               identifier == QLatin1String(kCastInitiativeFullScreenId)) {
        // A full screen request counts as unanswered only while castStatus is still 1. Once it is
        // 2, the value castStatusChange() treats as full screen, the request has been fulfilled
        // and no timeout is shown.
        timeoutId = kCastTimeoutId;
    } else if (!isCancelShareFile && identifier == QLatin1String(kFileShareInitiativeRequestId)) {
        timeoutId = kFileShareTimeoutId;
    }
    if (!timeoutId) return;
    // The user has been told it timed out; an approval that comes after that starts nothing.
    QVLogInfo("moderator request {} unanswered after 11 s", identifier);
    pendingRequest_.clear();
    requestWindow().close();
    // This overwrites the request identifier on the button, so running the method again finds
    // nothing to time out.
    creatWarnWindow(localized("Master_Timeout"), localized("ConfirmButton"), QString::fromLatin1(timeoutId));
}

void ConnectSucceedViewController::replyCastRequest(const QVariant& object) {
    stopInteractionTipWindowTimer();
    // An answer ends the round, so withdrawals noted earlier no longer count against later
    // requests.
    isCancelCast = false;
    isCancelIfp = false;
    isCancelFullScreen = false;
    isCancelShareFile = false;
    // Only the answer to the request still waiting acts; a duplicate, one that crossed a
    // withdrawal or one after the local timeout finds none.
    const QString pending = std::exchange(pendingRequest_, QString());
    bool ok = false;
    // The answers acted on are 0 for rejected, 1 for approved and 2 for timed out on the
    // receiver's side; other numbers show nothing.
    const qint64 value = object.toLongLong(&ok);
    if (!ok) return;
    if (value == 0) {
        queued([this] {
            requestWindow().close();
            creatWarnWindow(localized("Master_Reject"), localized("ConfirmButton"), QString::fromLatin1(kCastRejectedId));
        });
    } else if (value == 1) {
        // The pending identifier travels in the capture because the member is already empty, and a
        // new request may fill it before this runs.
        queued([this, pending] {
            auto& warn = warnWindow();
            const QString identifier = warn.masterConWarn_button->objectName();
            // Both must agree: a request was waiting when the answer came, and its tip is still
            // the one in the window. If the user has meanwhile asked for file sharing, an approval
            // for casting finds a different identifier and starts nothing.
            if (pending.isEmpty() || identifier != pending) {
                QVLogInfo("approval ignored: no request {} is waiting", identifier);
                return;
            }
            if (identifier == QLatin1String(kCastInitiativeRequestId)) {
                warn.close();
                // Starting is a toggle: a running cast would be stopped instead.
                if (isMirroring()) {
                    QVLogInfo("mirroring approval ignored: already mirroring");
                    return;
                }
                startCastOperator(1);
            } else if (identifier == QLatin1String(kIfpInitiativeRequestId)) {
                warn.close();
                // The answer may come after the user turned to another application.
                startIfpOperator(1, Showing::KeyWhileActive);
            } else if (identifier == QLatin1String(kCastInitiativeFullScreenId)) {
                warn.close();  // the receiver goes full screen and reports castState 2
            } else if (identifier == QLatin1String(kFileShareInitiativeRequestId)) {
                warn.close();
                // Return in a chooser that took another application's keys would share a file.
                shareFileItemsPack(Showing::KeyWhileActive);
            }
        });
    } else if (value == 2) {
        queued([this] {
            requestWindow().close();
            creatWarnWindow(localized("Master_Timeout"), localized("ConfirmButton"), QString::fromLatin1(kCastTimeoutId));
        });
    }
}

void ConnectSucceedViewController::replySafeModeCastRequest(const QVariant& object) {
    const QVariantMap message = object.toMap();
    bool ok = false;
    // A missing or non-numeric verdict leaves ok false and the message is ignored, so it cannot
    // pass for the refusal value 0.
    const qint64 verdict = message.value(QStringLiteral("replySafeModeCastRequest")).toLongLong(&ok);
    if (!ok || verdict != 0) return;
    const qint64 castType = message.value(QStringLiteral("castType")).toLongLong();
    queued([this, castType] {
        // Checked when the queued call runs, so a preview that closed in the meantime brings up no
        // rejection. A message without castType yields 0 and stops here too.
        if (castType != 9 || !previewShowing()) return;
        if (services_.preview) services_.preview->closePreviewWindows();
        requestWindow().close();
        creatWarnWindow(localized("Master_Reject"), localized("ConfirmButton"), QString::fromLatin1(kSafeModeIfpDenyId));
    });
}

// --- invitations ----------------------------------------------------------------------------------------

void ConnectSucceedViewController::inviteCast(const QVariant& object) {
    const QString text = QVLocalizedWithName(QStringLiteral("Master_InviteCastText"), object.toString());
    queued([this, text] {
        // Without a positive result from the screen recording check there is nothing to offer, so
        // the invitation is answered with 0 before the user's auto-accept choice is even read.
        if (!screenRecordingJudgePack(true)) {
            moderator().AcceptedCast(0);
            return;
        }
        // The choice is stored as text and has three outcomes: "true" accepts at once, "false"
        // asks the user, and anything else, including no stored value, only writes a log line.
        const QString autoAccept = UserDefaults::standard().stringForKey(QString::fromLatin1(kClientAutoAcceptKey));
        if (autoAccept == QLatin1String("true")) {
            isInviteCast = true;
            // An open menu would hold the pointer while the cast starts.
            if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
            moderator().AcceptedCast(1);
            // Asked before confirmInviteCast() starts the cast, so the notice appears for a new
            // cast and is skipped when one was already running.
            if (!isMirroring()) notifyCastStartedByItself();
            confirmInviteCast();
        } else if (autoAccept == QLatin1String("false")) {
            warnWindow().close();
            // This puts the invitation's titles on the buttons before the countdown takes over the
            // cancel button.
            creatRequestWindow(text, QString::fromLatin1(kCastServerInviteCastId));
            // Unanswered, the invitation goes unaccepted: the cancel button counts down.
            requestWindow().answerCountdown()->start(requestWindow().masterConReq_cancelButton,
                                                     [] { return localized("CancelButton_Invitate"); },
                                                     kModeratorAnswerWaitMs);
            if (!requestInteractionTipWindowTimer) requestInteractionTipWindowTimer = Clock::current().createTimer();
            // The timer gets the same 11000 ms as the countdown on the button, so what the user
            // sees running out matches the moment the invitation is given up.
            requestInteractionTipWindowTimer->start(kModeratorAnswerWaitMs, false,
                                                    [this] { closeRequestInteractionTipWindow(); });
        } else {
            QVLogInfo("invitation not answered: no auto-accept choice stored");
        }
    });
}

// Carries out an accepted invitation; inviteCast() calls it directly when auto-accept is on.
// Sending the acceptance to the receiver is left to the caller.
void ConnectSucceedViewController::confirmInviteCast() {
    isInviteCast = true;
    // Left running, the timer would reach closeRequestInteractionTipWindow() and could still
    // report the invitation as unanswered.
    stopRequestInteractionTipWindowTimer();
    if (isMirroring()) {
        // Starting is a toggle: accepting while mirroring must not end the cast.
        QVLogInfo("invitation accepted while mirroring: the cast goes on");
        return;
    }
    // An open preview is closed before the cast starts.
    if (previewShowing() && services_.preview) services_.preview->closePreviewWindows();
    startCastOperator(1);
}

void ConnectSucceedViewController::notifyCastStartedByItself() {
    // X11 shows nothing of its own when the screen is shared: this message is the user's notice.
    if (!services_.notifier) return;
    const DevicePtr receiver = DataManage::sharedDataManage().curConnectDevice;
    // With no current device the text is built with an empty receiver name, so the notice still
    // appears.
    services_.notifier->notify(BundleInfo::bundleName(), CastStatusItem::castingToText(receiver ? receiver->displayName() : QString()),
                               CastViewController::castingText());
}

// Stopping the timer keeps the timeout answer 2 from following the user's refusal. Nothing is sent
// to the receiver from here.
void ConnectSucceedViewController::cancelInviteCast() { stopRequestInteractionTipWindowTimer(); }

void ConnectSucceedViewController::closeRequestInteractionTipWindow() {
    auto& request = requestWindow();
    // The window is shared, so by now it may hold a different question, which must not be closed
    // or answered as an invitation.
    if (request.masterConReq_confirmButton->objectName() != QLatin1String(kCastServerInviteCastId)) return;
    // Visibility has to be read before close(), since afterwards it would say hidden. The closed
    // area is shielded only if the user actually had the window in front of them.
    const bool shown = request.isVisible();
    request.close();
    if (shown) request.answerCountdown()->shieldClosedArea();
    resetRequestButtons();
    // In this code the receiver is told 1 for accepted, 0 when the screen recording check fails
    // and 2 for no answer in time. While a cast is running, the 2 is left out.
    if (!isMirroring()) moderator().AcceptedCast(2);
}

// Takes the invitation down without sending an answer, unlike the timeout above. Stopping the
// timer also prevents a later 2 for this invitation.
void ConnectSucceedViewController::cancelCastInvite() {
    queued([this] {
        auto& request = requestWindow();
        if (request.masterConReq_confirmButton->objectName() != QLatin1String(kCastServerInviteCastId)) return;
        request.close();
        resetRequestButtons();
        stopRequestInteractionTipWindowTimer();
    });
}

// --- waiting room -------------------------------------------------------------------------------------------

void ConnectSucceedViewController::enterWaitingRoomStatePack() {
    setWaitStaus(1);
    moderator().requestCast(7);
    queued([this] {
        // The page is shown first. updateWaitingRoomRelateUI() queues its own step, so the waiting
        // look is applied after this lambda has finished.
        showCastingPage();
        updateWaitingRoomRelateUI(true);
    });
}

void ConnectSucceedViewController::updateWaitingRoomRelateUI(bool waiting) {
    queued([this, waiting] {
        if (castViewController) castViewController->setWaitingRoomLook(waiting);
    });
}

// A silent exit only resets the waiting state. Otherwise the receiver is told as well and this
// page becomes the window's content again.
void ConnectSucceedViewController::exitWaitingRoomStatePack(bool silent) {
    setWaitStaus(0);
    if (silent) return;
    moderator().sendexitWait();
    if (Window* window = QuorviGlobal::getOnlyWindow()) window->setContentView(this);
}

// The state is kept in two places, the device and the status item. The status item is updated even
// without a device, so it cannot stay in the waiting state after the connection is gone.
void ConnectSucceedViewController::setWaitStaus(qint32 status) {
    if (const DevicePtr device = DataManage::sharedDataManage().curConnectDevice) device->waitStaus = status;
    CastStatusItem::setWaitingRoom(status == 1);
}

void ConnectSucceedViewController::admittedFromWaitingRoom() {
    queued([this] {
        requestWindow().close();
        creatWarnWindow(localized("WaitingRoom_Admitted"), localized("ConfirmButton"),
                        QString::fromLatin1(kWaitingRoomAdmittedId));
    });
}

// --- the receiver's state -----------------------------------------------------------------------------------

void ConnectSucceedViewController::tvMirrorModelChange() {
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    if (!device) return;
    // Mode 2 matters here only while annotation is on; mode 0 ends a running preview and tells the
    // user. Other modes need no reaction.
    if (device->mirrorModel == 2) {
        if (QuorviGlobal::getIsAnnotation()) {
            queued([] { NotificationCenter::defaultCenter().post(QString::fromLatin1(kMirrorModeBecomeOnlyViewNotification)); });
        }
    } else if (device->mirrorModel == 0 && QuorviGlobal::getIsHostPreview() == 1) {
        // The two queued steps run in the order they were posted, so the preview is closed before
        // the tip that explains it appears.
        queued([this] {
            if (services_.preview) services_.preview->closePreviewWindows();
        });
        queued([this] {
            requestWindow().close();
            creatWarnWindow(localized("Master_Forbid"), localized("ConfirmButton"), QString::fromLatin1(kCastIsIfpForbidId));
        });
    }
}

void ConnectSucceedViewController::mirrorControlChange() {
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    if (!device) return;
    if (device->mirrorControl == 1) {
        // An order to open is dropped, not postponed, if a preview is open, closed within the last
        // 3000 ms or is already on its way. After a close, an order 2 s later is ignored and one 4
        // s later is accepted.
        if (previewShowing() || isExitPreviewFlag || isNeedEnterPreview) {
            QVLogInfo("moderator preview order dropped (preview {}, just closed {}, pending {})",
                      QuorviGlobal::getIsHostPreview(), isExitPreviewFlag, isNeedEnterPreview);
            return;
        }
        queued([this] {
            // Set before anything starts, so a repeated order that arrives during the stop is
            // dropped by the check above.
            isNeedEnterPreview = true;
            if (!isMirroring()) {
                startIfpOperator(2, Showing::KeyWhileActive);
                isNeedEnterPreview = false;
                return;
            }
            // A running cast has to stop first. The flag stays set to mark the preview as still
            // owed, until it is opened after the window's activation or by the fallback below.
            stopCastOperatorForMirrorControl();
            if (!enterPreviewFallbackTimer_) enterPreviewFallbackTimer_ = Clock::current().createTimer();
            enterPreviewFallbackTimer_->start(kEnterPreviewFallbackMs, false, [this] {
                // A cleared flag means the preview no longer has to be opened, and the fallback
                // does nothing.
                if (!isNeedEnterPreview) return;
                QVLogInfo("main window not reported active after the stop: opening the preview anyway");
                // Stopped first, so that this timer cannot open the preview a second time.
                if (enterPreviewTimer_) enterPreviewTimer_->stop();
                enterMirrorControl();
            });
        });
    } else if (device->mirrorControl == 0) {
        // A close order within 3000 ms of a preview's start is dropped, not carried out later.
        if (!previewShowing() || isStartPreviewFlag) return;
        queued([this] {
            if (services_.preview) services_.preview->closePreviewWindows();
        });
    }
}

// Brings the page's state in line with a closing preview. The guard flag takes over from the
// showing state: once setIsHostPreview(0) has run, it alone keeps the receiver from reopening the
// preview at once.
void ConnectSucceedViewController::ifpWindowWillClose() {
    if (services_.preview) services_.preview->forgetPreviewWindows();
    isExitPreviewFlag = true;
    if (!resetExitPreviewFlagTimer) resetExitPreviewFlagTimer = Clock::current().createTimer();
    resetExitPreviewFlagTimer->start(kPreviewGuardMs, false, [this] { resetExitPreviewFlag(); });
    QuorviGlobal::setIsHostPreview(0);
}

void ConnectSucceedViewController::startIfpOperator(qint64 type, Showing how) {
    // Refused before the start guard is set, so a preview that did not start does not block a
    // later close order. The refusal is shown in the same manner the caller chose for the preview.
    if (QuorviGlobal::getByomState() == 1) {
        QVLogInfo("Current device is byoming, not support ifp!");
        showWarning("Byom_Exclude_Reverse", "ConfirmButton", "forbid_byomExcludeReverse", how);
        return;
    }
    // Set before startPreview(), so a close order that arrives during the start already meets the
    // guard.
    isStartPreviewFlag = true;
    if (!resetStartPreviewFlagTimer) resetStartPreviewFlagTimer = Clock::current().createTimer();
    resetStartPreviewFlagTimer->start(kPreviewGuardMs, false, [this] { resetStartPreviewFlag(); });
    if (services_.preview) services_.preview->startPreview(type, how);
}

void ConnectSucceedViewController::resetExitPreviewFlag() {
    isExitPreviewFlag = false;
}

// Stops only the timer. isExitPreviewFlag keeps its value, and while it is true
// mirrorControlChange() drops orders to open a preview.
void ConnectSucceedViewController::StopResetExitPreviewFlagTimer() {
    if (resetExitPreviewFlagTimer) resetExitPreviewFlagTimer->stop();
}

void ConnectSucceedViewController::resetStartPreviewFlag() {
    isStartPreviewFlag = false;
}

// As above, the flag itself is untouched; while isStartPreviewFlag is true, orders to close the
// preview are dropped.
void ConnectSucceedViewController::StopResetStartPreviewFlagTimer() {
    if (resetStartPreviewFlagTimer) resetStartPreviewFlagTimer->stop();
}

void ConnectSucceedViewController::buttonSizeRefine() {
    const QString code = QuorviGlobal::getLanguage();
    // Longer words need wider buttons in these languages.
    const bool wide = code == QLatin1String("fr") || code == QLatin1String("hu") || code == QLatin1String("el");
    // The base width is a minimum. In French it is 208, and a title 190 pixels wide needs 190 + 32
    // = 222, so both buttons become 222 by 50.
    int width = wide ? 208 : 160;
    // A title that would touch the edges widens both buttons; they stay the same size.
    for (FlatButton* b : {connectSucceed_castButton, connectSucceed_ifpButton})
        width = qMax(width, b->fontMetrics().horizontalAdvance(b->title()) + 32);
    for (FlatButton* b : {connectSucceed_castButton, connectSucceed_ifpButton}) b->setFixedSize(width, 50);
}

// --- the casting page's controls that follow the receiver's state -----------------------------------------------

void ConnectSucceedViewController::multiScreenChange() {
    if (!isMirroring()) return;
    queued([this] {
        const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
        if (!device || !castViewController) return;
        QToolButton* button = castViewController->cast_fullScreenButton;
        // isHidden() reports an explicit hide and stays false when merely the surrounding page is
        // not on screen, so the comparison also works while the casting page is in the background.
        if (device->multiScreenModel == 1 && !button->isHidden()) {
            button->hide();
            castViewController->cast_fullScreenLabel->hide();
        } else if (device->multiScreenModel != 1 && button->isHidden()) {
            button->show();
            castViewController->cast_fullScreenLabel->show();
        }
    });
}

void ConnectSucceedViewController::castStatusChange() {
    queued([this] {
        const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
        // Without a device the button falls back to offering full screen.
        const bool fullScreen = device && device->castStatus == 2;
        if (!castViewController) return;
        castViewController->cast_fullScreenButton->setIcon(
            QIcon(fullScreen ? QStringLiteral(":/icons/ic_exit_full_screen.svg") : QStringLiteral(":/icons/ic_full_screen.svg")));
        castViewController->cast_fullScreenLabel->setText(
            localized(fullScreen ? "ConnectSucceed_CancelFullScreenLabel" : "ConnectSucceed_FullScreenLabel"));
    });
    // Its work is queued behind the step above, so the button's visibility is settled after its
    // icon and text.
    multiScreenChange();
}

void ConnectSucceedViewController::replyClientInfo() {
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    const QString name = device ? device->mDevicename : QString();
    queued([this, name] {
        if (const DevicePtr current = DataManage::sharedDataManage().curConnectDevice) current->mDevicename = name;
        // An empty name leaves the labels as they are; reportInfo() below writes an empty name
        // through.
        if (!name.isEmpty()) {
            connectSucceed_connectDeviceName->setText(name);
            if (castViewController) castViewController->cast_connectDeviceName->setText(name);
        }
        connectSucceed_ifpButton->show();
        // The size depends on the current language and button titles, so it is worked out again
        // now that the preview button is shown.
        buttonSizeRefine();
        updateCastSourceUIPosPack();
    });
}

void ConnectSucceedViewController::reportInfo() {
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    // A missing device or a null name becomes an empty string, which clears the labels.
    const QString name = device && !device->mDevicename.isNull() ? device->mDevicename : QString(QLatin1String(""));
    // Name and rotation are read when the report arrives and travel in the capture, so the queued
    // step uses the values of this report. Without a device the preview is told 0.
    const qint64 rotation = device ? device->serverRotation : 0;
    queued([this, name, rotation] {
        if (const DevicePtr current = DataManage::sharedDataManage().curConnectDevice) current->mDevicename = name;
        connectSucceed_connectDeviceName->setText(name);
        if (castViewController) castViewController->cast_connectDeviceName->setText(name);
        if (services_.preview) services_.preview->serverRotationChanged(rotation);
    });
}
