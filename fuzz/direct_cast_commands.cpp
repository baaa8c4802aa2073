// The direct-cast channel's command reader over arbitrary reads.
#include "FuzzSupport.h"
#include "core/DirectCastMessages.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte picks the read size, so objects get split at every position.
    const size_t chunk = size ? size_t(data[0] % 32) + 1 : 1;
    DirectCastCommandReader reader(4096);
    for (size_t off = size ? 1 : 0; off < size; off += chunk) {
        const size_t n = off + chunk <= size ? chunk : size - off;
        reader.append(QByteArray(reinterpret_cast<const char*>(data + off), qsizetype(n)));
    }
    return 0;
}
