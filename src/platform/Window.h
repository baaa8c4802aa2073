#pragma once

#include <QMainWindow>
#include <QPointer>

class QStackedWidget;

// The application's main window: one page at a time as its content view.
// Closing it hides it (the application lives on in its status item); on a desktop without a
// status area it is minimised instead, so it stays reachable.
class Window : public QMainWindow {
    Q_OBJECT
public:
    explicit Window(QWidget* parent = nullptr);
    // The pages go first, while this is still a whole Window: their own teardown may use it.
    ~Window() override;

    // Shows page as the window's content; the page is kept (the window becomes its parent).
    void setContentView(QWidget* page);
    QWidget* contentView() const;

    // Brings the window to the front and gives it the keyboard focus.
    void makeKeyAndOrderFront();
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

    // Whether a status area exists to bring the window back from.
    void setHasStatusItem(bool has) { hasStatusItem_ = has; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QStackedWidget* stack_;
    bool hasStatusItem_ = false;
};
