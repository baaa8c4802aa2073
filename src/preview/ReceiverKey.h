#pragma once

#include <QByteArray>
#include <QString>

// The built-in stream receiver's RSA private key. There is no key in the program: one is
// generated at first start and kept, readable by the user only, in the private data folder.
namespace ReceiverKey {
// $XDG_DATA_HOME/<bundle name>/receiver-key.pem
QString path();
// The key's PEM text, made on first use; empty when it can be neither read nor made.
QByteArray loadOrCreate();
}  // namespace ReceiverKey
