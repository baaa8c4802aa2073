/*
 * Keeps the display awake by asking the desktop's screen saver over D-Bus, with blocking calls.
 * inhibit() stores the cookie the service answers with, and release() hands that cookie back.
 * held_ tells whether there is one to return, so repeating either call sends nothing, and the
 * destructor releases what is still held.
 */
#include "platform/linux/ScreenSaverInhibitor.h"

#include "platform/Log.h"

#include <QDBusError>
#include <QDBusMessage>

namespace {
constexpr const char* kDomain = "org.freedesktop.DBus.Error";
}  // namespace

std::unique_ptr<DisplaySleepInhibitor> DisplaySleepInhibitor::createDefault() {
    return std::make_unique<ScreenSaverInhibitor>();
}

ScreenSaverInhibitor::ScreenSaverInhibitor(QDBusConnection bus, QString service)
    : bus_(std::move(bus)), service_(std::move(service)) {}

ScreenSaverInhibitor::~ScreenSaverInhibitor() { release(); }

OptionalError ScreenSaverInhibitor::inhibit(const QString& application, const QString& reason) {
    // A second call succeeds without a message: the first hold's application and reason stay in
    // force.
    if (held_) return std::nullopt;
    if (!bus_.isConnected()) {
        return Error{QString::fromLatin1(kDomain), 1,
                     QStringLiteral("no session bus for the display hold: %1").arg(bus_.lastError().message())};
    }
    QDBusMessage call = QDBusMessage::createMethodCall(service_, QString::fromLatin1(kPath),
                                                       QString::fromLatin1(kInterface), QStringLiteral("Inhibit"));
    call << application << reason;
    const QDBusMessage reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
    // A timeout ends here too: Qt turns it into an error message, so silence is reported like a
    // refusal.
    if (reply.type() != QDBusMessage::ReplyMessage) {
        return Error{QString::fromLatin1(kDomain), 2,
                     QStringLiteral("the screen saver refused the display hold: %1 %2")
                         .arg(reply.errorName(), reply.errorMessage())};
    }
    const QList<QVariant> args = reply.arguments();
    // Without the unsigned cookie UnInhibit could not name the hold, so held_ stays false.
    if (args.size() != 1 || args.first().metaType().id() != QMetaType::UInt) {
        return Error{QString::fromLatin1(kDomain), 3,
                     QStringLiteral("the screen saver answered the display hold without a cookie")};
    }
    cookie_ = args.first().toUInt();
    held_ = true;
    return std::nullopt;
}

void ScreenSaverInhibitor::release() {
    if (!held_) return;
    // Cleared before the call, so a failed UnInhibit is not tried again by the destructor.
    held_ = false;
    QDBusMessage call = QDBusMessage::createMethodCall(service_, QString::fromLatin1(kPath),
                                                       QString::fromLatin1(kInterface), QStringLiteral("UnInhibit"));
    call << cookie_;
    // The screen saver also drops a hold when its holder leaves the bus, so a lost answer is
    // only logged.
    const QDBusMessage reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        QVLogWarn("display hold {} not given back: {} {}", cookie_, reply.errorName(), reply.errorMessage());
    }
    cookie_ = 0;
}
