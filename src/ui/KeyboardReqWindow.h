#pragma once

#include "ui/WindowController.h"

class FlatButton;
class QCheckBox;
class QLabel;

// Preference: 1 when the user asked never to see the keyboard request again.
inline constexpr const char* kShowKbodTipKey = "qvShowKbodTip";

// Asks to open the on-screen keyboard settings. Not shared: each caller makes its own.
class KeyboardReqWindow : public WindowController {
    Q_OBJECT
public:
    explicit KeyboardReqWindow(QWidget* parent = nullptr);

    QLabel* tvContent;
    QCheckBox* cbShow;
    FlatButton* btnOpen;
    FlatButton* btnClose;

    void initView();
    void closeWin();
    // Stores the check box under "qvShowKbodTip", opens the keyboard settings and closes.
    void openSys();

private:
    void windowDidLoad();
};
