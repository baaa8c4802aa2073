/*
 * Counts down in a button's title and, once asked, swallows late clicks where the dialog stood.
 * start, the timer's ticks and stop share the button, its plain title and its saved width, so that
 * stop can put back what refresh changed. Starting again first undoes the previous run and removes
 * the shield.
 */
#include "session/AnswerCountdown.h"

#include "core/LanguageManager.h"
#include "platform/Clock.h"
#include "ui/FlatButton.h"

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>

namespace {

// Eats the mouse buttons pressed inside a screen area until the clock reaches its end.
class ClickShield : public QObject {
public:
    ClickShield(QObject* parent, const QRect& area, qint64 fromMs, qint64 untilMs)
        : QObject(parent), area_(area), fromMs_(fromMs), untilMs_(untilMs) {
        // Installed on the application, so it sees clicks meant for other windows that now lie
        // under the area.
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
            if ((watched->isWidgetType() || watched->isWindowType()) && isActive()) {
                const auto* mouse = static_cast<QMouseEvent*>(event);
                // Compared in screen coordinates, since the receiving widget can be any. Returning
                // true ends the event's delivery.
                if (area_.contains(mouse->globalPosition().toPoint())) return true;
            }
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    // A clock that reads before the start is another one (a test's): the shield is over.
    bool isActive() const {
        const qint64 now = Clock::current().monotonicMs();
        return now >= fromMs_ && now < untilMs_;
    }

    QRect area_;
    qint64 fromMs_;
    qint64 untilMs_;
};

}  // namespace

AnswerCountdown::AnswerCountdown(QWidget* dialog) : QObject(dialog), dialog_(dialog) {}

AnswerCountdown::~AnswerCountdown() = default;

// The seconds go in before the title does, so a "%d" inside the title itself stays untouched.
QString AnswerCountdown::titleWithSeconds(const QString& plainTitle, qint64 seconds) {
    QString text = QVLocalized(QStringLiteral("AutoAnswer_Countdown"));
    text.replace(QLatin1String("%d"), QString::number(seconds));
    return QVFilled(text, plainTitle);
}

void AnswerCountdown::start(FlatButton* button, std::function<QString()> plainTitle, qint64 totalMs) {
    stop();
    // The dialog is back where it stood: its own clicks are wanted again.
    delete shield_;
    button_ = button;
    plainTitle_ = std::move(plainTitle);
    // Rounds up to whole seconds: 10000 ms gives 10, 10001 ms gives 11.
    secondsLeft_ = (totalMs + 999) / 1000;
    refresh();
    tick_ = Clock::current().createTimer();
    tick_->start(1000, true, [this] {
        // Stops at 1 and never reaches 0 by ticking; the timer goes on until stop is called.
        if (secondsLeft_ > 1) --secondsLeft_;
        refresh();
    });
}

// isRunning must be read before the timer is dropped. The plain title is asked for afresh, so it
// may have changed since start.
void AnswerCountdown::stop() {
    const bool wasRunning = isRunning();
    tick_.reset();
    if (wasRunning && button_ && plainTitle_) button_->setTitle(plainTitle_());
    if (button_ && plainWidth_ >= 0) button_->setFixedWidth(plainWidth_);
    plainWidth_ = -1;
}

bool AnswerCountdown::isRunning() const { return tick_ && tick_->isActive(); }

void AnswerCountdown::refresh() {
    if (!button_ || !plainTitle_) return;
    const QString title = titleWithSeconds(plainTitle_(), secondsLeft_);
    button_->setTitle(title);
    // The longer title keeps a margin on both sides; the button takes its width back at the end.
    const int needed = button_->fontMetrics().horizontalAdvance(title) + 2 * kTitleMargin;
    if (needed > button_->width()) {
        // Saved at the first widening only. If a button of 80 grows to 110 and then to 115, stop
        // still returns it to 80.
        if (plainWidth_ < 0) plainWidth_ = button_->width();
        button_->setFixedWidth(needed);
    }
}

// The dialog's frame is read at this moment, so call this while it still has its place on the
// screen. The shield is a child of this object and goes with it if that happens before the timer
// fires.
void AnswerCountdown::shieldClosedArea() {
    delete shield_;
    Clock& clock = Clock::current();
    const qint64 now = clock.monotonicMs();
    auto* shield = new ClickShield(this, dialog_->frameGeometry(), now, now + kLateClickShieldMs);
    shield_ = shield;
    clock.singleShot(kLateClickShieldMs, shield, [shield] { shield->deleteLater(); });
}
