/*
 * Reads the processor's name out of a cpuinfo text, and holds off idle sleep through
 * systemd-logind on the system bus. The hold is a file descriptor: it lasts while fd_ is open, and
 * the destructor ends it by closing that.
 */
#include "platform/SystemInfo.h"

#include "platform/Log.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QFile>
#include <unistd.h>

namespace SystemInfo {

QString cpuBrandText(const QString& cpuinfoPath) {
    QFile f(cpuinfoPath);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return QString();
    QString implementer;
    while (!f.atEnd()) {
        const QString line = QString::fromUtf8(f.readLine());
        const QString key = line.section(':', 0, 0).trimmed();
        // Everything after the first colon, so a value with colons of its own stays whole.
        const QString value = line.section(':', 1).trimmed();
        if (key == "model name" && !value.isEmpty()) return value;
        if (key == "CPU implementer" && implementer.isEmpty()) implementer = value;
    }
    // Reached only when no line had a usable model name, as on many ARM kernels.
    if (implementer.compare("0x61", Qt::CaseInsensitive) == 0) return "Apple";
    return QString();
}

}  // namespace SystemInfo

IdleSleepInhibitor::~IdleSleepInhibitor() {
    if (fd_ >= 0) ::close(fd_);
}

bool IdleSleepInhibitor::begin(const QString& who, const QString& reason) {
    if (fd_ >= 0) return true;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                       "org.freedesktop.login1.Manager", "Inhibit");
    call << QString("idle") << who << reason << QString("block");
    QDBusReply<QDBusUnixFileDescriptor> reply = bus.call(call, QDBus::Block, 2000);
    if (!reply.isValid()) {
        QVLogWarn("idle inhibit refused: {}", reply.error().message());
        return false;
    }
    // The reply closes its own descriptor when it is destroyed, which would end the hold, so a
    // duplicate is kept.
    fd_ = ::dup(reply.value().fileDescriptor());
    return fd_ >= 0;
}
