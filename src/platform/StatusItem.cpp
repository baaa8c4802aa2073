#include "platform/StatusItem.h"

#include <QMenu>
#include <QSystemTrayIcon>

StatusItem::StatusItem(QMenu* menu, QObject* parent) : QObject(parent), tray_(new QSystemTrayIcon(this)) {
    tray_->setContextMenu(menu);
}

StatusItem::~StatusItem() = default;

void StatusItem::setImage(const QIcon& image) {
    image_ = image;
    tray_->setIcon(image);
    if (!image.isNull()) tray_->show();
}

bool StatusItem::isAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }
