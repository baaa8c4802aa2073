#pragma once

#include <QIcon>
#include <QObject>

class QMenu;
class QSystemTrayIcon;

// The status-bar item: an icon in the desktop's status area with a menu.
class StatusItem : public QObject {
    Q_OBJECT
public:
    explicit StatusItem(QMenu* menu, QObject* parent = nullptr);
    ~StatusItem() override;

    void setImage(const QIcon& image);
    QIcon image() const { return image_; }
    // Whether the desktop has a status area that shows the item.
    static bool isAvailable();

private:
    QSystemTrayIcon* tray_;
    QIcon image_;
};
