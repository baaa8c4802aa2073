/*
 * Computes hex digests of text through OpenSSL: each public function picks an algorithm and hands
 * it to one of two helpers, whose raw output bytes go through stringFromBytes. If OpenSSL fails,
 * the helpers return a null QString.
 */
#include "support/Digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace Hash {
namespace {

// The bytes a plain digest covers: the UTF-8 text as a C string sees it.
QByteArray cStringBytes(const QString& text) {
    QByteArray utf8 = text.toUtf8();
    const qsizetype zero = utf8.indexOf('\0');
    // A QString can hold U+0000, so "ab\0cd" is cut to "ab" and hashes the same as "ab".
    if (zero >= 0) utf8.truncate(zero);
    return utf8;
}

QString digest(const EVP_MD* md, const QByteArray& data) {
    // Sized for the largest digest; len receives the real count, such as 20 for SHA-1, which
    // becomes 40 digits.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.constData(), size_t(data.size()), out, &len, md, nullptr) != 1) return QString();
    return stringFromBytes(out, qint32(len));
}

QString hmac(const EVP_MD* md, const QString& text, const QString& key) {
    const QByteArray k = key.toUtf8();
    const QByteArray d = text.toUtf8();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Explicit sizes keep zero bytes in the key and text significant, unlike cStringBytes.
    if (!HMAC(md, k.constData(), int(k.size()), reinterpret_cast<const unsigned char*>(d.constData()), size_t(d.size()),
              out, &len))
        return QString();
    return stringFromBytes(out, qint32(len));
}

}  // namespace

QString md5String(const QString& text) { return digest(EVP_md5(), cStringBytes(text)); }
QString sha1String(const QString& text) { return digest(EVP_sha1(), cStringBytes(text)); }
QString sha256String(const QString& text) { return digest(EVP_sha256(), cStringBytes(text)); }
QString sha512String(const QString& text) { return digest(EVP_sha512(), cStringBytes(text)); }

QString hmacSHA1StringWithKey(const QString& text, const QString& key) { return hmac(EVP_sha1(), text, key); }
QString hmacSHA256StringWithKey(const QString& text, const QString& key) { return hmac(EVP_sha256(), text, key); }
QString hmacSHA512StringWithKey(const QString& text, const QString& key) { return hmac(EVP_sha512(), text, key); }

QString stringFromBytes(const unsigned char* bytes, qint32 length) {
    // Empty but not null, so isNull() still tells this from a failed digest.
    if (!bytes || length <= 0) return QString("");
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes), length).toHex());
}

}  // namespace Hash
