// The receiver's cryptography, checked against the openssl tool and published vectors.
#include "TestKey.h"
#include "airplay.h"
#include "internal/crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

using airplaytest::run;
using airplaytest::testKeyPath;
using airplaytest::testKeyPem;
using airplaytest::writeTemp;

namespace {
const char kStdAlphabetForTest[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string b64(const std::string& bytes, int padding) {
    base64_t* ctx = base64_init(nullptr, padding, 0);
    std::string out(size_t(base64_encoded_length(ctx, int(bytes.size()))), '\0');
    const int n = base64_encode(ctx, out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    out.resize(size_t(n));
    base64_destroy(ctx);
    return out;
}

TEST(Base64, EncodedLength) {
    base64_t* nopad = base64_init(nullptr, 0, 0);
    base64_t* pad = base64_init(nullptr, 1, 0);
    EXPECT_EQ(base64_encoded_length(nopad, 256), 343);
    EXPECT_EQ(base64_encoded_length(pad, 256), 345);
    EXPECT_EQ(base64_encoded_length(nopad, 3), 5);
    EXPECT_EQ(base64_encoded_length(nopad, 4), 7);
    EXPECT_EQ(base64_encoded_length(nopad, 5), 8);
    EXPECT_EQ(base64_encoded_length(nullptr, 1), 5);
    base64_destroy(nopad);
    base64_destroy(pad);
}

TEST(Base64, EncodesLikeTheStandard) {
    EXPECT_EQ(b64("foobar", 1), "Zm9vYmFy");
    EXPECT_EQ(b64("fooba", 1), "Zm9vYmE=");
    EXPECT_EQ(b64("foob", 1), "Zm9vYg==");
    EXPECT_EQ(b64("foob", 0), "Zm9vYg");
    EXPECT_EQ(b64(std::string("\xff\xfe\x00", 3), 1), "//4A");
}

TEST(Base64, DecodeResultsAndErrors) {
    struct Case {
        int padding;
        int skip;
        std::string in;
        int result;  // length or error code
        std::string bytes;
    };
    const Case cases[] = {
        {1, 0, "Zm9vYmFy", 6, "foobar"},
        {1, 0, "Zm9vYg==", 4, "foob"},
        {0, 0, "Zm9vYg", 4, "foob"},       // two over: completed with "=="
        {0, 0, "Zm9vYmE", 5, "fooba"},     // three over: completed with "="
        {0, 0, "Zm9vY", -2, ""},           // one over
        {1, 0, "Zm9vYg", -3, ""},          // not a multiple of 4 with padding on
        {1, 0, "Zm9v*mFy", -5, ""},        // outside the alphabet
        {1, 0, "Zm9v=mFy", -6, ""},        // "=" first in a quartet
        {1, 0, "Zm9vY=Fy", -6, ""},        // "=" second in a quartet
        {1, 0, "Zg==Zm9v", -7, ""},        // padding before the end
        {1, 0, "Zm9vYm=y", -7, ""},        // "=" followed by data
        {1, 0, "Zm9v\nYmFy", -3, ""},      // white space kept
        {1, 1, "Zm9v\n Ym\tFy", 6, "foobar"},
        {1, 0, "", 0, ""},
    };
    for (const Case& c : cases) {
        base64_t* ctx = base64_init(nullptr, c.padding, c.skip);
        unsigned char* out = nullptr;
        const int n = base64_decode(ctx, &out, c.in.data(), int(c.in.size()));
        EXPECT_EQ(n, c.result) << c.in;
        if (n >= 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), size_t(n)), c.bytes) << c.in;
            std::free(out);
        }
        base64_destroy(ctx);
    }
}

TEST(Base64, AlphabetMustBeFit) {
    EXPECT_EQ(base64_init("abc", 1, 0), nullptr);
    std::string withPad(kStdAlphabetForTest);
    withPad[10] = '=';
    EXPECT_EQ(base64_init(withPad.c_str(), 1, 0), nullptr);
    std::string urlSafe(kStdAlphabetForTest);
    urlSafe[62] = '-';
    urlSafe[63] = '_';
    base64_t* ctx = base64_init(urlSafe.c_str(), 0, 0);
    ASSERT_NE(ctx, nullptr);
    char out[8];
    const unsigned char in[] = {0xfb, 0xff};
    base64_encode(ctx, out, in, 2);
    EXPECT_STREQ(out, "-_8");
    base64_destroy(ctx);
}

