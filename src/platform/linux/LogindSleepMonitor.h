#pragma once

#include "platform/SystemSleep.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

// logind's "PrepareForSleep" signal (true before sleeping, false after waking) on a D-Bus
// connection; the system bus and org.freedesktop.login1 unless a test gives another bus.
class LogindSleepMonitor final : public QObject, public SystemSleepMonitor {
    Q_OBJECT
public:
    static constexpr const char* kService = "org.freedesktop.login1";
    static constexpr const char* kPath = "/org/freedesktop/login1";
    static constexpr const char* kInterface = "org.freedesktop.login1.Manager";

    explicit LogindSleepMonitor(QDBusConnection bus = QDBusConnection::systemBus(),
                                QString service = QString::fromLatin1(kService));
    ~LogindSleepMonitor() override;

    OptionalError start(Handler handler) override;

private slots:
    void prepareForSleep(bool start);

private:
    QDBusConnection bus_;
    QString service_;
    Handler handler_;
    bool connected_ = false;
};
