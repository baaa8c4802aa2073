#pragma once

#include <QByteArray>
#include <QString>

// Lower-case hexadecimal digests of strings (two digits per byte).
namespace Hash {

// Digests of the text's UTF-8 bytes up to the first zero byte.
QString md5String(const QString& text);
QString sha1String(const QString& text);
QString sha256String(const QString& text);
QString sha512String(const QString& text);

// HMAC (RFC 2104) of all of the text's UTF-8 bytes keyed with all of the key's UTF-8 bytes.
QString hmacSHA1StringWithKey(const QString& text, const QString& key);
QString hmacSHA256StringWithKey(const QString& text, const QString& key);
QString hmacSHA512StringWithKey(const QString& text, const QString& key);

// The bytes as "%02x" pairs; a length of 0 or less gives the empty text.
QString stringFromBytes(const unsigned char* bytes, qint32 length);

}  // namespace Hash
