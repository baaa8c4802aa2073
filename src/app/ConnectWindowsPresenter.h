#pragma once

#include "app/ConnectFlow.h"
#include "app/ConnectTipWindowController.h"

#include <QPointer>

class WindowController;

// The windows of a connect page's flow: the shared connecting, failure, password and notice
// windows and the warning window, centred over the page's window or placed by the window
// system, as the page's profile says. The page supplies its field (the rest of the presenter).
class ConnectWindowsPresenter : public ConnectFlowPresenter, public ConnectTipOperator {
public:
    // pageWindow: the window the page is shown in.
    explicit ConnectWindowsPresenter(QWidget* pageWindow);
    ~ConnectWindowsPresenter() override;

    // The flow that the connecting window's Cancel reaches.
    void setFlow(ConnectFlow* flow) { flow_ = flow; }

    void showConnectTipWindow(const QString& tip, const QString& buttonTitle, const QString& identifier,
                              WindowPlacement placement) override;
    void closeConnectTipWindow() override;
    void showFailWindow(const QString& reEnterIdentifier, WindowPlacement placement, bool hideTitle) override;
    void showTimeoutNotice(WindowPlacement placement) override;
    void runWarnWindow(const QString& text, const QString& buttonTitle, const QString& identifier,
                       WindowPlacement placement) override;
    void runLockWarning(WindowPlacement placement) override;
    void showPasswordWindow(const QString& prompt, WindowPlacement placement,
                            std::function<void(const QString&)> onPassword) override;
    void preparePasswordWindow(const QString& prompt, std::function<void(const QString&)> onPassword) override;
    // After a language change: when the password window holds this page's prompt (no other page
    // has set one since), the prompt becomes this one and what was typed so far is dropped.
    void promptAgain(const QString& prompt);

    // ConnectTipOperator: both pages' Cancel end in the flow's cancel.
    void showDev_cancelButtonClickOperator(bool byIp) override;
    void searchDev_cancelButtonClickOperator(bool byIp) override;

private:
    void place(WindowController& window, WindowPlacement placement);

    QPointer<QWidget> pageWindow_;
    ConnectFlow* flow_ = nullptr;
    // The page whose prompt the shared password window holds.
    static ConnectWindowsPresenter* passwordWindowHolder_;
};
