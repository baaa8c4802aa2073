#include "ui/TransientNotice.h"

#include "core/LanguageManager.h"
#include "core/LogArchive.h"
#include "core/QuorviGlobal.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Window.h"
#include "ui/AppStyle.h"
#include "ui/KRCustomBtn.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QHideEvent>
#include <QLineEdit>
#include <QList>
#include <QPointer>
#include <QRect>
#include <algorithm>
#include <functional>
#include <utility>

namespace {

constexpr const char* kNoticeName = "transientNotice";
// Room kept between the notice and the window's sides and bottom.
constexpr int kMargin = 24;
// Room kept between the notice and a control.
constexpr int kControlGap = 6;

// What the user clicks or types into.
bool isControl(const QWidget* w) {
    if (qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QLineEdit*>(w) || qobject_cast<const QComboBox*>(w) ||
        qobject_cast<const QAbstractSlider*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
        qobject_cast<const KRCustomBtn*>(w))
        return true;
    const auto* label = qobject_cast<const QLabel*>(w);
    return label && (label->textInteractionFlags() & Qt::LinksAccessibleByMouse) && label->openExternalLinks();
}

// A label just beside a control on its row: the control's caption, which says what it does.
bool isCaption(const QWidget* w) {
    const auto* label = qobject_cast<const QLabel*>(w);
    if (!label || label->text().isEmpty() || !w->parentWidget()) return false;
    constexpr int kBeside = 24;
    const QRect near = w->geometry().adjusted(-kBeside, 0, kBeside, 0);
    for (const QObject* o : w->parentWidget()->children()) {
        const auto* sibling = qobject_cast<const QWidget*>(o);
        if (sibling && sibling != w && !sibling->isHidden() && isControl(sibling) && near.intersects(sibling->geometry()))
            return true;
    }
    return false;
}

// Where the window shows its controls and their captions, in its own coordinates (a control
// scrolled partly out of its view counts with the part shown).
QList<QRect> controlsShownOn(const QWidget* window, const QWidget* notice) {
    QList<QRect> shown;
    for (const QWidget* w : window->findChildren<QWidget*>()) {
        if (w == notice || !w->isVisibleTo(window) || !(isControl(w) || isCaption(w))) continue;
        QRect r(w->mapTo(window, QPoint(0, 0)), w->size());
        for (const QWidget* up = w->parentWidget(); up && up != window; up = up->parentWidget()) {
            r &= QRect(up->mapTo(window, QPoint(0, 0)), up->size());
        }
        r &= window->rect();
        if (!r.isEmpty()) shown << r;
    }
    return shown;
}

// The area of the controls at place, each with its gap.
qint64 coveredArea(const QRect& place, const QList<QRect>& controls) {
    qint64 area = 0;
    for (const QRect& c : controls) {
        const QRect both = place & c.adjusted(-kControlGap, -kControlGap, kControlGap, kControlGap);
        area += qint64(both.width()) * both.height();
    }
    return area;
}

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
    untilUserActs_ = untilUserActs;
    watchTheWindow(true);
    if (untilUserActs) {
        timer_.reset();
        return;
    }
    // A new word gets its whole time; made here so a clock installed later is the one used.
    timer_ = Clock::current().createTimer();
    timer_->start(kShownMs, false, [this] { hide(); });
}

void TransientNotice::hideEvent(QHideEvent* event) {
    // Hidden with its window, it is back when the window is.
    if (isHidden()) watchTheWindow(false);
    QLabel::hideEvent(event);
}

void TransientNotice::watchTheWindow(bool on) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    // Presses land on the window's widgets, not on the window, and a page that comes or a control
    // that moves is an event of its own: the application sees them all.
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
    // At the bottom, or as low above it as hides no control: the user may want one at once. Where
    // the whole width finds no such place, narrower (and taller) ones are tried; where none does,
    // the place that hides least.
    const QList<QRect> controls = controlsShownOn(window_, this);
    QRect best;
    qint64 bestCovered = -1;
    for (const int width : {w, qMax(qMin(w, 200), w * 3 / 4), qMax(qMin(w, 200), w / 2)}) {
        const int h = heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height();
        const int x = area.x() + (area.width() - width) / 2;
        const int lowest = area.bottom() + 1 - kMargin - h;
        const int highest = qMin(lowest, area.y() + kMargin);
        QList<int> tops{lowest};
        for (const QRect& c : controls) tops << c.top() - kControlGap - h << c.bottom() + 1 + kControlGap;
        std::sort(tops.begin(), tops.end(), std::greater<>());
        for (const int top : tops) {
            if (top > lowest || top < highest) continue;
            const QRect spot(x, top, width, h);
            const qint64 covered = coveredArea(spot, controls);
            if (bestCovered < 0 || covered < bestCovered) {
                best = spot;
                bestCovered = covered;
            }
            if (bestCovered == 0) break;
        }
        if (bestCovered == 0) break;
    }
    setGeometry(best);
}

bool TransientNotice::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::Resize && isVisible()) place();
    const QEvent::Type type = event->type();
    const auto* target = qobject_cast<QWidget*>(watched);
    if (!target || target == this || !isVisible() || target->window() != window_) return QLabel::eventFilter(watched, event);
    // Another page, or a control shown, hidden or moved: once things settle, the place that hides
    // no control may be another.
    if ((type == QEvent::Show || type == QEvent::Hide || type == QEvent::Move || type == QEvent::Resize) &&
        !std::exchange(placeQueued_, true)) {
        QPointer<TransientNotice> self(this);
        QMetaObject::invokeMethod(
            this,
            [self] {
                if (!self) return;
                self->placeQueued_ = false;
                if (self->isVisible()) self->place();
            },
            Qt::QueuedConnection);
    }
    if (untilUserActs_ && (type == QEvent::MouseButtonPress || type == QEvent::KeyPress)) hide();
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
