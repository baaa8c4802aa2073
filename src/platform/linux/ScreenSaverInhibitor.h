#pragma once

#include "platform/DisplaySleepInhibitor.h"

#include <QDBusConnection>
#include <QString>

// org.freedesktop.ScreenSaver's Inhibit / UnInhibit on a D-Bus connection: the session bus and
// the desktop's screen saver unless a test gives another bus or service.
class ScreenSaverInhibitor final : public DisplaySleepInhibitor {
public:
    static constexpr const char* kService = "org.freedesktop.ScreenSaver";
    static constexpr const char* kPath = "/org/freedesktop/ScreenSaver";
    static constexpr const char* kInterface = "org.freedesktop.ScreenSaver";
    // A screen saver that does not answer within this is taken as absent.
    static constexpr int kCallTimeoutMs = 2000;

    explicit ScreenSaverInhibitor(QDBusConnection bus = QDBusConnection::sessionBus(),
                                  QString service = QString::fromLatin1(kService));
    ~ScreenSaverInhibitor() override;

    OptionalError inhibit(const QString& application, const QString& reason) override;
    void release() override;
    bool isHeld() const override { return held_; }

private:
    QDBusConnection bus_;
    QString service_;
    quint32 cookie_ = 0;
    bool held_ = false;
};