TEST(RsaPem, RefusesMalformedKeys) {
    const std::string pem = testKeyPem();
    ASSERT_FALSE(pem.empty());
    rsakey_t* key = rsakey_init_pem(pem.c_str());
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(rsakey_get_length(key), 256);
    rsakey_destroy(key);

    std::string noBegin = pem;
    noBegin.replace(0, 5, "xxxxx");
    EXPECT_EQ(rsakey_init_pem(noBegin.c_str()), nullptr);
    std::string noEnd = pem.substr(0, pem.find("-----END"));
    EXPECT_EQ(rsakey_init_pem(noEnd.c_str()), nullptr);
    // A DER that is not a long-form SEQUENCE.
    const std::string shortDer = "-----BEGIN RSA PRIVATE KEY-----\n" + b64(std::string("\x30\x03\x02\x01\x00", 5), 1) +
                                 "\n-----END RSA PRIVATE KEY-----\n";
    EXPECT_EQ(rsapem_init(shortDer.c_str()), nullptr);
}

TEST(RsaPem, ReadsIntegersWithTheirLengthForms) {
    // SEQUENCE of: version 0, an integer in the 0x81 form, one in the 0x82 form, then a BOOLEAN.
    std::string der;
    der += std::string("\x02\x01\x00", 3);
    der += "\x02\x81\x03" "abc";
    der += std::string("\x02\x82\x00\x02", 4) + "de";
    der += std::string("\x01\x01\xff", 3);
    der += std::string("\x02\x05", 2) + "xy";  // longer than what is left
    const std::string full = std::string("\x30\x82", 2) + char(der.size() >> 8) + char(der.size() & 0xff) + der;
    const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\n" + b64(full, 0) + "\n-----END RSA PRIVATE KEY-----\n";
    rsapem_t* reader = rsapem_init(pem.c_str());
    ASSERT_NE(reader, nullptr);
    unsigned char* v = nullptr;
    ASSERT_EQ(rsapem_read_vector(reader, &v), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(v), 3), "abc");
    std::free(v);
    ASSERT_EQ(rsapem_read_vector(reader, &v), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(v), 2), "de");
    std::free(v);
    EXPECT_EQ(rsapem_read_vector(reader, &v), -2);
    rsapem_destroy(reader);
}

TEST(RsaKey, SignatureRecoversWithOpenssl) {
    rsakey_t* key = rsakey_init_pem(testKeyPem().c_str());
    ASSERT_NE(key, nullptr);
    const std::string challenge = "0123456789abcdef";  // 16 bytes
    const unsigned char ip[4] = {127, 0, 0, 1};
    const unsigned char hw[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    char dst[512] = {};
    ASSERT_EQ(rsakey_sign(key, dst, sizeof dst, b64(challenge, 1).c_str(), ip, 4, hw, 6), 0);
    EXPECT_EQ(std::strlen(dst), 342u);

    unsigned char* sig = nullptr;
    const int siglen = rsakey_base64_decode(key, &sig, dst);
    ASSERT_EQ(siglen, 256);
    const std::string sigPath = writeTemp(std::string(reinterpret_cast<char*>(sig), 256));
    std::free(sig);
    const std::string recovered =
        run("openssl pkeyutl -verifyrecover -inkey " + testKeyPath() + " -pkeyopt rsa_padding_mode:pkcs1 -in " + sigPath);
    unlink(sigPath.c_str());
    // The 26 bytes of payload, zero-filled to 32.
    const std::string expected = challenge + std::string(reinterpret_cast<const char*>(ip), 4) +
                                 std::string(reinterpret_cast<const char*>(hw), 6) + std::string(6, '\0');
    EXPECT_EQ(recovered, expected);
    rsakey_destroy(key);
}

TEST(RsaKey, SignFailuresLeaveTheBufferAlone) {
    rsakey_t* key = rsakey_init_pem(testKeyPem().c_str());
    ASSERT_NE(key, nullptr);
    const unsigned char ip[4] = {10, 0, 0, 1};
    char dst[512];
    std::memset(dst, 'Z', sizeof dst);
    EXPECT_EQ(rsakey_sign(key, dst, 342, b64("abc", 1).c_str(), ip, 4, ip, 4), -1);
    EXPECT_EQ(rsakey_sign(key, dst, sizeof dst, "!!!!", ip, 4, ip, 4), -2);
    EXPECT_EQ(rsakey_sign(key, dst, sizeof dst, b64(std::string(240, 'x'), 1).c_str(), ip, 4, ip, 4), -3);
    for (char c : dst) ASSERT_EQ(c, 'Z');
    rsakey_destroy(key);
}

std::string opensslOaep(const std::string& message) {
    const std::string in = writeTemp(message);
    const std::string out = run("openssl pkeyutl -encrypt -inkey " + testKeyPath() +
                                " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1 -in " + in);
    unlink(in.c_str());
    return out;
}

TEST(RsaKey, DecryptsOaepFromOpenssl) {
    rsakey_t* key = rsakey_init_pem(testKeyPem().c_str());
    ASSERT_NE(key, nullptr);
    const std::string aesKey = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10";
    const std::string block = opensslOaep(aesKey);
    ASSERT_EQ(block.size(), 256u);
    unsigned char dst[16] = {};
    EXPECT_EQ(rsakey_decrypt(key, dst, sizeof dst, b64(block, 0).c_str()), 16);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dst), 16), aesKey);

    // A 17-byte message does not fit 16 bytes.
    EXPECT_EQ(rsakey_decrypt(key, dst, sizeof dst, b64(opensslOaep(aesKey + "x"), 1).c_str()), -5);
    EXPECT_EQ(rsakey_decrypt(key, dst, sizeof dst, nullptr), -1);
    EXPECT_EQ(rsakey_decrypt(key, nullptr, 16, "AAAA"), -1);
    EXPECT_EQ(rsakey_decrypt(key, dst, sizeof dst, "*"), -2);
    EXPECT_EQ(rsakey_decrypt(key, dst, sizeof dst, b64(std::string(257, 'a'), 1).c_str()), -2);
    rsakey_destroy(key);
}

