/*
 * Carries an attempt to reach a receiver from its entry point to a connected page or a failure
 * window. The entry points choose loginType_ and the target, adjustSockConfig() opens the control
 * channel, and its notifications lead on to the server information, the receiver check, the
 * password step and connectActionForConfirm(). A flow whose profile hands over stops at
 * acceptReceiver() and posts the device, which a flow of the other kind confirms. Replies carry
 * the attempt number so that late ones can be dropped, and a cancel leaves a mark that the later
 * steps test before they show anything.
 */
#include "app/ConnectFlow.h"
#include "byom/AirPlayReceiverService.h"

#include "app/ConnectTipWindowController.h"
#include "app/EnterPinWindowController.h"
#include "app/PinOrIpFailWindowController.h"
#include "core/DataManage.h"
#include "core/HistoryDeviceList.h"
#include "core/LanguageManager.h"
#include "core/PasswordProtector.h"
#include "core/QVDeviceCommand.h"
#include "core/QVGlobalSocket.h"
#include "core/QuorviGlobal.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "platform/Window.h"
#include "ui/TextFieldExpand.h"

#include <QStringList>
#include <QVariant>

namespace {

// Posted by a flow that hands over and observed by one that does not, so both sides depend on this
// one name.
constexpr const char* kSearchConnectActionForConfirm = "searchConnectActionForConfirm";
constexpr const char* kHistoryDeviceStopSearch = "historyDeviceStopSearch";
constexpr const char* kDisConnectOperatorNotification = "disConnectOperator";
constexpr const char* kDeviceKey = "device";
constexpr const char* kUnknownName = "unKnow";
constexpr const char* kCastForbidTv = "cast_forbidTv";

}  // namespace

ConnectPageProfile ConnectPageProfile::deviceListPage() {
    ConnectPageProfile p;
    p.connectTipIdentifier = QString::fromLatin1(kShowDevByIpConnect);
    p.placement = WindowPlacement::OverPage;
    p.cancelResetLog = QStringLiteral("curConnectDevice is nil 3333");
    p.tvWarningConsoleLine = true;
    // This flow confirms connections itself. It therefore also observes the devices handed over by
    // the other page and the request to disconnect.
    p.handsOver = false;
    p.enterPinWindowCloseNotification = QString::fromLatin1(kShowDevEnterPinWindowIsClose);
    p.connectTipWindowCloseNotification = QString::fromLatin1(kShowDevConnectTipWindowIsClose);
    return p;
}

ConnectPageProfile ConnectPageProfile::startPage() {
    ConnectPageProfile p;
    p.connectTipIdentifier = QString::fromLatin1(kSearchDevByIpConnect);
    p.placement = WindowPlacement::System;
    p.cancelResetLog = QStringLiteral("curConnectDevice is nil 1111");
    // The %1 takes the address in packIpConnect(). The other profile leaves this text empty, which
    // turns that log line off.
    p.ipConnectLog = QStringLiteral("search device view connect by ip:%1");
    p.tvWarningConsoleLine = false;
    p.handsOver = true;
    p.enterPinWindowCloseNotification = QString::fromLatin1(kSearchDevEnterPinWindowIsClose);
    p.connectTipWindowCloseNotification = QString::fromLatin1(kSearchDevConnectTipWindowIsClose);
    return p;
}

ConnectFlow::ConnectFlow(ConnectPageProfile profile, ConnectFlowPresenter& presenter, Options options)
    : profile_(std::move(profile)),
      presenter_(presenter),
      options_(std::move(options)),
      pinCode_([this] { return ownAddress(); }),
      self_(std::make_shared<ConnectFlow*>(this)) {
    pinCode_.initMaxComb();
    auto& center = NotificationCenter::defaultCenter();
    // The password window's Cancel: the attempt ends and its channel goes.
    center.addObserver(static_cast<const void*>(this), profile_.enterPinWindowCloseNotification,
                       [this](const Notification&) { closeControlChannel(); });
    // Only the confirming flow listens here; if the one that hands over did too, it would receive
    // its own post and confirm the same device a second time.
    if (!profile_.handsOver) {
        center.addObserver(static_cast<const void*>(this), QString::fromLatin1(kSearchConnectActionForConfirm),
                           [this](const Notification& n) { searchConnectActionForConfirm(n); });
        center.addObserver(static_cast<const void*>(this), QString::fromLatin1(kDisConnectOperatorNotification),
                           [this](const Notification&) { disConnectOperator(); });
    }
}

