/*
 * Checks the digest helpers against fixed hex values: plain digests of short strings, keyed HMACs,
 * and the byte-to-hex conversion. Expected values are lowercase hex.
 */
#include "support/Digest.h"

#include <gtest/gtest.h>

namespace {

struct DigestCase {
    const char* name;
    QString (*fn)(const QString&);
    QString input;
    const char* hex;
};

TEST(Digest, KnownVectors) {
    const DigestCase cases[] = {
        {"md5 empty", Hash::md5String, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"md5 abc", Hash::md5String, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"sha1 abc", Hash::sha1String, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha256 abc", Hash::sha256String, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha512 abc", Hash::sha512String, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
         "454d4423643ce80e2a9ac94fa54ca49f"},
        // UTF-8 bytes, not Latin-1: "é" is c3 a9.
        {"md5 utf8", Hash::md5String, QString::fromUtf8("\xc3\xa9"), "66ddcd97cfdeabb2f6fb8a999b4bc76f"},
    };
    // The row's name is printed on failure, since the digests alone do not tell which row broke.
    for (const auto& c : cases) EXPECT_EQ(c.fn(c.input), QString(c.hex)) << c.name;
}

TEST(Digest, PlainDigestsStopAtTheFirstZeroByte) {
    // Seven characters with the zero at index 3, so a plain digest sees just "abc".
    const QString withZero = QString("abc") + QChar(0) + QString("def");
    EXPECT_EQ(Hash::md5String(withZero), Hash::md5String("abc"));
    EXPECT_EQ(Hash::sha256String(withZero), Hash::sha256String("abc"));
    // HMAC covers every byte.
    EXPECT_NE(Hash::hmacSHA256StringWithKey(withZero, "k"), Hash::hmacSHA256StringWithKey("abc", "k"));
}

TEST(Digest, HmacRfc4231Case2) {
    const QString data = "what do ya want for nothing?";
    // The SHA-1 value is the one RFC 2202 gives for this same key and text.
    EXPECT_EQ(Hash::hmacSHA1StringWithKey(data, "Jefe"), QString("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"));
    EXPECT_EQ(Hash::hmacSHA256StringWithKey(data, "Jefe"),
              QString("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
    EXPECT_EQ(Hash::hmacSHA512StringWithKey(data, "Jefe"),
              QString("164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
                      "caeab1a34d4a6b4b636e070a38bce737"));
}

TEST(Digest, StringFromBytes) {
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    // Each byte gives two digits with its leading zero kept: 0x0f becomes "0f", not "f".
    EXPECT_EQ(Hash::stringFromBytes(bytes, 4), QString("000fa0ff"));
    EXPECT_EQ(Hash::stringFromBytes(bytes, 0), QString(""));
    // A negative length is treated like zero and must not read the array.
    EXPECT_EQ(Hash::stringFromBytes(bytes, -3), QString(""));
}

}  // namespace
