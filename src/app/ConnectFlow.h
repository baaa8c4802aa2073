#pragma once

// The one connect engine of the connect pages. The device-list page, the start page and the
// history page (through the device-list page) all run this flow; what differs between them is
// data (ConnectPageProfile), and what each page shows goes through its ConnectFlowPresenter.

#include "app/AppServices.h"
#include "core/Device.h"
#include "core/HostNetworkFacts.h"
#include "core/PinCode.h"
#include "platform/Error.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class DevicesManager;
struct Notification;
class QWidget;

// How the attempt began.
enum class LoginType : qint64 {
    Default = 0,  // list row, automatic connection or history page
    Ip = 1,       // typed address or picked suggestion
    Pin = 2,      // typed PIN
};

// Where a page's windows appear.
enum class WindowPlacement {
    OverPage,  // centred over the page's window
    System,    // where the system places them
};

// What sets one connect page's flow apart from the other's.
struct ConnectPageProfile {
    // Identifier of the connecting window's Cancel button.
    QString connectTipIdentifier;
    WindowPlacement placement = WindowPlacement::OverPage;
    // Info line written when a cancelled attempt is reset and a current device was dropped.
    QString cancelResetLog;
    // Info line written before a typed address is tried ("%1": the address); empty for none.
    QString ipConnectLog;
    // Console line after the TV refusal's warning has closed.
    bool tvWarningConsoleLine = false;
    // The page hands an accepted receiver to the device-list page ("searchConnectActionForConfirm")
    // instead of confirming the connection itself.
    bool handsOver = false;
    // Posted by the password window's Cancel for this page.
    QString enterPinWindowCloseNotification;
    // Posted by the connecting window whenever it closes.
    QString connectTipWindowCloseNotification;

    static ConnectPageProfile deviceListPage();
    static ConnectPageProfile startPage();
};

// What the flow shows, on the page that runs it. The device-list page and the start page
// implement it with the shared windows; tests record it.
class ConnectFlowPresenter {
public:
    virtual ~ConnectFlowPresenter() = default;

    // --- the page's address/PIN field ------------------------------------------------------
    virtual QString ipOrPinText() const = 0;
    virtual void setIpOrPinText(const QString& text) = 0;
    // Empties the field and its last accepted text.
    virtual void clearIpTextField() = 0;
    // The empty-input tip; showing it also closes the suggestion list.
    virtual void showInputEmptyTip() = 0;
    virtual void hideInputEmptyTip() = 0;
    // Whether the page's view is the main window's content.
    virtual bool isPageShown() const = 0;

    // --- windows -----------------------------------------------------------------------------
    // The connecting window with its spinner; its Cancel reports to the flow's
    // cancelButtonClickOperator (true for an identifier of an address attempt).
    virtual void showConnectTipWindow(const QString& tip, const QString& buttonTitle, const QString& identifier,
                                      WindowPlacement placement) = 0;
    virtual void closeConnectTipWindow() = 0;
    // The failure window (its showing counts one failed attempt), at the floating level, with
    // the re-enter button's identifier; hideTitle hides the window's title.
    virtual void showFailWindow(const QString& reEnterIdentifier, WindowPlacement placement, bool hideTitle) = 0;
    // The notice that a connection cannot start.
    virtual void showTimeoutNotice(WindowPlacement placement) = 0;
    // The warning window, run modally: returns once it has closed.
    virtual void runWarnWindow(const QString& text, const QString& buttonTitle, const QString& identifier,
                               WindowPlacement placement) = 0;
    // The lock warning ("Master_ForbidEnter"), run modally: returns once it has closed.
    virtual void runLockWarning(WindowPlacement placement) = 0;
    // The password window with its prompt; a confirmed password goes to onPassword.
    virtual void showPasswordWindow(const QString& prompt, WindowPlacement placement,
                                    std::function<void(const QString&)> onPassword) = 0;
    // The same prompt and callback on the password window without showing it: the failure
    // window's re-enter opens it next.
    virtual void preparePasswordWindow(const QString& prompt, std::function<void(const QString&)> onPassword) = 0;
};

// What the device-list page does around a connection: its discovery and which page the main
// window shows.
class ConnectPageHost {
public:
    virtual ~ConnectPageHost() = default;
    virtual void startSearchDevices() = 0;
    virtual void stopDeviceSearch() = 0;
    // Receivers are listed on the device-list page.
    virtual bool hasListedDevices() const = 0;
    // Rewrites the device-list page's current-network line.
    virtual void resetCurrentNetworkLine() = 0;
    // The device-list page (field emptied, empty-input tip hidden) as the window's content.
    virtual void showDeviceListPage() = 0;
    // The start page (field emptied, empty-input tip hidden) as the window's content; noWifi
    // puts it in its no-network state.
    virtual void showStartPage(bool noWifi) = 0;
};

// What a connect flow works with besides its page.
struct ConnectFlowOptions {
    // Makes the connected page (device-list page only).
    std::function<std::unique_ptr<ConnectedPage>()> makeConnectedPage;
    // The device-list page's discovery and page switching (device-list page only).
    ConnectPageHost* host = nullptr;
    // This machine's network facts (its own address for PINs and the retry, whether it is on
    // a network); the installed ones when not given.
    std::optional<HostNetworkFacts> facts;
    // The receivers' control port.
    qint64 controlPort = 8121;
};