ConnectFlow::~ConnectFlow() {
    // The observers capture this and must go with the flow. Pending replies and the password
    // window hold only a weak pointer to self_, and they check both that pointer and the value
    // cleared here before calling back.
    NotificationCenter::defaultCenter().removeObserver(static_cast<const void*>(this));
    *self_ = nullptr;
}

// --- small steps ---------------------------------------------------------------------------

QString ConnectFlow::ownAddress() const {
    return options_.facts ? options_.facts->ownIPv4() : HostNetworkFacts::installed().ownIPv4();
}

bool ConnectFlow::onNetwork() const {
    return options_.facts ? options_.facts->wifi() : HostNetworkFacts::installed().wifi();
}

void ConnectFlow::closeControlChannel() { QVGlobalSocket::sharedInstance().disconnectTcp(); }

void ConnectFlow::clearCancelMarks() {
    isCancelConnectByIp_ = false;
    isCancelConnectByPin_ = false;
}

bool ConnectFlow::resetIfCancelled() {
    // The reset clears the marks, so a cancel is used up by the first step that asks; a true
    // result tells the caller to stop without showing anything.
    if (!anyCancelMark()) return false;
    cancelConnect_resetValue();
    return true;
}

void ConnectFlow::connectToAddress(const QString& address) {
    // A typed or picked address starts with a bare device. Its name and features stay unknown
    // until serverInfoArrived() fills them in, which is why the receiver check for these logins
    // comes after the channel is open.
    chosenDevice_ = std::make_shared<Device>();
    chosenDevice_->mHostIp = address;
    adjustSockConfig(address, true);
}

void ConnectFlow::newAttempt() {
    // Server information and password replies remember the number they were asked under, so
    // raising it makes every reply still on its way count as stale.
    ++attempt_;
    clearCancelMarks();
}

bool ConnectFlow::isLastSegmentOneInIPAddress(const QString& address) {
    const QStringList fields = address.split(QLatin1Char('.'));
    return fields.size() == 4 && fields[3] == QLatin1String("1");
}

QString ConnectFlow::pinRetryAddress() const {
    const QStringList fields = ownAddress().split(QLatin1Char('.'));
    if (fields.size() < 3) return QString();
    return QStringLiteral("%1.%2.%3.1").arg(fields[0], fields[1], fields[2]);
}

// --- lock gate -----------------------------------------------------------------------------

bool ConnectFlow::lockGateOpen() {
    PasswordProtector& protector = PasswordProtector::sharedProtector();
    if (!protector.isLocked()) return true;
    QVLogInfo("count locked,please {:.0f} second try", protector.remainingLockoutTime());
    showPwdProtectTipsWin();
    return false;
}

void ConnectFlow::showPwdProtectTipsWin() {
    presenter_.closeConnectTipWindow();
    presenter_.runLockWarning(profile_.placement);
}

// --- entry points ----------------------------------------------------------------------------

void ConnectFlow::showDevice_connectButtonClickAction(const DevicePtr& listed) {
    // The gate comes before newAttempt(), so a click during the lockout does not change the number
    // or the marks of an attempt already under way.
    if (!lockGateOpen()) return;
    newAttempt();
    loginType_ = LoginType::Default;
    chosenDevice_ = listed;
    closeControlChannel();
    QVLogInfo("LoginType_Default , select device to connect");
    connectCheck();
}

void ConnectFlow::enterKeyIsUpOperator(quint16 keyCode) {
    if (keyCode == kReturnKeyCode) packIpOrPinConnect();
}

