#pragma once

#include <QWidget>

class FlatButton;
class QLabel;
class QPushButton;

// A receiver's name and address, in the receiver and history lists.
class DeviceInformationCellView : public QWidget {
    Q_OBJECT
public:
    explicit DeviceInformationCellView(QWidget* parent = nullptr);
    QLabel* deviceName;
    QLabel* deviceIp;
};

// The per-row connect button (object name "connectButton").
class ConnectCellView : public QWidget {
    Q_OBJECT
public:
    explicit ConnectCellView(QWidget* parent = nullptr);
    FlatButton* connectButton;
};

// The tick button of a cast-more row.
class SelectCellView : public QWidget {
    Q_OBJECT
public:
    explicit SelectCellView(QWidget* parent = nullptr);
    QPushButton* selectBtn;
};
