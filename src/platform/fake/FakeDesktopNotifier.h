#pragma once

#include "platform/DesktopNotifier.h"

#include <QList>

// Notifications kept in memory; a test clears serverRunning to play a session without a server.
class FakeDesktopNotifier final : public DesktopNotifier {
public:
    struct Shown {
        QString application;
        QString title;
        QString body;
    };
    bool notify(const QString& application, const QString& title, const QString& body) override {
        if (!serverRunning) return false;
        shown.append({application, title, body});
        return true;
    }

    bool serverRunning = true;
    QList<Shown> shown;
};