void ConnectFlow::packIpOrPinConnect() {
    if (!lockGateOpen()) return;
    const QString text = presenter_.ipOrPinText();
    if (text.isEmpty()) {
        presenter_.showInputEmptyTip();
        return;
    }
    // Old cancel marks must be gone before the text is judged, otherwise ipOrPinIsError() would
    // take a bad entry for a cancelled attempt and show no failure window.
    newAttempt();
    if (QuorviGlobal::ifContainDot(text)) {
        loginType_ = LoginType::Ip;
        packIpConnect(text);
    } else if (QuorviGlobal::ifEnterPinCountIsValid(text)) {
        packPinConnect();
    } else {
        ipOrPinIsError();
    }
}

void ConnectFlow::packIpConnect(const QString& address) {
    if (!profile_.ipConnectLog.isEmpty()) QVLogInfo("{}", profile_.ipConnectLog.arg(address));
    // The old channel is closed before the address is checked, so a malformed address ends an
    // earlier connection as well. loginType_ is left alone because the PIN retry also comes
    // through here and must remain a PIN login.
    closeControlChannel();
    if (!QuorviGlobal::isValidIPAddress(address)) {
        ipOrPinIsError();
        return;
    }
    connectToAddress(address);
}

void ConnectFlow::packPinConnect() {
    loginType_ = LoginType::Pin;
    const QString pin = presenter_.ipOrPinText();
    QString address;
    if (pin.size() == 6) {
        address = pinCode_.sixNumberPinToIP(pin);
        QVLogInfo("sixPinToIp:{}", address);
    } else if (pin.size() == 8) {
        address = pinCode_.eightCharPinToIP(pin);
        QVLogInfo("eightPinToIp:{}", address);
    } else {
        ipOrPinIsError();
        return;
    }
    // A null address means the PIN could not be turned into one; it ends here before any socket is
    // made.
    if (address.isNull()) {
        ipOrPinIsError();
        return;
    }
    connectToAddress(address);
}

void ConnectFlow::suggestionPicked(const DeviceInformation& item) {
    closeControlChannel();
    newAttempt();
    loginType_ = LoginType::Ip;
    const QString address = item.deviceIP;
    if (!QuorviGlobal::isValidIPAddress(address)) {
        ipOrPinIsError();
        return;
    }
    connectToAddress(address);
    presenter_.setIpOrPinText(address);
}

void ConnectFlow::connectOperator(const DevicePtr& device, DevicesManager* deviceManager) {
    newAttempt();
    loginType_ = LoginType::Default;
    chosenDevice_ = device;
    // A manager kept here tells connectActionForConfirm() that the running search belongs to the
    // history page and must be stopped by notification, not through the host.
    historyPageManager_ = deviceManager;
    connectCheck();
}

bool ConnectFlow::autoConnect(const DevicePtr& listed) {
    newAttempt();
    loginType_ = LoginType::Default;
    chosenDevice_ = listed;
    // True means that the receiver passed the check, not that it is connected; the channel's
    // outcome arrives later by notification.
    return connectCheck();
}

// --- receiver check and the channel ------------------------------------------------------------

bool ConnectFlow::connectCheck() {
    // Runs at two different moments. For a Default login the features are already in the chosen
    // device, so the check comes first and opens the channel itself. For an address or PIN login
    // it is called with the channel already open, so it opens nothing and closes the channel on a
    // refusal.
    if (!chosenDevice_) return false;
    const qint64 features = chosenDevice_->mServer_features;
    QVConsole("isWindowsVersion feature:{}", features);
    // This bit is tested first, so such a receiver is accepted even when it lacks the
    // kProfessional bit required below.
    if (features & FeatureBits::kWindowsReceiver) {
        chosenDevice_->serverType = 1;
        if (loginType_ == LoginType::Default) adjustSockConfig(chosenDevice_->mHostIp, true);
        return true;
    }
    QVConsole(" isTVversion feature:{}", features);
    if (!(features & FeatureBits::kProfessional)) {
        presenter_.closeConnectTipWindow();
        // A refused receiver keeps no connection of ours.
        if (loginType_ != LoginType::Default) closeControlChannel();
        const QString text = QVLocalizedWithName(QStringLiteral("Master_ForbidTv"), chosenDevice_->mDevicename);
        presenter_.runWarnWindow(text, QVLocalized(QStringLiteral("ConfirmButton")), QString::fromLatin1(kCastForbidTv),
                                 profile_.placement);
        if (profile_.tvWarningConsoleLine) QVConsole("masterControlWarnWindowController.window run modal");
        return false;
    }
    if (loginType_ == LoginType::Default) adjustSockConfig(chosenDevice_->mHostIp, true);
    chosenDevice_->serverType = 0;
    return true;
}

