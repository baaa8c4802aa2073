// Mirroring-session replies: the framer walked over the stream, each reply's body taken, read as
// an audio SETUP property list and as an encoder change.
#include "FuzzSupport.h"
#include "cast/RTSP2.h"
#include "cast/SetupStreamsPlist.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QByteArray rest(reinterpret_cast<const char*>(data), qsizetype(size));
    for (;;) {
        const qint64 n = RTSP2::completeReplyLength(rest);
        if (n <= 0) break;
        const QByteArray reply = rest.left(n);
        rest.remove(0, n);
        (void)SetupStreamsPlist::audioDataPort(RTSP2::ProcessResponseDataToString(reply));
        RTSP2::checkChangeEncoderAttribute(reply);
    }
    (void)SetupStreamsPlist::parse(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    return 0;
}
