#pragma once

#include "platform/WindowShowing.h"

#include <QList>
#include <QString>
#include <QWidget>

class FlatButton;
class QLayout;
class Window;

// Posted (object: the closing QWidget*) by every window controller's window just before it
// closes, whichever way it is closed.
inline constexpr const char* kWindowWillCloseNotification = "NSWindowWillCloseNotification";

// The floating window level: above the application's ordinary windows.
inline constexpr int kFloatingWindowLevel = 3;

// A window with its controller in one object: the base of the application's dialogs and tip
// windows. Each subclass builds its controls in its constructor (they exist before the first
// showing, so callers may fill them at any time). Closing only hides the window; the next show
// reuses it as it was left.
class WindowController : public QWidget {
    Q_OBJECT
public:
    // name becomes the object name (the class name, as the windows' layouts are named).
    explicit WindowController(const QString& name, QWidget* parent = nullptr);
    ~WindowController() override;

    // This controller's window (the controller is its own window).
    QWidget* window() { return this; }

    // Shows the window and brings it to the front, with the keyboard as this kind of window
    // comes up (see setUsualShowing); sender is not read.
    virtual void showWindow(QObject* sender = nullptr);
    // Centres the window over parent and shows it as showWindow does, keeping its level; without
    // a parent nothing happens and the window stays hidden.
    void showRelativeToWindow(QWidget* parent);
    // Shows the window as how says (a shared window that comes at the user's asking for one
    // caller and unasked for another): centred over over when given, else placed as showWindow
    // places it.
    void showAs(Showing how, QWidget* over = nullptr);
    // Closes (hides) the window after posting kWindowWillCloseNotification.
    void close();

    // 0 the normal level, kFloatingWindowLevel (or above) stays above the other windows. Set on a
    // shown window, that window stays as it is shown.
    void setLevel(int level);
    int level() const { return level_; }

    // The keys of a window with buttons. Return presses the default button (the answer, drawn
    // filled) and Escape the way out, each while shown and enabled; a window that shows no
    // default takes Return for its way out, one with a disabled default for nothing. A button the
    // focus ring was moved to with Tab takes Return itself, and a text field keeps Return for its
    // own answer. Either may be null.
    void setKeyButtons(FlatButton* defaultButton, FlatButton* escapeButton);
    FlatButton* defaultButton() const { return defaultButton_; }
    // The button Return presses now; null when none.
    FlatButton* returnButton() const;

protected:
    // How this kind of window comes up when its showing does not say: made key while this
    // application holds the keyboard unless set, so a kind added later takes no keys meant for
    // another application.
    void setUsualShowing(Showing how) { usualShowing_ = how; }
    // Paints the content white (the tip windows' background).
    void setWhiteBackground();
    // Lays the window out as the dialogs share it: the leading picture (an icon or a spinner,
    // may be null) beside the body, below them the buttons at the right and rowStart (may be
    // null) at the left of that row; width is the window's fixed width.
    void layoutAsDialog(QWidget* leading, QLayout* body, const QList<QWidget*>& buttons, int width,
                        QWidget* rowStart = nullptr);
    void layoutAsDialog(QWidget* leading, QWidget* body, const QList<QWidget*>& buttons, int width,
                        QWidget* rowStart = nullptr);
    // A drag on the window's background moves the window.
    void setMovableByWindowBackground(bool movable) { movableByBackground_ = movable; }

    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // A window that takes the keyboard from a window of ours, shown over one of ours in sight
    // (over's, else the main window), is kept above that one and has no taskbar button.
    void belongAbove(Showing how, const QWidget* over);
    // Gives the hidden window the size its showing will give it, so it can be placed first.
    void sizeForShowing();
    // Each button learns whether Return is its own while it holds the focus without the ring.
    void tellButtonsWhoseReturn();
    // A window of fixed width takes the height its texts need at that width.
    void fitHeightToWidth();

    int level_ = 0;
    FlatButton* defaultButton_ = nullptr;
    FlatButton* escapeButton_ = nullptr;
    bool movableByBackground_ = false;
    Showing usualShowing_ = Showing::KeyWhileActive;
    bool dragging_ = false;
    QPoint dragOffset_;
    // What the last showing asked of the taskbar, and whether it was asked since the window came
    // on screen.
    bool listedInTaskbar_ = true;
    bool taskbarAskedOnScreen_ = true;
};
