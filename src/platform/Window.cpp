#include "platform/Window.h"

#include <QCloseEvent>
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
    window->show();
}

void Window::closeEvent(QCloseEvent* event) {
    event->ignore();
    if (hasStatusItem_) {
        hide();
    } else {
        showMinimized();
    }
}
