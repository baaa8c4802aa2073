// The older camera control channel's availability reply, read within the bytes received; the
// input is copied into a buffer of exactly its size, so any read past it is caught.
#include "byom/ByomMonitor.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t n = size < 1024 ? size : 1024;
    std::vector<char> bytes(n);
    if (n) std::memcpy(bytes.data(), data, n);
    ByomMonitor::readAvailability(bytes.data(), n);
    return 0;
}
