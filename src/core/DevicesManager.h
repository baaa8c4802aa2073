#pragma once

#include "core/Device.h"

#include <QByteArray>
#include <QString>
#include <QList>
#include <functional>
#include <memory>

// The search component the history page drives. It owns no socket: its reports come from the
// source it is given (the list page lends it the application's discovery), each receiver of every
// result tick reported on its own; a datagram handed to it is parsed as a discovery reply. Without
// a source it never reports anything.
class DevicesManager {
public:
    using DeviceBlock = std::function<void(const DevicePtr& device)>;
    using DeviceListSink = std::function<void(const QList<DevicePtr>& devices)>;
    struct Source {
        std::function<void(DeviceListSink)> start;  // begin delivering result ticks to the sink
        std::function<void()> stop;
    };

    static DevicesManager& defaultManager();

    explicit DevicesManager(Source source = {});
    ~DevicesManager();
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
    Source source_;
    DeviceBlock mblock_;
    // Cleared when this object goes, so a sink still held by the source reports nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
