/*
 * Derives the status item's picture and tooltip from the shared Look record, the casting and
 * paused flags of QuorviGlobal and the connected receiver. install loads the pictures and
 * registers present as the presenter. After that, setReceiverNames, setWaitingRoom and the
 * language notification redraw through refresh; before it, the two setters only store their value.
 */
#include "session/CastStatusItem.h"

#include "core/DataManage.h"
#include "core/LanguageManager.h"
#include "core/QuorviGlobal.h"
#include "platform/FreshStart.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/StatusItem.h"

#include <QIcon>

namespace {

// What is remembered between redraws. The casting and paused flags are not kept here but read from
// QuorviGlobal each time.
struct Look {
    QStringList receiverNames;
    bool waitingRoom = false;
    bool installed = false;
    QIcon normalImage;
    QIcon activeImage;
    QIcon pausedImage;
    QIcon waitingImage;
};

Look& look() {
    static Look l;
    return l;
}

// The name is the first of receiverNames, else that of the connected receiver; without either, the
// bundle name stands alone. Casting wins over the waiting room. With names A, B, C the text is the
// line for A, then a second line for B and C.
QString toolTip(const Look& l) {
    const DevicePtr receiver = DataManage::sharedDataManage().curConnectDevice;
    const QString name = !l.receiverNames.isEmpty() ? l.receiverNames.first()
                         : receiver                 ? receiver->displayName()
                                                    : QString();
    if (name.isEmpty()) return BundleInfo::bundleName();
    if (QuorviGlobal::getIsCasting()) {
        QString text = QuorviGlobal::getIsPauseCast() ? QVLocalizedWithName(QStringLiteral("StatusItem_PausedCastingTo"), name)
                                                      : CastStatusItem::castingToText(name);
        const QStringList others = l.receiverNames.mid(1);
        if (!others.isEmpty()) text += QLatin1Char('\n') + CastStatusItem::alsoShownOnText(others);
        return text;
    }
    if (l.waitingRoom) return QVLocalizedWithName(QStringLiteral("StatusItem_WaitingToCast"), name);
    return BundleInfo::bundleName();
}

const QIcon& image(const Look& l) {
    if (QuorviGlobal::getIsCasting()) return QuorviGlobal::getIsPauseCast() ? l.pausedImage : l.activeImage;
    return l.waitingRoom ? l.waitingImage : l.normalImage;
}

void present(StatusItem& item) {
    const Look& l = look();
    item.setImage(image(l));
    item.setToolTip(toolTip(l));
}

// Does nothing until install has loaded the pictures, so an early setter cannot put empty icons on
// the item.
void refresh() {
    if (!look().installed) return;
    if (StatusItem* item = QuorviGlobal::statusItem()) present(*item);
}

}  // namespace

void CastStatusItem::install() {
    Look& l = look();
    // A second call returns here, so the language observer is added once.
    if (l.installed) return;
    l.installed = true;
    l.normalImage = StatusItem::loadImage(QStringLiteral("icon_PV2_normal"));
    l.activeImage = StatusItem::loadImage(QStringLiteral("icon_PV2_active"));
    l.pausedImage = StatusItem::loadImage(QStringLiteral("icon_PV2_paused"));
    l.waitingImage = StatusItem::loadImage(QStringLiteral("icon_PV2_waiting"));
    QuorviGlobal::setStatusItemPresenter(present);
    // The text follows a live language switch like every window does.
    NotificationCenter::defaultCenter().addObserver(&l, QString::fromLatin1(kLanguageChangedNoti),
                                                    [](const Notification&) { refresh(); });
}

QStringList CastStatusItem::receiverNames() { return look().receiverNames; }

void CastStatusItem::setReceiverNames(const QStringList& names) {
    look().receiverNames = names;
    refresh();
}

QString CastStatusItem::castingToText(const QString& name) {
    return QVLocalizedWithName(QStringLiteral("StatusItem_CastingTo"), name);
}

QString CastStatusItem::alsoShownOnText(const QStringList& names) {
    QStringList isolated;
    for (const QString& name : names) isolated << QVIsolatedName(name);
    return QVFilled(QVLocalized(QStringLiteral("Cast_AlsoShownOn")),
                    isolated.join(QVLocalized(QStringLiteral("List_Separator"))));
}

void CastStatusItem::setWaitingRoom(bool waiting) {
    look().waitingRoom = waiting;
    refresh();
}

namespace {
// Not installed, no receiver named, not waiting.
[[maybe_unused]] const bool kCastStatusItemFreshStart = FreshStart::registerReset([] {
    Look& l = look();
    // Taken off before the reset clears installed: otherwise the next install would add a second
    // observer under the same key.
    NotificationCenter::defaultCenter().removeObserver(&l);
    l = Look();
});
}  // namespace
