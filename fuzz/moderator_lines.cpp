// The moderator channel's reading path: line framing of arbitrary reads, then the message
// dispatch into the current receiver's record.
#include "FuzzSupport.h"
#include "core/ConnectManage.h"
#include "core/DataManage.h"
#include "core/ModeratorLineFramer.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ConnectManage* channel = new ConnectManage;
    DataManage::sharedDataManage().curConnectDevice = std::make_shared<Device>();

    // The first byte picks the read size, so messages get split at every position.
    const size_t chunk = size ? size_t(data[0] % 64) + 1 : 1;
    ModeratorLineFramer framer(4096);
    for (size_t off = size ? 1 : 0; off < size; off += chunk) {
        const size_t n = off + chunk <= size ? chunk : size - off;
        QList<QByteArray> messages;
        if (!framer.append(QByteArray(reinterpret_cast<const char*>(data + off), qsizetype(n)), messages)) framer.reset();
        for (const QByteArray& m : messages) channel->analysisData(m);
    }
    DataManage::sharedDataManage().curConnectDevice.reset();
    return 0;
}
