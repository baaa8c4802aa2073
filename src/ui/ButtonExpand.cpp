/*
 * A gear button that hands its click to one of four delegate calls, chosen by the object name. The
 * press is cloned into press_, and the release takes it out and passes it to dispatch. Two flags
 * shared by all these buttons record whether a press has been seen and whether the last crossing
 * was an enter or a leave; mousePressEvent uses them to decide whether to take a press.
 */
#include "ui/ButtonExpand.h"

#include "platform/FreshStart.h"

#include <QIcon>
#include <QScreen>

namespace {

bool gPressSeen = false;
bool gPointerInsideExpandButton = false;

}  // namespace

ButtonExpand::ButtonExpand(QWidget* parent) : QPushButton(parent) {
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setIcon(QIcon(QStringLiteral(":/icons/ic_setting_normal.svg")));
    setIconSize(QSize(20, 20));
    setFixedSize(28, 28);
}

ButtonExpand::~ButtonExpand() = default;

void ButtonExpand::setButtonExpandDelegate(ButtonExpandOperator* delegate) { delegate_.set(delegate); }
ButtonExpandOperator* ButtonExpand::buttonExpandDelegate() const { return delegate_.get(); }

bool ButtonExpand::pressSeen() { return gPressSeen; }
bool ButtonExpand::pointerInside() { return gPointerInsideExpandButton; }
void ButtonExpand::resetSharedFlags() { gPressSeen = gPointerInsideExpandButton = false; }

void ButtonExpand::enterEvent(QEnterEvent* event) {
    QPushButton::enterEvent(event);
    gPointerInsideExpandButton = true;
}

void ButtonExpand::leaveEvent(QEvent* event) {
    QPushButton::leaveEvent(event);
    gPointerInsideExpandButton = false;
}

void ButtonExpand::mousePressEvent(QMouseEvent* event) {
    // Drops any press left without a release, so that refusing this one cannot lead to the older
    // one being dispatched.
    press_.reset();
    if (gPressSeen && !gPointerInsideExpandButton) {
        // The pointer is reported outside every gear button: not a press of ours.
        event->accept();
        return;
    }
    if (!gPressSeen) {
        // The first press of the run comes before any crossing was seen.
        gPressSeen = true;
        gPointerInsideExpandButton = true;
    }
    // Qt's event does not outlive this handler, so a copy is kept for the release.
    press_.reset(static_cast<QMouseEvent*>(event->clone()));
    QPushButton::mousePressEvent(event);
}

void ButtonExpand::mouseReleaseEvent(QMouseEvent* event) {
    QPushButton::mouseReleaseEvent(event);
    if (!press_) return;
    // The owner hears of the press once the button's own tracking has ended.
    const std::unique_ptr<QMouseEvent> press = std::move(press_);
    // press_ is already empty here, so a release that arrives while the owner is busy, for example
    // in a menu's own event loop, cannot dispatch the same press again.
    dispatch(*press);
}

void ButtonExpand::dispatch(const QMouseEvent& event) {
    ButtonExpandOperator* d = delegate_.get();
    if (!d) return;
    const QString id = objectName();
    if (id == QLatin1String("searchViewSetButton")) d->searchView_buttonExpand_mouseDownOperator(event);
    else if (id == QLatin1String("showViewSetButton")) d->showView_buttonExpand_mouseDownOperator(event);
    else if (id == QLatin1String("connectViewSetButton")) d->connectView_buttonExpand_mouseDownOperator(event);
    else if (id == QLatin1String("castViewSetButton")) d->castView_buttonExpand_mouseDownOperator(event);
}

QPoint ButtonExpand::menuOrigin(const QSize& menuSize) const {
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    // In a right-to-left layout the right edges are lined up: a button 28 wide and a menu 200 wide
    // give x = -172.
    const QPoint below = mapToGlobal(QPoint(rtl ? width() - menuSize.width() : 0, height()));
    const QPoint above = mapToGlobal(QPoint(rtl ? width() - menuSize.width() : 0, -menuSize.height()));
    const QScreen* shown = screen();
    if (!shown) return below;
    // QRect's bottom() is one less than the real edge. On a screen area from 0 to 1080 it is 1079,
    // so a menu ending exactly at 1080 still opens below.
    return below.y() + menuSize.height() <= shown->availableGeometry().bottom() + 1 ? below : above;
}

namespace {
// The constant exists to make the registration run during static initialisation; its value is not
// read.
[[maybe_unused]] const bool kButtonExpandFreshStart = FreshStart::registerReset(&ButtonExpand::resetSharedFlags);
}  // namespace
