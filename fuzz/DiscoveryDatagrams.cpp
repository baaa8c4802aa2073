// Discovery datagrams from anyone on the LAN: the socket handler with a search running, then the
// result tick that turns what arrived into the receiver list.
#include "FuzzSupport.h"
#include "core/DataManage.h"
#include "core/QVDeviceCommand.h"

#include <QHostAddress>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FakeClock& clock = fuzzsupport::clock();
    // Port 0: the search binds no fixed port and its probes cannot be sent anywhere.
    static QVDeviceCommand* command = [] {
        DataManage::sharedDataManage().boardcastIp = QStringLiteral("127.0.0.1");
        return new QVDeviceCommand(0, HostNetworkFacts{});
    }();
    command->getDeviceList([](const QList<DevicePtr>&, qint64) {});
    // Datagrams: a length byte, a sender byte (the last part of its address), then the payload.
    size_t off = 0;
    while (off + 2 <= size) {
        const size_t length = data[off];
        const QHostAddress from(QStringLiteral("192.168.7.") + QString::number(data[off + 1]));
        off += 2;
        const size_t n = std::min(length, size - off);
        command->udpSocketDidReceiveData(command->udpSocket(),
                                         QByteArray(reinterpret_cast<const char*>(data + off), qsizetype(n)), from,
                                         kDiscoveryPort);
        off += n;
    }
    // The result tick turns the table into the list.
    clock.advance(600);
    fuzzsupport::drainPostedEvents();
    return 0;
}
