#include "ui/WarnWindowPresenter.h"

#include "core/LanguageManager.h"
#include "core/PasswordProtector.h"
#include "platform/Clock.h"
#include "platform/FreshStart.h"
#include "platform/Window.h"

#include <QEvent>
#include <QMessageBox>
#include <QPushButton>

#include <cmath>

namespace {

constexpr const char* kLockCountdownName = "lockCountdown";

// Keeps a shown text of the lock's seconds current; it lives as a child of the widget showing it
// and stops when that widget hides.
class LockCountdown : public QObject {
public:
    LockCountdown(QWidget* shown, std::function<void()> refresh)
        : QObject(shown), refresh_(std::move(refresh)), timer_(Clock::current().createTimer()) {
        setObjectName(QLatin1String(kLockCountdownName));
        shown->installEventFilter(this);
        schedule();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parent() && event->type() == QEvent::Hide) timer_->stop();
        return false;
    }

private:
    // To the moment the whole seconds shown change next.
    void schedule() {
        const qint64 leftMs = std::llround(PasswordProtector::sharedProtector().remainingLockoutTime() * 1000.0);
        if (leftMs <= 0) return;
        const qint64 toNextSecond = leftMs % 1000 == 0 ? 1000 : leftMs % 1000;
        timer_->start(toNextSecond, false, [this] {
            refresh_();
            schedule();
        });
    }

    std::function<void()> refresh_;
    std::unique_ptr<Timer> timer_;
};

WarnWindowPresenter& installedPresenter() {
    static WarnWindowPresenter presenter;
    return presenter;
}

// Until the session's warning window exists: a plain message box with the same text and button.
void showMessageBox(const WarnWindowRequest& request) {
    auto* box = new QMessageBox;
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
    box->setIcon(QMessageBox::Warning);
    box->setTextFormat(Qt::PlainText);
    box->setText(request.text);
    QPushButton* button = box->addButton(request.buttonTitle, QMessageBox::AcceptRole);
    button->setObjectName(request.buttonIdentifier);
    if (request.lockCountdownText) {
        followLockCountdown(box, [box, text = request.lockCountdownText] { box->setText(text()); });
    }
    box->adjustSize();
    presentWindow(box, request.how, [box, over = request.over] {
        if (over) Window::showRelativeTo(box, over);
        else box->show();
    });
    if (request.modal) box->exec();
}

}  // namespace

void setWarnWindowPresenter(WarnWindowPresenter presenter) { installedPresenter() = std::move(presenter); }

void presentWarnWindow(const WarnWindowRequest& request) {
    if (const WarnWindowPresenter& p = installedPresenter()) p(request);
    else showMessageBox(request);
}

void stopLockCountdown(QWidget* shown) {
    delete shown->findChild<QObject*>(QLatin1String(kLockCountdownName), Qt::FindDirectChildrenOnly);
}

void followLockCountdown(QWidget* shown, std::function<void()> refresh) {
    stopLockCountdown(shown);
    new LockCountdown(shown, std::move(refresh));
}

QString lockoutRemainingText() {
    const double left = PasswordProtector::sharedProtector().remainingLockoutTime();
    if (left <= 0.0) return QString();
    const qint64 seconds = qint64(std::ceil(left));
    // Each table words a single second as one.
    QString text = QVLocalized(seconds == 1 ? QStringLiteral("PwdLock_RemainingTime_One") : QStringLiteral("PwdLock_RemainingTime"));
    return text.replace(QLatin1String("%d"), QString::number(seconds));
}

void showPwdProtectTipsWin(QWidget* over, Showing how) {
    WarnWindowRequest request;
    // The user also learns how long the wait is, counted down while the warning is shown.
    request.lockCountdownText = [] {
        QString text = QVLocalized(QStringLiteral("Master_ForbidEnter"));
        if (const QString left = lockoutRemainingText(); !left.isEmpty()) text += QLatin1Char('\n') + left;
        return text;
    };
    request.text = request.lockCountdownText();
    request.buttonTitle = QVLocalized(QStringLiteral("ConfirmButton"));
    request.buttonIdentifier = QString::fromLatin1(kPwdForbidEnterIdentifier);
    request.over = over;
    request.modal = true;
    request.how = how;
    presentWarnWindow(request);
}

namespace {
// The fallback presenter, until start-up installs the session's window.
[[maybe_unused]] const bool kWarnWindowPresenterFreshStart = FreshStart::registerReset([] {
    setWarnWindowPresenter({});
});
}  // namespace