void ConnectFlow::adjustSockConfig(const QString& address, bool needCntTipWin) {
    AsyncSocket* socket =
        QVGlobalSocket::sharedInstance().createSocketWithTimerOut(address, options_.controlPort, kControlChannelConnectTimeout);
    // Without a socket no notification would follow, so the attempt ends here and no observers are
    // added.
    if (!socket) {
        presenter_.closeConnectTipWindow();
        presenter_.showTimeoutNotice(profile_.placement);
        return;
    }
    // An earlier attempt may have left its observers in place; removing them first keeps one
    // success from being handled twice.
    removeConnectNoti();
    addConnectNoti();
    if (needCntTipWin) {
        presenter_.showConnectTipWindow(QVLocalized(QStringLiteral("ConnectTip_TipLabel")),
                                        QVLocalized(QStringLiteral("CancelButton")), profile_.connectTipIdentifier,
                                        profile_.placement);
    }
}

void ConnectFlow::addConnectNoti() {
    auto& center = NotificationCenter::defaultCenter();
    center.addObserver(static_cast<const void*>(this), QString::fromLatin1(kTcpSocketdidConnectNotification),
                       [this](const Notification&) { tcpConnectSuc(); });
    center.addObserver(static_cast<const void*>(this), QString::fromLatin1(kTcpSocketdidDisconnectNotification),
                       [this](const Notification&) { tcpconnectFailWithError(); });
}

void ConnectFlow::removeConnectNoti() {
    auto& center = NotificationCenter::defaultCenter();
    center.removeObserver(static_cast<const void*>(this), QString::fromLatin1(kTcpSocketdidConnectNotification));
    center.removeObserver(static_cast<const void*>(this), QString::fromLatin1(kTcpSocketdidDisconnectNotification));
}

void ConnectFlow::tcpConnectSuc() {
    // Once connected, a later drop of the channel is no longer a failed connect, so it must not
    // reach tcpconnectFailWithError().
    removeConnectNoti();
    QuorviGlobal::setVimtAtvVersion(0);
    // The reply can arrive after this flow is destroyed or after a newer attempt has begun. The
    // weak pointer covers the first case and the attempt number the second.
    std::weak_ptr<ConnectFlow*> weak = self_;
    const quint64 attempt = attempt_;
    QVDeviceCommand::getServerInfo([weak, attempt](const OptionalError& error, const QByteArray& data) {
        const auto self = weak.lock();
        if (!self || !*self) return;
        if (!(*self)->isCurrent(attempt)) {
            QVLogInfo("server information of an earlier attempt ignored");
            return;
        }
        (*self)->serverInfoArrived(error, data);
    });
}

void ConnectFlow::serverInfoArrived(const OptionalError& error, const QByteArray& data) {
    if (error) {
        ipOrPinIsError();
        closeControlChannel();
        return;
    }
    // Anything but a JSON object ends the attempt rather than leaving it waiting.
    if (!chosenDevice_ || !QVDeviceCommand::applyServerInfo(*chosenDevice_, data, ownAddress())) {
        QVLogInfo("server information is not a JSON object ({} bytes)", data.size());
        ipOrPinIsError();
        closeControlChannel();
        return;
    }
    // An address or PIN login learns the features only now, so the check belongs here. A Default
    // login has already passed it, and repeating it would open the channel again.
    if (loginType_ != LoginType::Default) {
        if (connectCheck()) getSevInfoSuc();
        return;
    }
    if (connectedPage_) connectedPage_->updateUIForServerType();
    getSevInfoSuc();
}

