/*
 * Builds interface lists for a test and passes change notices to whoever subscribed. The sources
 * and the FakeNetworkInfo share one listener list through a shared pointer, so a source can still
 * be started after the object that made it has gone.
 */
#include "platform/fake/FakeNetworkInfo.h"

namespace {

class FakeChangeSource final : public NetworkChangeSource {
public:
    FakeChangeSource(std::shared_ptr<std::vector<std::function<void()>>> listeners, bool available)
        : listeners_(std::move(listeners)), available_(available) {}
    OptionalError start(std::function<void()> onChange) override {
        if (!available_) return Error{"Quorvi", -1, "no network change notifications"};
        listeners_->push_back(std::move(onChange));
        return std::nullopt;
    }

private:
    std::shared_ptr<std::vector<std::function<void()>>> listeners_;
    bool available_;
};

}  // namespace

FakeNetworkInfo::~FakeNetworkInfo() {
    if (installed_) NetworkInfo::setCurrent(nullptr);
}

void FakeNetworkInfo::install() {
    NetworkInfo::setCurrent(this);
    installed_ = true;
}

void FakeNetworkInfo::addLink(const QString& ifname) {
    // Any entry with this name counts as the link, so the link entry is added once per interface.
    for (const auto& e : entries)
        if (e.name == ifname) return;
    InterfaceEntry link;
    link.name = ifname;
    link.up = true;
    link.broadcast = true;
    entries << link;
}

void FakeNetworkInfo::addAddress(const QString& ifname, AddressFamily family, const QString& address,
                                 const QString& netmask) {
    // The first address on an interface therefore makes two entries, the link without an address
    // and then the address; a second address adds one more.
    addLink(ifname);
    InterfaceEntry e;
    e.name = ifname;
    e.up = true;
    e.broadcast = true;
    e.family = family;
    e.address = address;
    e.netmask = netmask;
    entries << e;
}

void FakeNetworkInfo::addIPv4(const QString& ifname, const QString& address, const QString& netmask) {
    addAddress(ifname, AddressFamily::IPv4, address, netmask);
}

void FakeNetworkInfo::addIPv6(const QString& ifname, const QString& address) {
    addAddress(ifname, AddressFamily::IPv6, address, "ffff:ffff:ffff:ffff::");
}

void FakeNetworkInfo::notifyChange() {
    // Iterates over a copy because a callback may start another source, which appends to the
    // shared list and could invalidate the iterators. A listener added that way hears only the
    // next change.
    const auto copy = *listeners_;
    for (const auto& fn : copy) fn();
}

std::unique_ptr<NetworkChangeSource> FakeNetworkInfo::createChangeSource() {
    // Availability is fixed here: changing the flag later affects only sources created afterwards.
    return std::make_unique<FakeChangeSource>(listeners_, changeNotificationsAvailable);
}
