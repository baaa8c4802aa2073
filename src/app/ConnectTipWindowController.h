#pragma once

#include "ui/WeakDelegate.h"

#include "ui/WindowController.h"

class FlatButton;
class ProgressIndicator;
class QLabel;

// Cancel-button identifiers of the connecting window.
inline constexpr const char* kShowDevByIpConnect = "showDev_ByIpConnect";
inline constexpr const char* kShowDevByPinConnect = "showDev_ByPinConnect";
inline constexpr const char* kSearchDevByIpConnect = "searchDev_ByIpConnect";
inline constexpr const char* kSearchDevByPinConnect = "searchDev_ByPinConnect";

// Posted (object none) each time the connecting window closes.
inline constexpr const char* kShowDevConnectTipWindowIsClose = "showDev_connectTipWindowIsClose";
inline constexpr const char* kSearchDevConnectTipWindowIsClose = "searchDev_connectTipWindowIsClose";

// The owner of the connecting window; every operation is optional.
class ConnectTipOperator {
public:
    virtual ~ConnectTipOperator() = default;
    virtual void showDev_cancelButtonClickOperator(bool byIp) { (void)byIp; }
    virtual void searchDev_cancelButtonClickOperator(bool byIp) { (void)byIp; }
};

// "Connecting..." with a spinner and a cancel button. The caller sets the tip text, the cancel
// button's title and identifier, starts the spinner and sets itself as delegate. Cancel tells
// the delegate by the button's identifier, then closes; every close posts both close
// notifications.
class ConnectTipWindowController : public WindowController {
    Q_OBJECT
public:
    static ConnectTipWindowController& sharedConnectTipWindow();
    explicit ConnectTipWindowController(QWidget* parent = nullptr);
    ~ConnectTipWindowController() override;

    QLabel* connectTip_tipLabel;
    ProgressIndicator* connectTip_tipCircularIndicator;
    FlatButton* connectTip_cancelButton;

    // Not owned; a delegate that is a QObject is dropped when destroyed.
    void setConnectTipDelegate(ConnectTipOperator* delegate);
    ConnectTipOperator* connectTipDelegate() const;

    void connectTip_cancelButtonClickAction();

private:
    void windowDidLoad();
    void afterCloseWindowPack(QWidget* closing);

    WeakDelegate<ConnectTipOperator> delegate_;
};
