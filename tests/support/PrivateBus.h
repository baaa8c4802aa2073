#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A private message bus for one test: dbus-daemon --session on a socket in a temporary folder.
// address() is empty when the daemon did not start.
class PrivateBus {
public:
    PrivateBus();
    // A bus that starts services only from these folders (none: it starts nothing), not from the
    // machine's own service folders.
    // anyUser: processes of other users may connect too (services run as another user).
    explicit PrivateBus(const QStringList& serviceDirs, bool anyUser = false);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    QString address() const { return address_; }

private:
    void start(const QStringList& arguments);

    QTemporaryDir dir_;
    QProcess daemon_;
    QString address_;
};
