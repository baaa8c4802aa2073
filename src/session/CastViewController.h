#pragma once

#include "platform/KeyboardViewer.h"
#include "platform/NotificationCenter.h"
#include "ui/ButtonExpand.h"
#include "ui/WindowController.h"

#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>

class FlatButton;
class KeyboardReqWindow;
class QFrame;
class QLabel;
class QSlider;
class QToolButton;
class Timer;

// What the casting page asks of the connected page: every control of a running cast.
class CastOperator {
public:
    virtual ~CastOperator() = default;
    virtual void cast_disConnectOperator() = 0;
    virtual void cast_pauseCastOperator() = 0;
    virtual void cast_stopCastOperator() = 0;
    virtual void cast_fullScreenOperator() = 0;
    virtual void cast_fileShareOperator() = 0;
    virtual void cast_byomBtnClickOperator() = 0;
};

// The casting page: the main window's content while this machine mirrors to the receiver (and
// while the receiver holds it in its waiting room). It decides nothing about the cast: each
// control goes to its delegate, the connected page, which also changes some of its controls.
// Main thread only.
class CastViewController : public QWidget, public ButtonExpandOperator {
    Q_OBJECT
public:
    // keyboard: the on-screen keyboard the receiver's keyboard key toggles (may be null).
    explicit CastViewController(std::shared_ptr<KeyboardViewer> keyboard = nullptr, QWidget* parent = nullptr);
    ~CastViewController() override;

    void setCastDelegate(CastOperator* delegate) { castDelegate_ = delegate; }
    CastOperator* castDelegate() const { return castDelegate_; }

    // Builds the page's state from the current receiver; the connected page runs it once,
    // when it first shows the page.
    void viewDidLoad();
    void updateUIForServerType();
    void resetUIText();
    // The status text of a running cast: it names the extended display when that is what the
    // receiver shows.
    static QString castingText();

    // Control actions.
    void cast_disconnectButtonClickAction();
    void cast_stopButtonClickAction();
    void cast_pauseButtonClickAction();
    void cast_fullScreenButtonClickAction();
    void cast_fileShareButtonClickAction();
    void cast_byomBtnClickAction();
    void cast_castMoreBtnClickAction();

    // A window finished minimising: a pending pause reaches the cast 0.2 s later.
    void afterWindowMiniaturizePack();
    void packPauseCastClick();
    // The receiver's keyboard key: shows or hides the on-screen keyboard, or tells how to get one.
    void toggleKeyboardViewer();
    void showKbodWindow();

    // The waiting room's look: the tip shown, the full-screen controls hidden; and back.
    void setWaitingRoomLook(bool waiting);
    // The camera button by the camera state (-1 unavailable, 0 off, 1 on).
    void setCameraState(qint64 state);
    // The receivers beyond the connected one that show the screen, named below the status text
    // (the line goes when there are none).
    void setAlsoShownOn(const QStringList& names);

    // ButtonExpandOperator: only the casting page's own operation is answered here.
    void searchView_buttonExpand_mouseDownOperator(const QMouseEvent&) override {}
    void showView_buttonExpand_mouseDownOperator(const QMouseEvent&) override {}
    void connectView_buttonExpand_mouseDownOperator(const QMouseEvent&) override {}
    // The settings menu: the connected page's, built anew at every press.
    void castView_buttonExpand_mouseDownOperator(const QMouseEvent&) override {
        if (showSettingsMenu) showSettingsMenu();
    }
    std::function<void()> showSettingsMenu;

    // The cast-more picker's window, set by the connected page once the picker exists.
    QPointer<WindowController> castMoreWindow;

    bool isPauseCast = false;
    bool isClickPauseCast = false;
    QStringList lanCodes;
    QPointer<KeyboardReqWindow> keybodWindows;

    QFrame* cast_boxView = nullptr;
    QLabel* cast_connectToLable = nullptr;
    QLabel* cast_connectDeviceName = nullptr;
    QLabel* cast_connectDeviceIp = nullptr;
    QToolButton* cast_disconnectButton = nullptr;
    QLabel* cast_disconnectLabel = nullptr;
    QToolButton* cast_stopButton = nullptr;
    QLabel* cast_stopLabel = nullptr;
    QToolButton* cast_pauseButton = nullptr;
    QLabel* cast_pauseLabel = nullptr;
    QLabel* cast_imageView = nullptr;
    QLabel* cast_imageViewLabel = nullptr;
    QToolButton* cast_fullScreenButton = nullptr;
    QLabel* cast_fullScreenLabel = nullptr;
    QToolButton* cast_fileShareButton = nullptr;
    QToolButton* cast_byomBtn = nullptr;
    QToolButton* cast_castMoreBtn = nullptr;
    QLabel* cast_castMoreLabel = nullptr;
    ButtonExpand* cast_setButton = nullptr;
    QLabel* cast_signalImage = nullptr;
    QLabel* cast_waitingRoomTips = nullptr;
    QLabel* cast_alsoShownOnLabel = nullptr;
    QToolButton* cast_volumeAdjustButton = nullptr;
    QLabel* cast_volumeBackGroundImage = nullptr;
    QSlider* cast_volumeAdjustSlider = nullptr;

    // How long a pause waits for the window manager to report the minimised window before it
    // goes to the cast anyway (a session without a window manager never reports it).
    static constexpr qint64 kMiniaturizeFallbackMs = 1500;
    static constexpr qint64 kPauseAfterMiniaturizeMs = 200;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildViews();
    void setPauseLook(bool paused);
    // The status and the pause button's caption, also on a language change.
    void setPauseTexts(bool paused);
    // The full-screen button, its caption and their column.
    void setFullScreenShown(bool shown);
    void watchMainWindow();

    void showAlsoShownOn();

    CastOperator* castDelegate_ = nullptr;  // not owned: the connected page
    QStringList alsoShownOn_;
    bool waitingRoomLook_ = false;
    std::shared_ptr<KeyboardViewer> keyboard_;
    std::unique_ptr<Timer> pauseTimer_;
    std::unique_ptr<Timer> miniaturizeFallback_;
    QPointer<QWidget> watchedWindow_;
    ObserverScope observers_{this};
};
