// The newer camera control channel's reply path: the completeness check that decides when a
// reply has fully arrived, then the parse of the header block and the JSON body. The input is
// copied into a buffer of exactly its size, so any read past it is caught.
#include "byom/ByomThread.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The client never holds more than its 2048-byte receive buffer.
    const size_t n = size < 2048 ? size : 2048;
    std::vector<char> bytes(n);
    if (n) std::memcpy(bytes.data(), data, n);
    ByomThread::isReplyComplete(bytes.data(), n);
    int rxAllow = -1;
    int txAvailable = 0;
    ByomThread::parseReply(bytes.data(), n, rxAllow, txAvailable);
    return 0;
}
