// The receiver's HTTP interface client reading an arbitrary reply: a loopback peer answers every
// request with the input after its first byte, which picks the request (a JSON answer, the log
// or the screenshot). Every request must end, and a download never hands on more than its limit.
#include "FuzzSupport.h"
#include "LoopbackReplyServer.h"
#include "core/ReceiverHttpInterface.h"

#include <QNetworkAccessManager>

#include <cstdint>
#include <cstdlib>

namespace {

// Spins the loop until done; a failed download waits for its retry on the fake clock, which is
// moved on so the second retry falls outside the retry window.
void waitFor(const bool& done, const KTHttpManage& manager) {
    fuzzsupport::Watchdog watchdog("a receiver request");
    while (!done) {
        if (manager.isWaitingToRetry()) fuzzsupport::clock().advance(9600);
        else QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)fuzzsupport::kLogsOff;
    fuzzsupport::clock();
    static fuzzsupport::LoopbackReplyServer server;
    if (size < 1) return 0;
    server.setReply(QByteArray(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1)));
    auto manager = KTHttpManage::create();
    bool done = false;
    switch (data[0] % 3) {
    case 0:
        manager->asnyGetSession(server.url("/get_wifi_list"), [&done](const OptionalError&, const QVariant&) { done = true; });
        break;
    case 1:
        manager->downloadLogFileWithURL(server.url("/remote/logcat?operation=11"), [&done](const OptionalError& error, const QByteArray& bytes) {
            if (error || bytes.size() > kReceiverHttpMaxDownloadBytes) std::abort();
            done = true;
        });
        break;
    default:
        manager->downloadFileWithURL(server.url("/remote/screencapture"), [&done](const OptionalError& error, const QImage&) {
            if (error) std::abort();
            done = true;
        });
        break;
    }
    waitFor(done, *manager);
    manager.reset();
    // No connection is kept from one input to the next.
    KTHttpManage::networkManager().clearConnectionCache();
    fuzzsupport::drainPostedEvents();
    return 0;
}
