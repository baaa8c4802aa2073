/*
 * Shows, hides and toggles an on-screen keyboard that runs as a separate program. Each action
 * first asks the session's bus whether the keyboard's service is registered: if so, the action
 * becomes a blocking D-Bus call, and if not, showing and toggling start the program while hiding
 * does nothing. No running state is kept here, so a keyboard started or closed by the user is
 * noticed at the next action.
 */
#include "platform/linux/OnboardKeyboardViewer.h"

#include "platform/Log.h"

#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QProcess>
#include <QStandardPaths>

namespace {
constexpr const char* kDomain = "org.onboard.Onboard";
}  // namespace

std::unique_ptr<KeyboardViewer> KeyboardViewer::createDefault() {
    return std::make_unique<OnboardKeyboardViewer>();
}

OnboardKeyboardViewer::OnboardKeyboardViewer(QDBusConnection bus, QString service, QString program)
    : bus_(std::move(bus)), service_(std::move(service)), program_(std::move(program)) {}

bool OnboardKeyboardViewer::isRunning() const {
    // Without a bus connection interface() is null; the keyboard then counts as not running.
    if (!bus_.isConnected() || !bus_.interface()) return false;
    return bus_.interface()->isServiceRegistered(service_).value();
}

// Looked up anew each time, so a program installed later is found; empty when there is none.
QString OnboardKeyboardViewer::programPath() const { return QStandardPaths::findExecutable(program_); }

// A registered service is enough, even if its program is not on the search path.
bool OnboardKeyboardViewer::isAvailable() { return isRunning() || !programPath().isEmpty(); }

OptionalError OnboardKeyboardViewer::toggle() {
    if (isRunning()) return call("ToggleVisible");
    // A keyboard that is not running is not visible, so toggling it means showing it, and starting
    // does that.
    return launch();
}

OptionalError OnboardKeyboardViewer::show() {
    if (isRunning()) return call("Show");
    return launch();
}

OptionalError OnboardKeyboardViewer::hide() {
    // A keyboard that does not run shows nothing to hide.
    if (!isRunning()) return std::nullopt;
    return call("Hide");
}

OptionalError OnboardKeyboardViewer::call(const char* method) {
    const QDBusMessage message = QDBusMessage::createMethodCall(
        service_, QString::fromLatin1(kPath), QString::fromLatin1(kInterface), QString::fromLatin1(method));
    // Holds the calling thread until the reply or for kCallTimeoutMs; a timeout comes back as an
    // error message and so ends in error 2.
    const QDBusMessage reply = bus_.call(message, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        return Error{QString::fromLatin1(kDomain), 2,
                     QStringLiteral("the on-screen keyboard did not take %1: %2 %3")
                         .arg(QString::fromLatin1(method), reply.errorName(), reply.errorMessage())};
    }
    return std::nullopt;
}

OptionalError OnboardKeyboardViewer::launch() {
    const QString path = programPath();
    if (path.isEmpty()) {
        return Error{QString::fromLatin1(kDomain), 1, QStringLiteral("no on-screen keyboard is installed")};
    }
    // onboard shows itself when it starts; it outlives the cast on purpose, as a desktop tool.
    if (!QProcess::startDetached(path, {})) {
        return Error{QString::fromLatin1(kDomain), 3, QStringLiteral("could not start %1").arg(path)};
    }
    QVLogInfo("started the on-screen keyboard {}", path);
    return std::nullopt;
}
