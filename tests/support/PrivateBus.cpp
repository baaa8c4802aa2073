#include "PrivateBus.h"

#include "TestSupport.h"

PrivateBus::PrivateBus() {
    daemon_.start("dbus-daemon", {"--session", "--nofork", "--print-address=1", "--address=unix:dir=" + dir_.path()});
    if (!daemon_.waitForStarted(5000)) return;
    if (!waitUntil([this] { return daemon_.canReadLine(); }, 5000)) return;
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
}

PrivateBus::~PrivateBus() {
    daemon_.terminate();
    if (!daemon_.waitForFinished(3000)) daemon_.kill();
}
