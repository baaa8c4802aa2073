/*
 * Runs dbus-daemon as a child process and takes the bus address from the first line it prints.
 * Both constructors end in start(), one with plain arguments and one with a configuration file
 * written first; a failure on the way leaves address_ empty.
 */
#include "PrivateBus.h"

#include "TestSupport.h"

#include <QFile>

PrivateBus::PrivateBus() { start({"--session", "--address=unix:dir=" + dir_.path()}); }

PrivateBus::PrivateBus(const QStringList& serviceDirs, bool anyUser) {
    // Reaching a socket needs search permission on its folder: the temporary folder's 0700 becomes
    // 0711, which still keeps others from listing it.
    if (anyUser) QFile::setPermissions(dir_.path(), QFile::permissions(dir_.path()) | QFile::ExeGroup | QFile::ExeOther);
    QString config = QStringLiteral(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:dir=%1</listen><auth>EXTERNAL</auth>\n")
                         .arg(dir_.path().toHtmlEscaped());
    for (const QString& d : serviceDirs) config += QStringLiteral("<servicedir>%1</servicedir>\n").arg(d.toHtmlEscaped());
    config += QStringLiteral(
        "<policy context=\"default\">%1<allow send_destination=\"*\" eavesdrop=\"true\"/>"
        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                  .arg(anyUser ? QStringLiteral("<allow user=\"*\"/>") : QString());
    QFile file(dir_.filePath(QStringLiteral("bus.conf")));
    if (!file.open(QIODevice::WriteOnly) || file.write(config.toUtf8()) < 0) return;
    // Closing flushes the buffered text, so the daemon finds the whole configuration when it opens
    // the file.
    file.close();
    start({"--config-file=" + file.fileName()});
}

void PrivateBus::start(const QStringList& arguments) {
    // Without forking, the daemon stays the process that daemon_ can terminate.
    daemon_.start("dbus-daemon", QStringList{"--nofork", "--print-address=1"} + arguments);
    if (!daemon_.waitForStarted(5000)) return;
    if (!waitUntil([this] { return daemon_.canReadLine(); }, 5000)) return;
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
}

PrivateBus::~PrivateBus() {
    daemon_.terminate();
    if (!daemon_.waitForFinished(3000)) daemon_.kill();
}
