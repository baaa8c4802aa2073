#include "platform/Window.h"

#include <QCloseEvent>
#include <QStackedWidget>

Window::Window(QWidget* parent) : QMainWindow(parent), stack_(new QStackedWidget(this)) {
    setCentralWidget(stack_);
    resize(720, 520);
}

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

void Window::showRelativeTo(QWidget* window) const {
    if (!window) return;
    const QRect me = frameGeometry();
    QRect r = window->frameGeometry();
    r.moveCenter(me.center());
    window->move(r.topLeft());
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
