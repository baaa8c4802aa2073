#pragma once

#include "platform/WindowShowing.h"

#include <QMainWindow>
#include <QMetaObject>
#include <QPointer>

class QScreen;
class QWindow;
class QScrollArea;
class QStackedWidget;

// The application's main window: one page at a time as its content view.
// Closing it hides it (the application lives on in its status item); on a desktop without a
// status area it is minimised instead, so it stays reachable. It opens centred on its screen and
// never needs more than the screen's available area: a page larger than that scrolls.
class Window : public QMainWindow {
    Q_OBJECT
public:
    explicit Window(QWidget* parent = nullptr);
    // The pages go first, while this is still a whole Window: their own teardown may use it.
    ~Window() override;

    // Shows page as the window's content; the page is kept (the window becomes its parent).
    void setContentView(QWidget* page);
    QWidget* contentView() const;

    // Brings the window to the front (back from an icon, too), with the keyboard focus as how
    // says: a showing by a peer's or a timer's doing must not take keys the user meant for
    // another window.
    void showAs(Showing how);
    // Whether window is out of the user's sight: none, hidden or an icon.
    static bool outOfSight(const Window* window);
    // Before the first showing: fits the window to its screen and centres it there (unless it
    // was given a place), so windows shown over it before it appears find it where it will be.
    // Later calls do nothing.
    void placeOnScreen();
    // The least size is what the pages need, but at most the screen's available area (less the
    // frame); a larger window shrinks to it. Runs again when the pages or the screen change.
    void fitToScreen();
    // Centres window over this one and shows it.
    void showRelativeTo(QWidget* window) const;
    // Centres window over parent and shows it, leaving its level as it is; without a parent or
    // a window nothing happens (the window stays hidden).
    static void showRelativeTo(QWidget* window, const QWidget* parent);
    // Moves window (a top-level one) the least that puts its frame wholly on the available area
    // of its screen (else of near's); a frame larger than the area keeps its top-left corner on it.
    static void keepOnScreen(QWidget* window, const QWidget* near = nullptr);
    // Where a frame's top-left corner goes for the frame to lie on screenArea.
    static QPoint onScreenOrigin(const QRect& frame, const QRect& screenArea);
    // Whether the desktop's taskbar gives window (a top-level one) a button of its own: a window
    // kept above the main window is reached through the main window's, and asks for none.
    static void listInTaskbar(QWidget* window, bool listed);

    // Whether a status area exists to bring the window back from.
    void setHasStatusItem(bool has) { hasStatusItem_ = has; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watchScreen(QScreen* screen);
    // The application's keyboard moved to now (null: to another application, or nowhere).
    void keyboardMoved(QWindow* now);

    QScrollArea* scroll_;
    QStackedWidget* stack_;
    bool hasStatusItem_ = false;
    bool placed_ = false;
    bool watchingScreen_ = false;
    // The frame's size the last fit allowed for (the window manager tells it after the showing).
    QSize fittedFrame_;
    QMetaObject::Connection screenWatch_;
    // The window of the application's that holds the keyboard, and the one that held it last
    // before the application let it go.
    QPointer<QWindow> focus_;
    QPointer<QWindow> keyWindow_;
};
