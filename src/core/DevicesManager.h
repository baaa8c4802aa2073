#pragma once

#include "core/Device.h"

#include <QByteArray>
#include <QString>
#include <functional>

// The older search component the history page drives. It owns no socket and its send step does
// nothing, so on its own it never reports a receiver; a datagram handed to it is parsed as a
// discovery reply.
class DevicesManager {
public:
    using DeviceBlock = std::function<void(const DevicePtr& device)>;

    static DevicesManager& defaultManager();

    DevicesManager() = default;
    DevicesManager(const DevicesManager&) = delete;
    DevicesManager& operator=(const DevicesManager&) = delete;

    void StartSearch(DeviceBlock block);
    void StopSearch();
    void PauseSearch();
    void ResumeSearch();
    void sendSearchCMD();
    // The same 50-byte probe as discovery's.
    QByteArray buildSearchDevicesMessage() const;

    // Receive callback of a run-loop socket, if one were attached: a reply with tag 100 from a
    // valid IPv4 sender, while not paused, reaches the block. Always declines further handling.
    bool onUdpSocketDidReceiveData(const QByteArray& data, qint64 tag, const QString& host);

    bool req_stop = false;
    bool req_pause = false;

private:
    DeviceBlock mblock_;
};
