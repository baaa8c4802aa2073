#include "ui/WarnWindowPresenter.h"

#include "core/LanguageManager.h"
#include "core/PasswordProtector.h"
#include "platform/Window.h"

#include <QMessageBox>
#include <QPushButton>

#include <cmath>

namespace {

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
    box->adjustSize();
    if (request.over) Window::showRelativeTo(box, request.over);
    if (request.modal) box->exec();
    else box->show();
}

}  // namespace

void setWarnWindowPresenter(WarnWindowPresenter presenter) { installedPresenter() = std::move(presenter); }

void presentWarnWindow(const WarnWindowRequest& request) {
    if (const WarnWindowPresenter& p = installedPresenter()) p(request);
    else showMessageBox(request);
}

QString lockoutRemainingText() {
    const double left = PasswordProtector::sharedProtector().remainingLockoutTime();
    if (left <= 0.0) return QString();
    QString text = QVLocalized(QStringLiteral("PwdLock_RemainingTime"));
    return text.replace(QLatin1String("%d"), QString::number(qint64(std::ceil(left))));
}

void showPwdProtectTipsWin(QWidget* over) {
    WarnWindowRequest request;
    request.text = QVLocalized(QStringLiteral("Master_ForbidEnter"));
    // The user also learns how long the wait is.
    if (const QString left = lockoutRemainingText(); !left.isEmpty()) request.text += QLatin1Char('\n') + left;
    request.buttonTitle = QVLocalized(QStringLiteral("ConfirmButton"));
    request.buttonIdentifier = QString::fromLatin1(kPwdForbidEnterIdentifier);
    request.over = over;
    request.modal = true;
    presentWarnWindow(request);
}
