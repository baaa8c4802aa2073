#pragma once

#include "core/Device.h"

#include <QList>
#include <QMap>
#include <QString>
#include <memory>

// Sockets by receiver, keyed by the receiver's IP: a later socket for the same IP replaces the
// earlier one. Main thread.
template <class Sock>
class DeviceSockList {
public:
    void add(const std::shared_ptr<Sock>& sock, const DevicePtr& device) {
        if (sock && device) byHost_.insert(device->mHostIp, Entry{sock, device});
    }
    void remove(const DevicePtr& device) {
        if (device) byHost_.remove(device->mHostIp);
    }
    void clear() { byHost_.clear(); }
    std::shared_ptr<Sock> find(const DevicePtr& device) const {
        return device ? byHost_.value(device->mHostIp).sock : nullptr;
    }
    QList<std::shared_ptr<Sock>> socks() const {
        QList<std::shared_ptr<Sock>> out;
        for (const Entry& e : byHost_) out << e.sock;
        return out;
    }
    QList<DevicePtr> devices() const {
        QList<DevicePtr> out;
        for (const Entry& e : byHost_) out << e.device;
        return out;
    }

private:
    struct Entry {
        std::shared_ptr<Sock> sock;
        DevicePtr device;
    };
    QMap<QString, Entry> byHost_;
};
