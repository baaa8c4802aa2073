#include "ui/WindowController.h"

#include "core/QuorviGlobal.h"
#include "platform/NotificationCenter.h"
#include "platform/Window.h"
#include "ui/FlatButton.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLayout>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QMouseEvent>
#include <QScreen>
#include <QWindow>

WindowController::WindowController(const QString& name, QWidget* parent) : QWidget(parent, Qt::Dialog) {
    setObjectName(name);
    setAttribute(Qt::WA_DeleteOnClose, false);
}

WindowController::~WindowController() = default;

void WindowController::showWindow(QObject*) { showAs(usualShowing_); }

void WindowController::showRelativeToWindow(QWidget* parent) {
    if (parent) showAs(usualShowing_, parent);
}

void WindowController::showAs(Showing how, QWidget* over) {
    belongAbove(how, over);
    if (over) {
        // Centre on the size the window will have once shown, after its layout has run.
        if (!isVisible()) sizeForShowing();
        presentWindow(this, how, [this, over] { Window::showRelativeTo(this, over); });
        return;
    }
    // Shown for the first time without a window to centre it over: over the main window where
    // that is shown, else in the middle of the screen. Later showings keep the place it was left at.
    if (!isVisible() && !testAttribute(Qt::WA_Moved)) {
        sizeForShowing();
        const Window* main = QuorviGlobal::getOnlyWindow();
        const QRect centreOver = !Window::outOfSight(main) ? main->frameGeometry()
                                                           : (screen() ? screen()->availableGeometry() : QRect());
        if (centreOver.isValid()) {
            const QRect me = frameGeometry();
            move(centreOver.x() + (centreOver.width() - me.width()) / 2,
                 centreOver.y() + (centreOver.height() - me.height()) / 2);
        }
    }
    Window::keepOnScreen(this, QuorviGlobal::getOnlyWindow());
    presentWindow(this, how, [this] { show(); });
}

void WindowController::belongAbove(Showing how, const QWidget* over) {
    // The window it comes over, else the main window.
    QWidget* owner = over ? over->window() : QuorviGlobal::getOnlyWindow();
    // Over a window of ours in sight, taking the keyboard from a window of ours. Not one that comes
    // by a peer's doing (icewm and xfwm4 make a window an icon with the one it is transient for,
    // and a cast minimises the main window), nor one opened while another application holds the
    // keyboard (openbox then gives the keyboard back there, not to the main window, as it closes).
    const bool belongs = how != Showing::Unasked && owner && owner != this && owner->isVisible() &&
                         !owner->isMinimized() && applicationHoldsKeyboard();
    if (!windowHandle()) {
        if (!belongs) return;
        create();
    }
    // Transient for that window rather than for the toolkit's hidden group leader: the manager
    // keeps it above that window when the user clicks there. Out of the taskbar too, which some
    // managers (icewm) fill with transient windows unless they ask otherwise.
    windowHandle()->setTransientParent(belongs ? owner->windowHandle() : nullptr);
    listedInTaskbar_ = !belongs;
    Window::listInTaskbar(this, listedInTaskbar_);
    // Asked again once shown: some managers (icewm, openbox) forget it for a window shown anew.
    taskbarAskedOnScreen_ = false;
}

void WindowController::sizeForShowing() {
    ensurePolished();
    if (layout()) layout()->activate();
    // A window never sized by hand takes its layout's size when shown, not the one it has now
    // (a hidden window's default, larger than most dialogs).
    if (!testAttribute(Qt::WA_Resized)) adjustSize();
    // adjustSize measures wrapped texts at the layout's preferred width, not the fixed one.
    fitHeightToWidth();
}

void WindowController::close() { QWidget::close(); }

bool WindowController::event(QEvent* event) {
    // The first painting comes once the window is on screen.
    if (event->type() == QEvent::Paint && !taskbarAskedOnScreen_) {
        taskbarAskedOnScreen_ = true;
        Window::listInTaskbar(this, listedInTaskbar_);
    }
    const bool handled = QWidget::event(event);
    // Sent after a text changed (the layout has run by then).
    if (event->type() == QEvent::LayoutRequest) fitHeightToWidth();
    return handled;
}

void WindowController::fitHeightToWidth() {
    // A layout's least height comes from its texts' own guess of their width; at the window's
    // width a wrapped text may need more lines (a Japanese one breaks between any two
    // characters), or fewer after a long text gave way to a short one.
    QLayout* l = layout();
    if (!l || !l->hasHeightForWidth() || minimumWidth() != maximumWidth()) return;
    const int needed = qMax(l->totalHeightForWidth(width()), minimumHeight());
    if (needed != height()) resize(width(), needed);
}

