// A file download reading an arbitrary reply: a loopback peer answers every request with the
// input after its first byte, which picks how much of a partial copy lies there already (so the
// range request and its answers, 206, 416 or a plain 200, are explored too). Every download must
// end, and a completed one holds exactly the bytes it counted.
#include "FuzzSupport.h"
#include "LoopbackReplyServer.h"
#include "session/QVSessionDownloader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

namespace {

QTemporaryDir& folder() {
    static QTemporaryDir dir;
    return dir;
}

const bool kSetUp = [] {
    // The length cache lives in the user's cache folder: a private one.
    qputenv("XDG_CACHE_HOME", QFile::encodeName(folder().path() + QStringLiteral("/cache")));
    QDir().mkpath(folder().path() + QStringLiteral("/cache"));
    // Small, so announced lengths are refused for space as well as taken.
    QVSessionDownloader::setFreeSpaceProbeForTesting([](const QString&) { return qint64(64 * 1024); });
    return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)fuzzsupport::kLogsOff;
    (void)kSetUp;
    fuzzsupport::clock();
    static fuzzsupport::LoopbackReplyServer server;
    if (size < 1) return 0;
    server.setReply(QByteArray(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1)));
    const QString url = server.url("/share/file.bin");
    const QString target = folder().path() + QStringLiteral("/file.bin");
    QFile::remove(target);
    QFile::remove(QVSessionDownloader::lengthCachePath(url));
    bool done = false;
    OptionalError outcome;
    {
        auto download = QVSessionDownloader::downloadWithURLString(url, target, nullptr, nullptr,
                                                                   [&](const OptionalError& error) {
                                                                       outcome = error;
                                                                       done = true;
                                                                   });
        download->setReplaceExisting(true);
        QFile partial(download->partialPath());
        if (partial.open(QIODevice::WriteOnly | QIODevice::Truncate)) partial.write(QByteArray(data[0] % 32, 'p'));
        partial.close();
        if (data[0] % 32 == 0) QFile::remove(download->partialPath());

        fuzzsupport::Watchdog watchdog("a download");
        download->start();
        while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (!outcome && QFileInfo(target).size() != qint64(download->downloadedLength())) std::abort();
        QFile::remove(download->partialPath());
    }
    fuzzsupport::drainPostedEvents();
    return 0;
}
