#pragma once

#include "ui/PressedKeys.h"
#include "ui/WindowController.h"

class KRCustomBtn;
class QLabel;

// Re-enter button identifiers of the failure window.
inline constexpr const char* kPinCheckFail = "pinCheckFail";
inline constexpr const char* kIpOrPinConnect = "ipOrPinConnect";

// The failure window of PIN, address and password entry: three tip lines with a link to the
// download page and a re-enter button. Every showing counts one failed attempt. Re-enter after
// a refused password ("pinCheckFail") reopens the password window unless entry is locked.
class PinOrIpFailWindowController : public WindowController {
    Q_OBJECT
public:
    static PinOrIpFailWindowController& sharedInteractionTipWindow();
    explicit PinOrIpFailWindowController(QWidget* parent = nullptr);
    ~PinOrIpFailWindowController() override;

    QLabel* pinOripFail_imageView;
    QLabel* pinOripFail_tips;
    KRCustomBtn* pinOripFail_reEnterButton;

    // Shows the window and records one failed attempt.
    void showWindow(QObject* sender = nullptr) override;
    // The same, centred over over where one is given.
    void showFailure(QWidget* over);
    void resetUIText();
    Q_INVOKABLE void reEnterButtonClickAction();
    void showPwdProtectTipsWin();

protected:
    void keyReleaseEvent(QKeyEvent* event) override;

private:
    void windowDidLoad();

    PressedKeys pressed_{this};
};
