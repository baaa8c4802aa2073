/*
 * Shows an icon with a menu in the desktop's status area through a QSystemTrayIcon, a child object
 * that goes with the item. The tray icon stays hidden until setImage brings it a picture that is
 * not null.
 */
#include "platform/StatusItem.h"

#include <QCursor>
#include <QMenu>
#include <QSystemTrayIcon>

StatusItem::StatusItem(QMenu* menu, QObject* parent) : QObject(parent), menu_(menu), tray_(new QSystemTrayIcon(this)) {
    tray_->setContextMenu(menu);
    // Most status areas give a plain click to the application: it opens the same menu.
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) popUpMenu(QCursor::pos());
    });
}

void StatusItem::popUpMenu(const QPoint& pos) {
    // menu_ is a QPointer: once the menu is destroyed elsewhere it reads null, and a click does
    // nothing.
    if (menu_) menu_->popup(pos);
}

StatusItem::~StatusItem() = default;

QMenu* StatusItem::menu() const { return menu_.data(); }

void StatusItem::setImage(const QIcon& image) {
    image_ = image;
    tray_->setIcon(image);
    // A null image clears the icon but does not hide an item already shown.
    if (!image.isNull()) tray_->show();
}

void StatusItem::setToolTip(const QString& text) { tray_->setToolTip(text); }

QString StatusItem::toolTip() const { return tray_->toolTip(); }

bool StatusItem::isAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

QIcon StatusItem::loadImage(const QString& name) {
    // 21 x 18 points, as the status area shows it.
    QIcon icon(QStringLiteral(":/icons/%1.svg").arg(name));
    if (icon.isNull()) return icon;
    QIcon sized;
    sized.addPixmap(icon.pixmap(QSize(21, 18)));
    return sized;
}
