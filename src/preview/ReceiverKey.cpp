/*
 * Gets the receiver's key as PEM text from rsakey_load_or_create and returns it as a byte array;
 * an empty array means failure.
 */
#include "preview/ReceiverKey.h"

#include "airplay.h"
#include "platform/Log.h"
#include "platform/Paths.h"

#include <QFile>
#include <cstdlib>
#include <openssl/crypto.h>

namespace ReceiverKey {

QString path() { return Paths::dataDir() + QStringLiteral("/receiver-key.pem"); }

QByteArray loadOrCreate() {
    if (!Paths::ensureDir(Paths::dataDir())) {
        QVLogError("receiver key: cannot create {}", Paths::dataDir().toStdString());
        return {};
    }
    const QByteArray file = QFile::encodeName(path());
    char* pem = rsakey_load_or_create(file.constData());
    if (!pem) {
        // Only the path is logged, never the key.
        QVLogError("receiver key: cannot read or create {}", path().toStdString());
        return {};
    }
    QByteArray out(pem);
    // Wiped after the copy and before free, so the released memory no longer holds the key. The
    // copy ends at the terminating zero, so its size covers the whole text.
    OPENSSL_cleanse(pem, out.size());
    std::free(pem);
    return out;
}

}  // namespace ReceiverKey
