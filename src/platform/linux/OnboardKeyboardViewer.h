#pragma once

#include "platform/KeyboardViewer.h"

#include <QDBusConnection>
#include <QString>

// onboard, the on-screen keyboard: driven through its D-Bus interface while it runs, started
// from its program when it is installed but not running.
class OnboardKeyboardViewer final : public KeyboardViewer {
public:
    static constexpr const char* kService = "org.onboard.Onboard";
    static constexpr const char* kPath = "/org/onboard/Onboard/Keyboard";
    static constexpr const char* kInterface = "org.onboard.Onboard.Keyboard";
    static constexpr const char* kProgram = "onboard";
    static constexpr int kCallTimeoutMs = 2000;

    explicit OnboardKeyboardViewer(QDBusConnection bus = QDBusConnection::sessionBus(),
                                   QString service = QString::fromLatin1(kService),
                                   QString program = QString::fromLatin1(kProgram));

    bool isAvailable() override;
    OptionalError toggle() override;
    OptionalError show() override;
    OptionalError hide() override;

private:
    bool isRunning() const;
    QString programPath() const;
    OptionalError call(const char* method);
    OptionalError launch();

    QDBusConnection bus_;
    QString service_;
    QString program_;
};