void ConnectFlow::tcpconnectFailWithError() {
    // The connecting phase is over: a later attempt of another page must not reach this one.
    removeConnectNoti();
    // With the page hidden there is nowhere to report the failure, so neither the retry nor the
    // failure window follows.
    if (!presenter_.isPageShown()) {
        QVLogInfo("tcp disconnect came while the device view was not shown");
        return;
    }
    if (loginType_ == LoginType::Pin && presenter_.ipOrPinText().size() == 6 && chosenDevice_ &&
        !isLastSegmentOneInIPAddress(chosenDevice_->mHostIp)) {
        // With the mark set, ipOrPinIsError() only resets the attempt, so a cancelled PIN login is
        // not retried and shows no failure.
        if (isCancelConnectByPin_) {
            ipOrPinIsError();
            return;
        }
        // A 6-digit PIN gets one second chance at address 1 of this machine's own /24.
        const QString retry = pinRetryAddress();
        QVLogInfo("six-digit PIN connect failed, trying {}", retry);
        packIpConnect(retry);
        return;
    }
    ipOrPinIsError();
}

// --- failures and cancel ---------------------------------------------------------------------

void ConnectFlow::ipOrPinIsError() {
    // A cancelled attempt also lands here when its channel or reply fails; it is reset in silence
    // because the user asked for it to end.
    if (resetIfCancelled()) return;
    presenter_.closeConnectTipWindow();
    presenter_.showFailWindow(QString::fromLatin1(kIpOrPinConnect), profile_.placement, false);
    QuorviGlobal::setIsConnectByPin(false);
    QuorviGlobal::setConnectPin(QString());
    QuorviGlobal::setIsConnectByIp(false);
}

void ConnectFlow::cancelButtonClickOperator(bool byIp) {
    if (byIp) {
        isCancelConnectByIp_ = true;
    } else {
        isCancelConnectByPin_ = true;
    }
    // The observers go before the channel is closed, so that the disconnect caused here is not
    // reported as a failed connect. The mark stays set until a later step or the next attempt
    // clears it.
    removeConnectNoti();
    closeControlChannel();
}

void ConnectFlow::cancelConnect_resetValue() {
    clearCancelMarks();
    closeControlChannel();
    DataManage& data = DataManage::sharedDataManage();
    // Logged only when there was a current device to drop, so a cancel in the connecting phase
    // usually leaves no line.
    if (data.curConnectDevice) {
        data.curConnectDevice = nullptr;
        AirPlayReceiverService::setCurrentReceiverAddress(QString());
        QVLogInfo("{}", profile_.cancelResetLog);
    }
    presenter_.hideInputEmptyTip();
}

// --- password --------------------------------------------------------------------------------

void ConnectFlow::getSevInfoSuc() {
    if (chosenDevice_->mDevicename.isEmpty()) chosenDevice_->mDevicename = QString::fromLatin1(kUnknownName);
    // A negative value such as -1 has every bit set and would seem to need a password; 0 makes all
    // the feature tests below come out false.
    if (chosenDevice_->mServer_features < 0) chosenDevice_->mServer_features = 0;
    if (!(chosenDevice_->mServer_features & FeatureBits::kNeedsPassword)) {
        chosenDevice_->pwd = QString();
        acceptReceiver();
        return;
    }
    // The PIN is read from the field again, so the field has to keep it until acceptReceiver()
    // clears it.
    if (loginType_ == LoginType::Pin) {
        // The PIN itself is the device password.
        checkPwd(presenter_.ipOrPinText());
    } else {
        inputPswAndCheck();
    }
}

void ConnectFlow::inputPswAndCheck() {
    // The user may have cancelled while the server information was on its way; the password window
    // must not open after that.
    if (resetIfCancelled()) return;
    presenter_.closeConnectTipWindow();
    presenter_.showPasswordWindow(passwordPrompt(), profile_.placement, passwordReceiver());
}

std::function<void(const QString&)> ConnectFlow::passwordReceiver() {
    std::weak_ptr<ConnectFlow*> weak = self_;
    // The window may call this after the flow is gone, hence the weak pointer. A null text is
    // dropped, while an empty text that is not null still goes to checkPwd().
    return [weak](const QString& text) {
        const auto self = weak.lock();
        if (self && *self && !text.isNull()) (*self)->checkPwd(text);
    };
}

