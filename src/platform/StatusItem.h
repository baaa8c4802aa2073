#pragma once

#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QPointer>

class QMenu;
class QSystemTrayIcon;

// The status-bar item: an icon in the desktop's status area with a menu. A click opens the menu,
// as does the status area's own context click.
class StatusItem : public QObject {
    Q_OBJECT
public:
    explicit StatusItem(QMenu* menu, QObject* parent = nullptr);
    ~StatusItem() override;

    void setImage(const QIcon& image);
    QIcon image() const { return image_; }
    // The text the status area shows when the pointer rests on the item.
    void setToolTip(const QString& text);
    QString toolTip() const;
    QMenu* menu() const;
    // Opens the menu at pos (global coordinates), as a click on the item does.
    void popUpMenu(const QPoint& pos);
    // Whether the desktop has a status area that shows the item.
    static bool isAvailable();
    // The icon resource of that name (":/icons/<name>.svg") at the item's size; null when missing.
    static QIcon loadImage(const QString& name);

private:
    QPointer<QMenu> menu_;
    QSystemTrayIcon* tray_;
    QIcon image_;
};
