#include "platform/Window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QStackedWidget>

Window::Window(QWidget* parent) : QMainWindow(parent), stack_(new QStackedWidget(this)) {
    setCentralWidget(stack_);
    resize(720, 520);
}

Window::~Window() { delete stack_; }

void Window::setContentView(QWidget* page) {
    if (!page) return;
    if (stack_->indexOf(page) < 0) stack_->addWidget(page);
    stack_->setCurrentWidget(page);
}

QWidget* Window::contentView() const { return stack_->currentWidget(); }

void Window::makeKeyAndOrderFront() {
    if (isMinimized()) showNormal();
    show();
    raise();
    activateWindow();
}

void Window::showRelativeTo(QWidget* window) const { showRelativeTo(window, this); }

void Window::showRelativeTo(QWidget* window, const QWidget* parent) {
    if (!window || !parent) return;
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