QString ConnectFlow::passwordPrompt() const {
    return QVLocalizedWithName(QStringLiteral("EnterPin_TipTittle"), chosenDevice_ ? chosenDevice_->mDevicename : QString());
}

void ConnectFlow::checkPwd(const QString& password) {
    std::weak_ptr<ConnectFlow*> weak = self_;
    // A password answer for an attempt that has been replaced must neither accept the new receiver
    // nor show a failure for it.
    const quint64 attempt = attempt_;
    QVDeviceCommand::checkDevPwd(password, [weak, attempt](const OptionalError& error, bool ok) {
        const auto self = weak.lock();
        if (!self || !*self || !(*self)->isCurrent(attempt)) return;
        (*self)->passwordChecked(error, ok);
    });
}

void ConnectFlow::passwordChecked(const OptionalError&, bool ok) {
    // ok alone decides; the error is not looked at, so any reply without ok is handled as a
    // refused password.
    if (ok) {
        acceptReceiver();
        return;
    }
    presenter_.closeConnectTipWindow();
    // A cancelled attempt shows nothing and counts nothing.
    if (resetIfCancelled()) return;
    presenter_.showFailWindow(QString::fromLatin1(kPinCheckFail), profile_.placement, true);
    // Its re-enter opens the password window, which must ask for this receiver and answer to
    // this flow: a refused PIN comes here without any password window having been set up.
    presenter_.preparePasswordWindow(passwordPrompt(), passwordReceiver());
}

void ConnectFlow::acceptReceiver() {
    if (!profile_.handsOver) {
        // The cancel test for this branch is made in connectActionForConfirm(), whereas the branch
        // that hands over has to make it before it posts.
        presenter_.clearIpTextField();
        connectActionForConfirm();
        return;
    }
    if (resetIfCancelled()) return;
    presenter_.closeConnectTipWindow();
    presenter_.clearIpTextField();
    QVariantMap info;
    // The shared pointer itself travels in the notification, so the confirming flow works on the
    // same Device object, with the name and features already filled in.
    info.insert(QString::fromLatin1(kDeviceKey), QVariant::fromValue(chosenDevice_));
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kSearchConnectActionForConfirm), QVariant(), info);
}

// --- confirmation --------------------------------------------------------------------------------

void ConnectFlow::searchConnectActionForConfirm(const Notification& notification) {
    const DevicePtr device = notification.userInfo.value(QString::fromLatin1(kDeviceKey)).value<DevicePtr>();
    if (!device) {
        ipOrPinIsError();
        return;
    }
    QVConsole("Device name: {}", device->mDevicename);
    // Marks left from this flow's own last attempt have nothing to do with the device handed over,
    // yet they would make connectActionForConfirm() drop it.
    clearCancelMarks();
    chosenDevice_ = device;
    connectActionForConfirm();
}

