#include "platform/Window.h"

#include "platform/linux/X11Focus.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenuBar>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>
#include <QWindow>

Window::Window(QWidget* parent)
    : QMainWindow(parent), scroll_(new QScrollArea(this)), stack_(new QStackedWidget) {
    // The pages keep the size they are drawn for; where the screen is smaller they scroll.
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setWidgetResizable(true);
    scroll_->setWidget(stack_);
    setCentralWidget(scroll_);
    // A page whose least size changes (another language, another page) refits the window.
    stack_->installEventFilter(this);
    resize(720, 520);
    connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, &Window::keyboardMoved);
}

void Window::keyboardMoved(QWindow* now) {
    QWindow* before = focus_;
    focus_ = now;
    if (!now) {
        // The application let the keyboard go: its key window is the one it held last.
        keyWindow_ = before;
        return;
    }
    QWindow* mine = windowHandle();
    if (before || now != mine || !keyWindow_ || keyWindow_ == mine || !keyWindow_->isVisible() ||
        keyWindow_->transientParent() != mine)
        return;
    // Back from another application to the main window while a window kept above it held the
    // keyboard last (it waits for an answer): the keyboard goes on to that one, as a reactivated
    // application gives it to its key window. The manager's activation came at a time the
    // application never heard, so a fresh one.
    if (QWidget* key = topLevelWidgetOf(keyWindow_))
        activateWithFreshTime(key, [this] { return QGuiApplication::focusWindow() == windowHandle(); });
}

Window::~Window() { delete stack_; }

void Window::setContentView(QWidget* page) {
    if (!page) return;
    if (stack_->indexOf(page) < 0) stack_->addWidget(page);
    stack_->setCurrentWidget(page);
    fitToScreen();
}

void Window::placeOnScreen() {
    if (placed_) return;
    placed_ = true;
    fitToScreen();
    QScreen* s = screen();
    // A place chosen before the first showing is kept (kept on the screen when shown).
    if (!s || testAttribute(Qt::WA_Moved)) return;
    const QRect area = s->availableGeometry();
    const QRect frame = frameGeometry();
    move(pos() + QPoint(area.x() + (area.width() - frame.width()) / 2, area.y() + (area.height() - frame.height()) / 2) -
         frame.topLeft());
}

void Window::fitToScreen() {
    QScreen* s = screen();
    if (!s) return;
    fittedFrame_ = frameGeometry().size() - geometry().size();
    const QSize room = s->availableGeometry().size() - fittedFrame_;
    QSize least = stack_->minimumSizeHint().expandedTo(stack_->minimumSize());
    if (const auto* bar = qobject_cast<const QMenuBar*>(menuWidget()); bar && !bar->isNativeMenuBar())
        least.rheight() += bar->sizeHint().height();
    least = least.boundedTo(room);
    if (minimumSize() != least) setMinimumSize(least);
    if (width() > room.width() || height() > room.height()) resize(size().boundedTo(room));
}

void Window::watchScreen(QScreen* s) {
    disconnect(screenWatch_);
    if (s) screenWatch_ = connect(s, &QScreen::availableGeometryChanged, this, [this] { fitToScreen(); });
}

void Window::showEvent(QShowEvent* event) {
    // Sent before the window is mapped: it appears where it belongs.
    if (!watchingScreen_) {
        watchingScreen_ = true;
        placeOnScreen();
        // Where the platform knows the frame by now, the window is fitted with it.
        fitToScreen();
        keepOnScreen(this);
        if (QWindow* handle = windowHandle()) {
            watchScreen(handle->screen());
            connect(handle, &QWindow::screenChanged, this, [this](QScreen* s) {
                watchScreen(s);
                fitToScreen();
            });
        }
    }
    QMainWindow::showEvent(event);
}

void Window::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    // The window manager's frame becomes known only once the window is shown.
    if (isVisible() && frameGeometry().size() - geometry().size() != fittedFrame_) {
        fitToScreen();
        keepOnScreen(this);
    }
}

bool Window::eventFilter(QObject* watched, QEvent* event) {
    if (watched == stack_ && event->type() == QEvent::LayoutRequest) fitToScreen();
    return QMainWindow::eventFilter(watched, event);
}

QWidget* Window::contentView() const { return stack_->currentWidget(); }

void Window::showAs(Showing how) {
    placeOnScreen();
    // Hidden by its close button after the user restored it from a minimising of ours, the window
    // would still come up as an icon.
    if (!isVisible()) {
        askForNormalStart(this);
    } else if (!isMinimized() && x11Iconic(this)) {
        // Made an icon by the manager (its minimise button) before the toolkit heard of it: the
        // toolkit's showing does nothing for a window it believes up. Told now, the toolkit brings
        // it back as any icon, with the keyboard or without it.
        setWindowState(windowState() | Qt::WindowMinimized);
    }
    presentWindow(this, how, [this] {
        if (isMinimized()) showNormal();
        show();
    });
}

bool Window::outOfSight(const Window* window) { return !window || !window->isVisible() || window->isMinimized(); }

void Window::showRelativeTo(QWidget* window) const { showRelativeTo(window, this); }

void Window::showRelativeTo(QWidget* window, const QWidget* parent) {
    if (!window || !parent) return;
    // A main window not shown yet is first put where it will appear.
    if (auto* main = qobject_cast<Window*>(const_cast<QWidget*>(parent))) main->placeOnScreen();
    // origin = parent origin + (parent size - own size) / 2, on the frames.
    const QRect p = parent->frameGeometry();
    const QRect me = window->frameGeometry();
    window->move(p.x() + (p.width() - me.width()) / 2, p.y() + (p.height() - me.height()) / 2);
    keepOnScreen(window, parent);
    window->show();
}

QPoint Window::onScreenOrigin(const QRect& frame, const QRect& screenArea) {
    // A frame wider or taller than the screen keeps its top-left corner on it.
    const int x = qMax(screenArea.left(), qMin(frame.left(), screenArea.right() + 1 - frame.width()));
    const int y = qMax(screenArea.top(), qMin(frame.top(), screenArea.bottom() + 1 - frame.height()));
    return {x, y};
}

void Window::listInTaskbar(QWidget* window, bool listed) { x11SkipTaskbar(window, !listed); }

void Window::keepOnScreen(QWidget* window, const QWidget* near) {
    if (!window) return;
    const QRect frame = window->frameGeometry();
    QScreen* screen = QGuiApplication::screenAt(frame.center());
    if (!screen && near) screen = QGuiApplication::screenAt(near->frameGeometry().center());
    if (!screen) screen = near ? near->screen() : window->screen();
    if (!screen) return;
    const QPoint origin = onScreenOrigin(frame, screen->availableGeometry());
    if (origin != frame.topLeft()) window->move(window->pos() + (origin - frame.topLeft()));
}

void Window::closeEvent(QCloseEvent* event) {
    event->ignore();
    if (hasStatusItem_) {
        hide();
    } else {
        showMinimized();
    }
}
