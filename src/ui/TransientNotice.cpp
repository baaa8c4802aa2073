#include "ui/TransientNotice.h"

#include "core/LanguageManager.h"
#include "core/LogArchive.h"
#include "core/QuorviGlobal.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Window.h"
#include "ui/AppStyle.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>

namespace {

constexpr const char* kNoticeName = "transientNotice";
// Room kept between the notice and the window's sides and bottom.
constexpr int kMargin = 24;

}  // namespace

TransientNotice::TransientNotice(QWidget* window) : QLabel(window), window_(window) {
    setObjectName(QLatin1String(kNoticeName));
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setTextFormat(Qt::PlainText);  // file names are the user's or the receiver's
    setWordWrap(true);
    setAlignment(Qt::AlignCenter);
    setFont(AppStyle::font(13));
    hide();
    window->installEventFilter(this);
}

TransientNotice::~TransientNotice() = default;

TransientNotice* TransientNotice::of(const QWidget* window) {
    return window ? window->findChild<TransientNotice*>(QLatin1String(kNoticeName), Qt::FindDirectChildrenOnly) : nullptr;
}

TransientNotice* TransientNotice::showOver(QWidget* window, const QString& text, Kind kind, bool untilUserActs) {
    if (!window) return nullptr;
    TransientNotice* notice = of(window);
    if (!notice) notice = new TransientNotice(window);
    notice->present(text, kind, untilUserActs);
    return notice;
}

void TransientNotice::present(const QString& text, Kind kind, bool untilUserActs) {
    kind_ = kind;
    setStyleSheet(kind == Kind::Done
                      ? QStringLiteral("QLabel { background: rgba(38, 38, 38, 235); color: white; border-radius: 8px; padding: 8px 16px; }")
                      : QStringLiteral("QLabel { background: rgba(176, 40, 32, 240); color: white; border-radius: 8px; padding: 8px 16px; }"));
    setText(text);
    place();
    raise();
    QLabel::show();
    watchTheUser(untilUserActs);
    if (untilUserActs) {
        timer_.reset();
        return;
    }
    // A new word gets its whole time; made here so a clock installed later is the one used.
    timer_ = Clock::current().createTimer();
    timer_->start(kShownMs, false, [this] { hide(); });
}

void TransientNotice::watchTheUser(bool on) {
    untilUserActs_ = on;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    // Presses land on the window's widgets, not on the window: the application sees them all.
    if (on) {
        app->installEventFilter(this);
    } else {
        app->removeEventFilter(this);
    }
}

void TransientNotice::place() {
    if (!window_) return;
    const QRect area = window_->rect();
    const int widest = qMax(80, area.width() - 2 * kMargin);
    // The width of the text on one line, or the widest the window allows, and the height that
    // width needs.
    setMaximumWidth(QWIDGETSIZE_MAX);
    setWordWrap(false);
    const int oneLine = sizeHint().width();
    setWordWrap(true);
    const int w = qMin(oneLine, widest);
    const int h = heightForWidth(w) > 0 ? heightForWidth(w) : sizeHint().height();
    setGeometry(area.x() + (area.width() - w) / 2, area.bottom() + 1 - kMargin - h, w, h);
}

bool TransientNotice::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::Resize && isVisible()) place();
    if (untilUserActs_ && (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::KeyPress)) {
        const auto* target = qobject_cast<QWidget*>(watched);
        if (target && target->window() == window_) {
            watchTheUser(false);
            hide();
        }
    }
    return QLabel::eventFilter(watched, event);
}

namespace Notices {

namespace {

// key's text, with name in its place holder.
void showOnMainWindow(const char* key, bool ok, const QString& name = QString()) {
    QVLogInfo("notice: {}", key);
    const QString text = QVLocalizedWithName(QLatin1String(key), name);
    TransientNotice::showOver(QuorviGlobal::getOnlyWindow(), text,
                              ok ? TransientNotice::Kind::Done : TransientNotice::Kind::Failed);
}

}  // namespace

void logsExported(bool ok, const QString& archive) {
    if (!ok) return showOnMainWindow("Logs_ExportFailed", false);
    // A whole path takes a moment to read: the word stays until the user acts.
    QVLogInfo("notice: Logs_Exported");
    const QString text = QVLocalizedWithName(QStringLiteral("Logs_Exported"), QDir::toNativeSeparators(archive));
    TransientNotice::showOver(QuorviGlobal::getOnlyWindow(), text, TransientNotice::Kind::Done, true);
}

void exportLogs() {
    LogArchive::getLogsItemClickAction(LogArchive::defaultFolderOpener(),
                                       [](bool ok, const QString& archive) { logsExported(ok, archive); });
}

void fileShared(bool ok, const QString& fileName) {
    showOnMainWindow(ok ? "FileShare_Sent" : "FileShare_SendFailed", ok, fileName);
}

void fileSaved(bool ok, const QString& fileName) {
    showOnMainWindow(ok ? "ReceiveFile_Saved" : "ReceiveFile_SaveFailed", ok, fileName);
}

void castStopped(const char* key, const QString& detail, bool untilUserActs) {
    QVLogInfo("notice: {}", key);
    QString text = QVLocalized(QLatin1String(key));
    if (!detail.isEmpty()) text += QLatin1Char('\n') + detail;
    TransientNotice::showOver(QuorviGlobal::getOnlyWindow(), text, TransientNotice::Kind::Failed, untilUserActs);
}

}  // namespace Notices
