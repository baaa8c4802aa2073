#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A private message bus for one test: dbus-daemon --session on a socket in a temporary folder.
// address() is empty when the daemon did not start.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    QString address() const { return address_; }

private:
    QTemporaryDir dir_;
    QProcess daemon_;
    QString address_;
};