void ConnectFlow::connectActionForConfirm() {
    if (resetIfCancelled()) return;
    presenter_.closeConnectTipWindow();
    clearCancelMarks();
    if (!chosenDevice_) return;

    Device& d = *chosenDevice_;
    const qint64 f = d.mServer_features;
    // Features of 0 say nothing about mirroring and leave the flag as it was. A flag that is
    // already true stays true, even when the bit is present.
    if (f > 0 && !d.unnSupportMirror) d.unnSupportMirror = !(f & FeatureBits::kAcceptsMirroring);
    d.isPro = (f & FeatureBits::kProfessional) != 0;
    d.serverType = (f & FeatureBits::kWindowsReceiver) ? 1 : 0;
    if (f & FeatureBits::kModeratorChannel) {
        QVConsole("----有主控模式");
        d.haveHostModel = true;
        d.heart_beatPort = kModeratorPort;
    } else {
        QVConsole("----无主控模式");
        d.haveHostModel = false;
    }
    d.tvmirIsSream = (f & FeatureBits::kPreviewAsStream) != 0;

    DataManage::sharedDataManage().curConnectDevice = chosenDevice_;
    AirPlayReceiverService::setCurrentReceiverAddress(chosenDevice_->mHostIp);
    d.hardCodeState = 1;
    d.isConnect = true;
    // History has the receiver from now on, not only once it is left: a run that crashes while
    // connected would lose it. The disconnect rewrites the same row.
    updateOrInsertRealm();
    // From now on a dropped control connection may be opened again.
    QVGlobalSocket::sharedInstance().setHaveBackDevlist(false);

    // The pages' search ends before the connected page sets up: discovery is one for the
    // process, and the connected page starts it again for its cast-more picker.
    if (historyPageManager_) {
        // Cleared before posting, so a later confirmation that did not come from the history page
        // stops the search through the host again.
        historyPageManager_ = nullptr;
        NotificationCenter::defaultCenter().post(QString::fromLatin1(kHistoryDeviceStopSearch));
    } else if (options_.host) {
        options_.host->stopDeviceSearch();
    }
    // Without a factory there is no page and the view stays as it is, but the device still counts
    // as connected and is already in the history.
    connectedPage_ = options_.makeConnectedPage ? options_.makeConnectedPage() : nullptr;
    if (connectedPage_) {
        if (Window* window = QuorviGlobal::getOnlyWindow()) window->setContentView(connectedPage_->view());
        QVLogInfo("<connectActionForConfirm> change view");
    }
    if (connectedPage_) connectedPage_->setConnectSucceedDelegate(this);
    // The failed tries counted towards the lockout end with a successful connection, so the next
    // receiver starts from zero.
    PasswordProtector::sharedProtector().resetFailedAttempts();
    QVLogInfo("connect success, reset failed attempts");
}

// --- disconnect and return ------------------------------------------------------------------------

void ConnectFlow::disConnectOperator() {
    QuorviGlobal::setSharedFilePath(QString());
    QuorviGlobal::setIsPauseCast(false);
    // The device is marked but kept in chosenDevice_, because updateOrInsertRealm() below still
    // needs its name and address.
    if (chosenDevice_) chosenDevice_->isConnect = false;
    QuorviGlobal::setServerType(-1);
    presenter_.hideInputEmptyTip();
    DataManage::sharedDataManage().curConnectDevice = nullptr;
    AirPlayReceiverService::setCurrentReceiverAddress(QString());
    ConnectPageHost* host = options_.host;
    if (host) {
        host->resetCurrentNetworkLine();
        host->startSearchDevices();
    }
    historyPageManager_ = nullptr;
    updateOrInsertRealm();
    // Without a host the state is reset and the history written, but there are no pages to switch.
    if (!host) return;
    if (host->hasListedDevices()) {
        host->showDeviceListPage();
        QVLogInfo("<disConnectOperator> has device change view");
    } else {
        host->showStartPage(false);
        QVLogInfo("<disConnectOperator> no device change view");
    }
    // This comes after the page choice and can overrule it: with no network the start page is
    // shown even when devices are still listed.
    if (onNetwork()) {
        host->stopDeviceSearch();
        host->startSearchDevices();
    } else {
        host->showStartPage(true);
        QVLogInfo("<disConnectOperator> No wifi change view");
    }
}

void ConnectFlow::updateOrInsertRealm() {
    // The history row is built around the address, so a device without one is not recorded.
    if (!chosenDevice_ || chosenDevice_->mHostIp.isEmpty()) return;
    HistoryDeviceList record;
    record.deviceName = chosenDevice_->mDevicename;
    record.deviceIp = chosenDevice_->mHostIp;
    // Stored in seconds with the milliseconds as a fraction: 1500 ms becomes 1.5.
    record.timeInterval = double(Clock::current().epochMs()) / 1000.0;
    if (const std::shared_ptr<SerialQueue> queue = QuorviGlobal::getRealmQueue()) {
        // The record is captured by value, so the queued write does not depend on chosenDevice_,
        // which may already point to another receiver when it runs. Without a queue the write
        // happens at once on the calling thread.
        queue->async([record] { QuorviGlobal::realm_insertOrUpdate(record); });
    } else {
        QuorviGlobal::realm_insertOrUpdate(record);
    }
}
