// The mirroring session's whole reply path: arbitrary reads handed to socketDidReadData of a
// session that has sent its video SETUP, so the framing, the matching of replies to requests and
// every reply handler (video SETUP, audio SETUP property list, SET_PARAMETER) run on peer bytes.
#include "FuzzSupport.h"
#include "cast/RTSP2.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::clock();
    auto device = std::make_shared<Device>();
    device->mHostIp = QStringLiteral("127.0.0.1");
    // Port 0 refuses every connect at once: no byte leaves, and the session's replies come only
    // from the input.
    RTSP2Options options;
    options.port = 0;
    options.videoPort = 0;
    options.remoteController.port = 0;
    {
        auto session = std::make_shared<RTSP2>(device, std::shared_ptr<SckVideoStreamSource>(), nullptr, options);
        session->startMrror();
        AsyncSocket* sock = session->rtspSocket.get();
        session->socketDidConnectToHost(sock, device->mHostIp, 0);
        // The first byte picks the read size; a read whose first byte has the high bit set is
        // preceded by a screen change, one more request awaiting its reply.
        const size_t chunk = size ? size_t(data[0] % 64) + 1 : 1;
        for (size_t off = size ? 1 : 0; off < size && session->rtspSocket.get() == sock; off += chunk) {
            if (data[off] & 0x80) session->sendScreenChange();
            const size_t n = std::min(chunk, size - off);
            session->socketDidReadData(sock, QByteArray(reinterpret_cast<const char*>(data + off), qsizetype(n)), 0);
        }
        session->stopMirror();
    }
    fuzzsupport::clock().advance(RTSP2::kDropSocketDelayMs);
    fuzzsupport::drainPostedEvents();
    return 0;
}
