// Control-channel replies: the stream framer fed in arbitrary pieces, and ServerInfo applied to a record.
#include "FuzzSupport.h"
#include "core/QVDeviceCommand.h"
#include "core/QVGlobalSocket.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    QVControlReplyFramer framer;
    // The first byte chooses where the stream is cut, so splits are explored too.
    const qsizetype step = size ? qsizetype(data[0] % 17) + 1 : 1;
    for (qsizetype i = 0; i < bytes.size(); i += step) {
        for (const QByteArray& reply : framer.append(bytes.mid(i, step))) {
            Device d;
            QVDeviceCommand::applyServerInfo(d, reply, "192.168.1.10");
        }
    }
    framer.flushText();
    Device d;
    QVDeviceCommand::applyServerInfo(d, bytes, "10.0.0.2");
    return 0;
}
