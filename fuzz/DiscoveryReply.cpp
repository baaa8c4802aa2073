// Discovery replies from any sender on the LAN.
#include "FuzzSupport.h"
#include "core/QVAnalysisData.h"

#include <cstdint>

// Parses the same bytes as a single reply with the flag set and cleared, then as a two-entry list
// whose second reply is cut to half its length.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    QVAnalysisData::deviceFromReply("192.168.1.20", bytes, true);
    QVAnalysisData::deviceFromReply("192.168.1.21", bytes, false);
    QVAnalysisData::deviceListInfo({{"192.168.1.22", bytes}, {"192.168.1.23", bytes.left(bytes.size() / 2)}});
    return 0;
}