void WindowController::setLevel(int level) {
    level_ = level;
    const bool floating = level >= kFloatingWindowLevel;
    if (bool(windowFlags() & Qt::WindowStaysOnTopHint) == floating) return;
    const Qt::WindowFlags flags = windowFlags() ^ Qt::WindowStaysOnTopHint;
    QWindow* handle = windowHandle();
    if (!handle) {
        setWindowFlags(flags);
        return;
    }
    // The widget's own change of flags hides a native window and shows it anew, which flickers
    // and may leave the keyboard with a window no longer shown: the native window is told instead
    // (the window manager learns it of a shown window, too).
    overrideWindowFlags(flags);
    handle->setFlags(flags);
}

void WindowController::layoutAsDialog(QWidget* leading, QLayout* body, const QList<QWidget*>& buttons, int width,
                                      QWidget* rowStart) {
    auto* top = new QHBoxLayout;
    top->setSpacing(16);
    if (leading) top->addWidget(leading, 0, Qt::AlignTop);
    top->addLayout(body, 1);
    auto* row = new QHBoxLayout;
    if (rowStart) row->addWidget(rowStart);
    row->addStretch(1);
    for (QWidget* b : buttons) row->addWidget(b);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 20);
    layout->setSpacing(20);
    layout->addLayout(top);
    if (!buttons.isEmpty() || rowStart) layout->addLayout(row);
    else delete row;
    setFixedWidth(width);
}

void WindowController::layoutAsDialog(QWidget* leading, QWidget* body, const QList<QWidget*>& buttons, int width,
                                      QWidget* rowStart) {
    auto* column = new QVBoxLayout;
    column->addWidget(body, 0, leading ? Qt::AlignVCenter : Qt::Alignment());
    layoutAsDialog(leading, column, buttons, width, rowStart);
}

void WindowController::setWhiteBackground() {
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    setAutoFillBackground(true);
}

void WindowController::setKeyButtons(FlatButton* defaultButton, FlatButton* escapeButton) {
    defaultButton_ = defaultButton;
    escapeButton_ = escapeButton;
    tellButtonsWhoseReturn();
}

void WindowController::tellButtonsWhoseReturn() {
    // Without the ring on it, Return is the window's: it presses the button drawn as the default.
    for (FlatButton* button : findChildren<FlatButton*>())
        if (button->window() == this) button->setTakesUnringedReturn(!defaultButton_ || button == defaultButton_);
}

namespace {

bool pressable(const FlatButton* button, const QWidget* window) {
    return button && button->isVisibleTo(window) && button->isEnabled();
}

}  // namespace

FlatButton* WindowController::returnButton() const {
    // A default that is shown but disabled takes Return for nothing.
    if (defaultButton_ && defaultButton_->isVisibleTo(this)) return defaultButton_->isEnabled() ? defaultButton_ : nullptr;
    return pressable(escapeButton_, this) ? escapeButton_ : nullptr;
}

void WindowController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Buttons may have come after the keys were set.
    tellButtonsWhoseReturn();
    // The focus starts on the default button (without a ring), so Space presses the same one as
    // Return, also after an earlier showing left it on another button. A window whose first
    // responder is a text field keeps it.
    if (!qobject_cast<QLineEdit*>(focusProxy()) && pressable(defaultButton_, this))
        defaultButton_->setFocus(Qt::OtherFocusReason);
}

void WindowController::keyPressEvent(QKeyEvent* event) {
    const bool isReturn = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const bool isEscape = event->key() == Qt::Key_Escape;
    // A text field answers its Return when the key is released.
    const bool fieldTakesIt = isReturn && qobject_cast<QLineEdit*>(focusWidget());
    FlatButton* button = isReturn ? returnButton() : isEscape && pressable(escapeButton_, this) ? escapeButton_ : nullptr;
    if (!button || fieldTakesIt) {
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
    if (!event->isAutoRepeat()) button->performClick();
}

void WindowController::closeEvent(QCloseEvent* event) {
    // As a key window that closes leaves the keyboard with the window it was kept above (About
    // under its tip), else with the main window.
    QWidget* owner = topLevelWidgetOf(windowHandle() ? windowHandle()->transientParent() : nullptr);
    handKeyboardOnClose(this, owner && owner->isVisible() ? owner : QuorviGlobal::getOnlyWindow());
    // Every close is announced, also of a window that is not shown (as callers close the
    // connecting window whatever its state).
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kWindowWillCloseNotification),
                                             QVariant::fromValue<QWidget*>(this));
    event->accept();
}

void WindowController::mousePressEvent(QMouseEvent* event) {
    dragging_ = movableByBackground_ && event->button() == Qt::LeftButton;
    if (!dragging_) {
        QWidget::mousePressEvent(event);
        return;
    }
    dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
    event->accept();
}

void WindowController::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging_) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    move(event->globalPosition().toPoint() - dragOffset_);
    event->accept();
}

void WindowController::mouseReleaseEvent(QMouseEvent* event) {
    if (!dragging_) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    dragging_ = false;
    event->accept();
}