TEST(RsaKey, ParsesIvs) {
    rsakey_t* key = rsakey_init_pem(testKeyPem().c_str());
    ASSERT_NE(key, nullptr);
    unsigned char iv[16];
    EXPECT_EQ(rsakey_parseiv(key, iv, sizeof iv, b64(std::string(16, 'i'), 0).c_str()), 16);
    EXPECT_EQ(iv[15], 'i');
    EXPECT_EQ(rsakey_parseiv(key, iv, sizeof iv, b64(std::string(17, 'i'), 0).c_str()), -2);
    EXPECT_EQ(rsakey_parseiv(key, iv, sizeof iv, "?"), -1);
    EXPECT_EQ(rsakey_parseiv(key, iv, sizeof iv, nullptr), -1);
    rsakey_destroy(key);
}

TEST(RsaKey, KeyFileIsMadeOnceAndKeptPrivate) {
    char dir[] = "/tmp/airplay-keydir-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/receiver-key.pem";
    char* first = rsakey_load_or_create(path.c_str());
    ASSERT_NE(first, nullptr);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    rsakey_t* key = rsakey_init_pem(first);
    EXPECT_NE(key, nullptr);
    rsakey_destroy(key);

    chmod(path.c_str(), 0644);
    char* second = rsakey_load_or_create(path.c_str());
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(first, second);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::free(first);
    std::free(second);
    unlink(path.c_str());
    rmdir(dir);
    EXPECT_EQ(rsakey_load_or_create("/nonexistent-dir/key.pem"), nullptr);
}

TEST(Digests, KnownVectors) {
    const unsigned char abc[] = {'a', 'b', 'c'};
    unsigned char md5[16], sha1[20];
    md5_context_t* m = md5_init();
    md5_update(m, abc, 1);
    md5_update(m, abc + 1, 2);
    md5_final(m, md5);
    md5_destroy(m);
    sha1_context_t* s = sha1_init();
    sha1_update(s, abc, 3);
    sha1_final(s, sha1);
    sha1_destroy(s);
    auto hex = [](const unsigned char* d, int n) {
        std::string out;
        char b[3];
        for (int i = 0; i < n; ++i) {
            std::snprintf(b, sizeof b, "%02x", d[i]);
            out += b;
        }
        return out;
    };
    EXPECT_EQ(hex(md5, 16), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hex(sha1, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Digest, ResponseAndValidity) {
    char response[33];
    digest_get_response("Mufasa", "testrealm@host.com", "CircleOfLife", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "GET",
                        "/dir/index.html", response);
    EXPECT_STREQ(response, "1949323746fe6a43ef61f9606e7febea");

    char nonce[33];
    digest_generate_nonce(nonce, sizeof nonce);
    ASSERT_EQ(std::strlen(nonce), 32u);
    for (char c : std::string(nonce)) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c));
    char shortNonce[5];
    digest_generate_nonce(shortNonce, sizeof shortNonce);
    EXPECT_EQ(std::strlen(shortNonce), 4u);

    digest_get_response("user", "airplay", "secret", nonce, "SETUP", "rtsp://h/x", response);
    const std::string good = std::string("Digest username=\"user\", realm=\"airplay\", nonce=\"") + nonce +
                             "\", uri=\"rtsp://h/x\", response=\"" + response + "\"";
    EXPECT_EQ(digest_is_valid("airplay", "secret", nonce, "SETUP", "rtsp://h/x", good.c_str()), 1);
    struct Case {
        const char* what;
        const char* password;
        const char* method;
        const char* uri;
        std::string header;
    };
    const Case bad[] = {
        {"other uri", "secret", "SETUP", "rtsp://h/y", good},
        {"other password", "wrong", "SETUP", "rtsp://h/x", good},
        {"other method", "secret", "RECORD", "rtsp://h/x", good},
        {"not Digest", "secret", "SETUP", "rtsp://h/x", "Basic " + good.substr(7)},
        {"no response", "secret", "SETUP", "rtsp://h/x", good.substr(0, good.find(", response"))},
    };
    for (const Case& c : bad) EXPECT_EQ(digest_is_valid("airplay", c.password, nonce, c.method, c.uri, c.header.c_str()), 0) << c.what;
}

}  // namespace