// The connect flow of one page.
class ConnectFlow : public ConnectSucceedOperator {
public:
    using Options = ConnectFlowOptions;

    ConnectFlow(ConnectPageProfile profile, ConnectFlowPresenter& presenter, Options options = Options());
    ~ConnectFlow() override;
    ConnectFlow(const ConnectFlow&) = delete;
    ConnectFlow& operator=(const ConnectFlow&) = delete;

    // --- entry points ------------------------------------------------------------------------
    // The Connect button of a list row (lock gate).
    void showDevice_connectButtonClickAction(const DevicePtr& listed);
    // The field's connect button, or Return (key code 36) in the field (lock gate).
    void packIpOrPinConnect();
    void enterKeyIsUpOperator(quint16 keyCode);
    // An address picked from the suggestion list (no lock gate).
    void suggestionPicked(const DeviceInformation& item);
    // A receiver chosen on the history page, with the page's search (no lock gate).
    void connectOperator(const DevicePtr& device, DevicesManager* deviceManager);
    // The automatic connection to the first receiver discovery finds (no lock gate). Returns
    // what the receiver check returned.
    bool autoConnect(const DevicePtr& listed);
    // The connecting window's Cancel: true for an address attempt, false for a PIN attempt.
    void cancelButtonClickOperator(bool byIp);

    // --- steps the pages call ------------------------------------------------------------------
    // Marks cleared, channel closed, current device dropped, empty-input tip hidden.
    void cancelConnect_resetValue();
    // The failure window for an unusable address or PIN, or a failed connection.
    void ipOrPinIsError();

    // --- confirmation and return (device-list page) --------------------------------------------
    void connectActionForConfirm();
    void disConnectOperator() override;

    // --- state -------------------------------------------------------------------------------
    const ConnectPageProfile& profile() const { return profile_; }
    DevicePtr chosenDevice() const { return chosenDevice_; }
    LoginType loginType() const { return loginType_; }
    bool isCancelConnectByIp() const { return isCancelConnectByIp_; }
    bool isCancelConnectByPin() const { return isCancelConnectByPin_; }
    ConnectedPage* connectSucceedViewController() const { return connectedPage_.get(); }
    DevicesManager* historyPageManager() const { return historyPageManager_; }
    // Address 1 of this machine's own /24, the second chance of a 6-digit PIN; null when this
    // machine has no address.
    QString pinRetryAddress() const;
    // The password window's prompt for the chosen receiver, in the current language (the page
    // sets it again when the language changes while the window is open).
    QString passwordPrompt() const;
    // True only for text of exactly four dot fields whose last is "1".
    static bool isLastSegmentOneInIPAddress(const QString& address);

private:
    bool lockGateOpen();
    void showPwdProtectTipsWin();
    void clearCancelMarks();
    void packIpConnect(const QString& address);
    void packPinConnect();
    bool connectCheck();
    void adjustSockConfig(const QString& address, bool needCntTipWin);
    void addConnectNoti();
    void removeConnectNoti();
    void tcpConnectSuc();
    void tcpconnectFailWithError();
    void serverInfoArrived(const OptionalError& error, const QByteArray& data);
    void getSevInfoSuc();
    void inputPswAndCheck();
    // What the password window calls with a confirmed text: checkPwd, while this flow lives.
    std::function<void(const QString&)> passwordReceiver();
    void checkPwd(const QString& password);
    void passwordChecked(const OptionalError& error, bool ok);
    void acceptReceiver();
    void searchConnectActionForConfirm(const Notification& notification);
    void updateOrInsertRealm();
    void closeControlChannel();
    void newAttempt();
    QString ownAddress() const;
    bool onNetwork() const;
    bool anyCancelMark() const { return isCancelConnectByIp_ || isCancelConnectByPin_; }
    // A cancelled attempt goes no further: marks cleared, channel closed. True when it was cancelled.
    bool resetIfCancelled();
    // A new record of just this address becomes the chosen receiver, and the channel opens to it.
    void connectToAddress(const QString& address);
    // Whether a reply of this attempt may still act: the flow exists and no newer attempt began.
    bool isCurrent(quint64 attempt) const { return attempt == attempt_; }

    ConnectPageProfile profile_;
    ConnectFlowPresenter& presenter_;
    Options options_;
    PinCode pinCode_;
    DevicePtr chosenDevice_;
    LoginType loginType_ = LoginType::Default;
    bool isCancelConnectByIp_ = false;
    bool isCancelConnectByPin_ = false;
    std::unique_ptr<ConnectedPage> connectedPage_;
    DevicesManager* historyPageManager_ = nullptr;
    // Replies of the channel belong to the attempt that asked: one that arrives after a newer
    // attempt began is dropped, so it cannot fail or confirm the newer one.
    quint64 attempt_ = 0;
    // Guards the asynchronous callbacks against this flow's end.
    std::shared_ptr<ConnectFlow*> self_;
};
