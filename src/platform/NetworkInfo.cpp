/*
 * Sorts LAN interfaces by role and turns notices of possible network changes into callbacks for a
 * real change of name. The watcher's path runs from the change source through a zero-delay timer
 * to a comparison with the last name seen. A notice that leaves the name as it was therefore goes
 * no further.
 */
#include "platform/NetworkInfo.h"

#include "platform/Clock.h"
#include "platform/Installed.h"
#include "platform/Log.h"
#include "platform/linux/LinuxNetworkInfo.h"

NetworkInfo& NetworkInfo::current() { return Installed<NetworkInfo>::orSystem<LinuxNetworkInfo>(); }

void NetworkInfo::setCurrent(NetworkInfo* info) { Installed<NetworkInfo>::set(info); }

// With candidates eth0 and wlan0 and a default route on wlan0, lan becomes wlan0, eth0. A
// default-route name that is no candidate, such as a tunnel, is dropped.
InterfaceRoles rankInterfaces(const QList<InterfaceEntry>& entries, const QString& hotspot,
                              const QStringList& defaultRouteInterfaces, const QStringList& physicalInterfaces) {
    QStringList candidates;
    for (const auto& e : entries) {
        if (e.family != AddressFamily::IPv4 || e.address.isEmpty() || !e.up || e.loopback || !e.broadcast) continue;
        if (e.name == hotspot || candidates.contains(e.name)) continue;
        candidates << e.name;
    }
    InterfaceRoles roles;
    roles.hotspot = hotspot;
    for (const QString& name : defaultRouteInterfaces)
        if (candidates.contains(name) && !roles.lan.contains(name)) roles.lan << name;
    for (const QString& name : candidates)
        if (physicalInterfaces.contains(name) && !roles.lan.contains(name)) roles.lan << name;
    for (const QString& name : candidates)
        if (!roles.lan.contains(name)) roles.lan << name;
    return roles;
}

NetworkNameWatcher::NetworkNameWatcher() = default;
NetworkNameWatcher::~NetworkNameWatcher() = default;

OptionalError NetworkNameWatcher::start(std::function<void()> onNameChange) {
    info_ = &NetworkInfo::current();
    onNameChange_ = std::move(onNameChange);
    context_ = std::make_unique<QObject>();
    // Read before the source starts, so that the first notice is compared with a real name and not
    // with an empty string.
    lastName_ = info_->networkName();
    source_ = info_->createChangeSource();
    if (auto err = source_->start([this] { changed(); })) {
        source_.reset();
        return err;
    }
    return std::nullopt;
}

void NetworkNameWatcher::changed() {
    if (checkPending_) return;
    checkPending_ = true;
    Clock::current().singleShot(0, context_.get(), [this] {
        // Cleared before the check, so a notice arriving while onNameChange_ runs schedules
        // another look.
        checkPending_ = false;
        check();
    });
}

void NetworkNameWatcher::check() {
    const QString name = info_->networkName();
    if (name == lastName_) return;
    QVLogInfo("network name changed: \"{}\" -> \"{}\"", lastName_, name);
    lastName_ = name;
    if (onNameChange_) onNameChange_();
}
