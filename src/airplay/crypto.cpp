// The receiver's cryptography: base64, the key reader, the challenge signature and the lenient
// decryption of an announced stream key, digests and Digest authentication. RSA, MD5 and SHA-1
// themselves come from OpenSSL.
#include "internal/crypto.h"
#include "airplay.h"

#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

// ---------------------------------------------------------------------------- base64

namespace {
const char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr signed char kInvalid = -1;
constexpr signed char kPad = -2;
}  // namespace

struct base64_s {
    char alphabet[65];
    signed char map[256];
    int use_padding;
    int skip_spaces;
};

base64_t* base64_init(const char* charlist, int use_padding, int skip_spaces) {
    if (!charlist) charlist = kStandardAlphabet;
    if (std::strlen(charlist) != 64) return nullptr;
    for (const char* c = charlist; *c; ++c)
        if (*c == '\r' || *c == '\n' || *c == '=') return nullptr;
    auto* b = new (std::nothrow) base64_s;
    if (!b) return nullptr;
    std::memcpy(b->alphabet, charlist, 65);
    std::memset(b->map, kInvalid, sizeof b->map);
    for (int i = 0; i < 64; ++i) b->map[static_cast<unsigned char>(charlist[i])] = static_cast<signed char>(i);
    b->map[static_cast<unsigned char>('=')] = kPad;
    b->use_padding = use_padding;
    b->skip_spaces = skip_spaces;
    return b;
}

void base64_destroy(base64_t* base64) { delete base64; }

namespace {
const base64_s& default_base64() {
    static const std::unique_ptr<base64_s> ctx(base64_init(nullptr, 1, 0));
    return *ctx;
}
}  // namespace

int base64_encoded_length(base64_t* base64, int srclen) {
    const base64_s& b = base64 ? *base64 : default_base64();
    if (b.use_padding) return ((srclen + 2) / 3) * 4 + 1;
    int n = (srclen / 3) * 4;
    if (srclen % 3 == 1) n += 2;
    else if (srclen % 3 == 2) n += 3;
    return n + 1;
}

int base64_encode(base64_t* base64, char* dst, const unsigned char* src, int srclen) {
    assert(dst && (src || srclen == 0));
    const base64_s& b = base64 ? *base64 : default_base64();
    int out = 0;
    int i = 0;
    for (; i + 2 < srclen; i += 3) {
        const unsigned v = unsigned(src[i]) << 16 | unsigned(src[i + 1]) << 8 | src[i + 2];
        dst[out++] = b.alphabet[(v >> 18) & 63];
        dst[out++] = b.alphabet[(v >> 12) & 63];
        dst[out++] = b.alphabet[(v >> 6) & 63];
        dst[out++] = b.alphabet[v & 63];
    }
    if (srclen - i == 1) {
        const unsigned v = unsigned(src[i]) << 16;
        dst[out++] = b.alphabet[(v >> 18) & 63];
        dst[out++] = b.alphabet[(v >> 12) & 63];
        if (b.use_padding) {
            dst[out++] = '=';
            dst[out++] = '=';
        }
    } else if (srclen - i == 2) {
        const unsigned v = unsigned(src[i]) << 16 | unsigned(src[i + 1]) << 8;
        dst[out++] = b.alphabet[(v >> 18) & 63];
        dst[out++] = b.alphabet[(v >> 12) & 63];
        dst[out++] = b.alphabet[(v >> 6) & 63];
        if (b.use_padding) dst[out++] = '=';
    }
    dst[out] = '\0';
    return out;
}

int base64_decode(base64_t* base64, unsigned char** dst, const char* src, int srclen) {
    assert(dst && (src || srclen == 0));
    const base64_s& b = base64 ? *base64 : default_base64();
    std::string text;
    try {
        text.reserve(size_t(srclen) + 3);
        for (int i = 0; i < srclen; ++i) {
            const unsigned char c = static_cast<unsigned char>(src[i]);
            if (b.skip_spaces && std::isspace(c)) continue;
            text.push_back(char(c));
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }
    if (!b.use_padding) {
        if (text.size() % 4 == 1) return -2;
        while (text.size() % 4) text.push_back('=');
    } else if (text.size() % 4) {
        return -3;
    }
    const size_t quartets = text.size() / 4;
    size_t expected = quartets * 3;
    if (quartets) {
        if (text[text.size() - 1] == '=') --expected;
        if (text[text.size() - 2] == '=') --expected;
    }
    auto* out = static_cast<unsigned char*>(std::malloc(expected ? expected : 1));
    if (!out) return -4;
    size_t n = 0;
    for (size_t q = 0; q < quartets; ++q) {
        signed char v[4];
        for (int k = 0; k < 4; ++k) {
            v[k] = b.map[static_cast<unsigned char>(text[q * 4 + size_t(k)])];
            if (v[k] == kInvalid) {
                std::free(out);
                return -5;
            }
        }
        if (v[0] == kPad || v[1] == kPad) {
            std::free(out);
            return -6;
        }
        const bool last = q + 1 == quartets;
        if ((v[2] == kPad && v[3] != kPad) || (!last && (v[2] == kPad || v[3] == kPad))) {
            std::free(out);
            return -7;
        }
        const unsigned bits = unsigned(v[0]) << 18 | unsigned(v[1]) << 12 | unsigned(v[2] == kPad ? 0 : v[2]) << 6 |
                              unsigned(v[3] == kPad ? 0 : v[3]);
        out[n++] = static_cast<unsigned char>(bits >> 16);
        if (v[2] != kPad) out[n++] = static_cast<unsigned char>(bits >> 8);
        if (v[3] != kPad) out[n++] = static_cast<unsigned char>(bits);
    }
    if (n != expected) {
        std::free(out);
        return -7;
    }
    *dst = out;
    return int(n);
}

// ---------------------------------------------------------------------------- PEM reader

struct rsapem_s {
    std::vector<unsigned char> data;
    size_t position = 0;
};

namespace {
const char kPemBegin[] = "-----BEGIN RSA PRIVATE KEY-----";
const char kPemEnd[] = "-----END RSA PRIVATE KEY-----";
}  // namespace

rsapem_t* rsapem_init(const char* pemstr) {
    assert(pemstr);
    const char* begin = std::strstr(pemstr, kPemBegin);
    if (!begin) return nullptr;
    const char* end = std::strstr(begin, kPemEnd);
    if (!end) return nullptr;
    // The base64 starts after the marker line and its line break.
    const char* body = begin + std::strlen(kPemBegin);
    if (*body == '\r') ++body;
    if (*body == '\n') ++body;
    if (body > end) return nullptr;
    base64_t* ctx = base64_init(nullptr, 0, 1);
    if (!ctx) return nullptr;
    unsigned char* der = nullptr;
    const int n = base64_decode(ctx, &der, body, int(end - body));
    base64_destroy(ctx);
    if (n < 0) return nullptr;
    std::unique_ptr<unsigned char, decltype(&std::free)> holder(der, &std::free);
    if (n < 4 || der[0] != 0x30 || der[1] != 0x82 || ((der[2] << 8) | der[3]) != n - 4) return nullptr;
    auto* pem = new (std::nothrow) rsapem_s;
    if (!pem) return nullptr;
    pem->data.assign(der, der + n);
    pem->position = 4;
    unsigned char* version = nullptr;
    const int vlen = rsapem_read_vector(pem, &version);
    const bool ok = vlen >= 1 && (vlen == 1 || version[0] == 0);
    std::free(version);
    if (!ok) {
        delete pem;
        return nullptr;
    }
    return pem;
}

int rsapem_read_vector(rsapem_t* rsapem, unsigned char** out) {
    assert(rsapem && out);
    const std::vector<unsigned char>& d = rsapem->data;
    size_t pos = rsapem->position;
    if (d.size() - pos < 2) return -1;
    if (d[pos] != 0x02) return -2;
    size_t length;
    const unsigned char first = d[pos + 1];
    pos += 2;
    if (first < 0x80) {
        length = first;
    } else if (first == 0x81) {
        if (d.size() - pos < 1) return -3;
        length = d[pos];
        pos += 1;
    } else if (first == 0x82) {
        if (d.size() - pos < 2) return -3;
        length = size_t(d[pos]) << 8 | d[pos + 1];
        pos += 2;
    } else {
        return -3;
    }
    if (length > d.size() - pos) return -4;
    auto* copy = static_cast<unsigned char*>(std::malloc(length ? length : 1));
    if (!copy) return -5;
    if (length) std::memcpy(copy, d.data() + pos, length);
    rsapem->position = pos + length;
    *out = copy;
    return int(length);
}

void rsapem_destroy(rsapem_t* rsapem) { delete rsapem; }

// ---------------------------------------------------------------------------- RSA key

struct rsakey_s {
    int keylen = 0;
    EVP_PKEY* pkey = nullptr;
    base64_t* base64 = nullptr;
};

namespace {

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
BnPtr bn(const unsigned char* data, int len) {
    return BnPtr(data && len > 0 ? BN_bin2bn(data, len, nullptr) : nullptr, &BN_clear_free);
}

// The raw private operation (c^d mod n) on a key-length block.
bool private_operation(rsakey_t* key, const unsigned char* in, unsigned char* out) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key->pkey, nullptr);
    if (!ctx) return false;
    size_t outlen = size_t(key->keylen);
    const bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                    EVP_PKEY_decrypt(ctx, out, &outlen, in, size_t(key->keylen)) == 1 && outlen == size_t(key->keylen);
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// MGF1 with SHA-1; at most 500 bytes.
bool mgf1(unsigned char* mask, int masklen, const unsigned char* seed, int seedlen) {
    if (masklen < 1 || masklen > 500) return false;
    std::vector<unsigned char> block(size_t(seedlen) + 4);
    std::memcpy(block.data(), seed, size_t(seedlen));
    int done = 0;
    for (uint32_t counter = 0; done < masklen; ++counter) {
        block[size_t(seedlen)] = static_cast<unsigned char>(counter >> 24);
        block[size_t(seedlen) + 1] = static_cast<unsigned char>(counter >> 16);
        block[size_t(seedlen) + 2] = static_cast<unsigned char>(counter >> 8);
        block[size_t(seedlen) + 3] = static_cast<unsigned char>(counter);
        unsigned char digest[20];
        if (EVP_Digest(block.data(), block.size(), digest, nullptr, EVP_sha1(), nullptr) != 1) return false;
        const int take = masklen - done < 20 ? masklen - done : 20;
        std::memcpy(mask + done, digest, size_t(take));
        done += take;
    }
    return true;
}

}  // namespace

rsakey_t* rsakey_init(const unsigned char* modulus, int mod_len, const unsigned char* pub_exp, int pub_len,
                      const unsigned char* priv_exp, int priv_len, const unsigned char* p, int p_len,
                      const unsigned char* q, int q_len, const unsigned char* dP, int dP_len, const unsigned char* dQ,
                      int dQ_len, const unsigned char* qInv, int qInv_len) {
    if (!modulus || mod_len <= 0 || !pub_exp || pub_len <= 0 || !priv_exp || priv_len <= 0) return nullptr;
    if (mod_len > 512) return nullptr;
    BnPtr n = bn(modulus, mod_len), e = bn(pub_exp, pub_len), d = bn(priv_exp, priv_len);
    if (!n || !e || !d || BN_is_zero(n.get())) return nullptr;
    const bool crt = p && p_len > 0 && q && q_len > 0 && dP && dP_len > 0 && dQ && dQ_len > 0 && qInv && qInv_len > 0;
    BnPtr bp = bn(p, p_len), bq = bn(q, q_len), bdp = bn(dP, dP_len), bdq = bn(dQ, dQ_len), bqi = bn(qInv, qInv_len);

    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    if (!bld) return nullptr;
    bool ok = OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()) &&
              OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get()) &&
              OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get());
    if (ok && crt)
        ok = OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, bp.get()) &&
             OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, bq.get()) &&
             OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, bdp.get()) &&
             OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, bdq.get()) &&
             OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, bqi.get());
    OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
    OSSL_PARAM_BLD_free(bld);
    if (!params) return nullptr;
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    ok = ctx && EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params) == 1;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    if (!ok) return nullptr;

    auto* key = new (std::nothrow) rsakey_s;
    if (!key || !(key->base64 = base64_init(nullptr, 0, 0))) {
        EVP_PKEY_free(pkey);
        delete key;
        return nullptr;
    }
    key->pkey = pkey;
    key->keylen = BN_num_bytes(n.get());
    return key;
}

rsakey_t* rsakey_init_pem(const char* pemstr) {
    if (!pemstr) return nullptr;
    rsapem_t* pem = rsapem_init(pemstr);
    if (!pem) return nullptr;
    unsigned char* parts[8] = {};
    int lens[8] = {};
    for (int i = 0; i < 8; ++i) {
        lens[i] = rsapem_read_vector(pem, &parts[i]);
        if (lens[i] < 0) {
            parts[i] = nullptr;
            lens[i] = 0;
        }
    }
    rsapem_destroy(pem);
    rsakey_t* key = nullptr;
    if (parts[0] && parts[1] && parts[2])
        key = rsakey_init(parts[0], lens[0], parts[1], lens[1], parts[2], lens[2], parts[3], lens[3], parts[4], lens[4],
                          parts[5], lens[5], parts[6], lens[6], parts[7], lens[7]);
    for (int i = 0; i < 8; ++i) {
        if (parts[i]) OPENSSL_cleanse(parts[i], size_t(lens[i]));
        std::free(parts[i]);
    }
    return key;
}

char* rsakey_generate_pem(int bits) {
    EVP_PKEY* pkey = EVP_RSA_gen(unsigned(bits));
    if (!pkey) return nullptr;
    BIO* bio = BIO_new(BIO_s_mem());
    char* out = nullptr;
    if (bio && PEM_write_bio_PrivateKey_traditional(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        out = static_cast<char*>(std::malloc(size_t(n) + 1));
        if (out) {
            std::memcpy(out, data, size_t(n));
            out[n] = '\0';
        }
    }
    BIO_free(bio);
    EVP_PKEY_free(pkey);
    return out;
}

char* rsakey_load_or_create(const char* path) {
    assert(path);
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
        char* pem = rsakey_generate_pem(2048);
        if (!pem) return nullptr;
        // A temporary file renamed into place: a half-written key is never read back.
        const std::string tmp = std::string(path) + ".new";
        unlink(tmp.c_str());
        const int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        bool ok = out >= 0;
        const size_t len = std::strlen(pem);
        size_t off = 0;
        while (ok && off < len) {
            const ssize_t n = write(out, pem + off, len - off);
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) off += size_t(n);
        }
        if (out >= 0) {
            ok = ok && fchmod(out, 0600) == 0 && fsync(out) == 0;
            ok = close(out) == 0 && ok;
        }
        ok = ok && rename(tmp.c_str(), path) == 0;
        if (!ok) {
            unlink(tmp.c_str());
            OPENSSL_cleanse(pem, len);
            std::free(pem);
            return nullptr;
        }
        return pem;
    }
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 64 * 1024) {
        close(fd);
        return nullptr;
    }
    if (st.st_mode & 077) fchmod(fd, 0600);
    auto* text = static_cast<char*>(std::malloc(size_t(st.st_size) + 1));
    size_t got = 0;
    while (text && got < size_t(st.st_size)) {
        const ssize_t n = read(fd, text + got, size_t(st.st_size) - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    close(fd);
    if (!text) return nullptr;
    text[got] = '\0';
    return text;
}

int rsakey_get_length(rsakey_t* rsakey) {
    assert(rsakey);
    return rsakey->keylen;
}

int rsakey_sign(rsakey_t* rsakey, char* dst, int dstlen, const char* b64digest, const unsigned char* ipaddr,
                int ipaddrlen, const unsigned char* hwaddr, int hwaddrlen) {
    assert(rsakey && dst && b64digest);
    if (dstlen < base64_encoded_length(rsakey->base64, rsakey->keylen)) return -1;
    unsigned char* challenge = nullptr;
    const int clen = base64_decode(rsakey->base64, &challenge, b64digest, int(std::strlen(b64digest)));
    if (clen < 0) return -2;
    std::vector<unsigned char> payload(challenge, challenge + clen);
    std::free(challenge);
    if (ipaddr && ipaddrlen > 0) payload.insert(payload.end(), ipaddr, ipaddr + ipaddrlen);
    if (hwaddr && hwaddrlen > 0) payload.insert(payload.end(), hwaddr, hwaddr + hwaddrlen);
    if (payload.size() < 32) payload.resize(32, 0);
    if (int(payload.size()) > rsakey->keylen - 11) return -3;

    // PKCS#1 type 1 padding without a DigestInfo, then the private operation.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, rsakey->pkey, nullptr);
    std::vector<unsigned char> signature(size_t(rsakey->keylen));
    size_t siglen = signature.size();
    const bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_sign(ctx, signature.data(), &siglen, payload.data(), payload.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok || siglen != signature.size()) return -3;
    base64_encode(rsakey->base64, dst, signature.data(), int(siglen));
    return 0;
}

int rsakey_decrypt(rsakey_t* rsakey, unsigned char* dst, int dstlen, const char* b64input) {
    assert(rsakey);
    if (!dst || !b64input) return -1;
    unsigned char* input = nullptr;
    const int inlen = base64_decode(rsakey->base64, &input, b64input, int(std::strlen(b64input)));
    if (inlen < 0) return -2;
    const int k = rsakey->keylen;
    if (inlen > k || k < 42) {
        std::free(input);
        return -2;
    }
    std::vector<unsigned char> block(size_t(k), 0), plain(size_t(k), 0);
    std::memcpy(block.data() + (k - inlen), input, size_t(inlen));
    std::free(input);
    if (!private_operation(rsakey, block.data(), plain.data())) return -2;

    unsigned char seed_mask[20];
    if (!mgf1(seed_mask, 20, plain.data() + 21, k - 21)) return -3;
    for (int i = 0; i < 20; ++i) plain[size_t(1 + i)] ^= seed_mask[i];
    std::vector<unsigned char> db_mask(size_t(k - 21));
    if (!mgf1(db_mask.data(), k - 21, plain.data() + 1, 20)) return -4;
    for (int i = 0; i < k - 21; ++i) plain[size_t(21 + i)] ^= db_mask[size_t(i)];

    int i = 41;
    while (i < k && plain[size_t(i)] == 0) ++i;
    const int msglen = i < k ? k - i - 1 : 0;
    if (msglen > dstlen) return -5;
    if (msglen > 0) std::memcpy(dst, plain.data() + i + 1, size_t(msglen));
    OPENSSL_cleanse(plain.data(), plain.size());
    return msglen;
}

int rsakey_parseiv(rsakey_t* rsakey, unsigned char* dst, int dstlen, const char* b64input) {
    assert(rsakey);
    if (!dst || !b64input) return -1;
    unsigned char* iv = nullptr;
    const int n = base64_decode(rsakey->base64, &iv, b64input, int(std::strlen(b64input)));
    if (n < 0) return -1;
    if (n > dstlen) {
        std::free(iv);
        return -2;
    }
    std::memcpy(dst, iv, size_t(n));
    std::free(iv);
    return n;
}

int rsakey_base64_decode(rsakey_t* rsakey, unsigned char** output, const char* b64input) {
    assert(rsakey && output && b64input);
    return base64_decode(rsakey->base64, output, b64input, int(std::strlen(b64input)));
}

void rsakey_destroy(rsakey_t* rsakey) {
    if (!rsakey) return;
    EVP_PKEY_free(rsakey->pkey);
    base64_destroy(rsakey->base64);
    delete rsakey;
}

// ---------------------------------------------------------------------------- digests

struct md5_context_s {
    EVP_MD_CTX* ctx;
};
struct sha1_context_s {
    EVP_MD_CTX* ctx;
};

namespace {
template <typename T>
T* digest_init(const EVP_MD* md) {
    auto* c = new (std::nothrow) T{EVP_MD_CTX_new()};
    if (!c) return nullptr;
    if (!c->ctx || EVP_DigestInit_ex(c->ctx, md, nullptr) != 1) {
        EVP_MD_CTX_free(c->ctx);
        delete c;
        return nullptr;
    }
    return c;
}
}  // namespace

md5_context_t* md5_init(void) { return digest_init<md5_context_s>(EVP_md5()); }
void md5_update(md5_context_t* ctx, const unsigned char* data, size_t len) {
    assert(ctx);
    EVP_DigestUpdate(ctx->ctx, data, len);
}
void md5_final(md5_context_t* ctx, unsigned char* digest) {
    assert(ctx && digest);
    EVP_DigestFinal_ex(ctx->ctx, digest, nullptr);
}
void md5_destroy(md5_context_t* ctx) {
    if (!ctx) return;
    EVP_MD_CTX_free(ctx->ctx);
    delete ctx;
}

sha1_context_t* sha1_init(void) { return digest_init<sha1_context_s>(EVP_sha1()); }
void sha1_update(sha1_context_t* ctx, const unsigned char* data, size_t len) {
    assert(ctx);
    EVP_DigestUpdate(ctx->ctx, data, len);
}
void sha1_final(sha1_context_t* ctx, unsigned char* digest) {
    assert(ctx && digest);
    EVP_DigestFinal_ex(ctx->ctx, digest, nullptr);
}
void sha1_destroy(sha1_context_t* ctx) {
    if (!ctx) return;
    EVP_MD_CTX_free(ctx->ctx);
    delete ctx;
}

// ---------------------------------------------------------------------------- Digest

namespace {
std::string md5_hex(const std::string& text) {
    unsigned char d[16];
    EVP_Digest(text.data(), text.size(), d, nullptr, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : d) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}
}  // namespace

void digest_generate_nonce(char* result, int resultlen) {
    assert(result && resultlen > 0);
    timeval tv{};
    gettimeofday(&tv, nullptr);
    const uint32_t ms = uint32_t(uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000);
    const char le[4] = {char(ms), char(ms >> 8), char(ms >> 16), char(ms >> 24)};
    const std::string hex = md5_hex(std::string(le, 4));
    std::memset(result, 0, size_t(resultlen));
    std::memcpy(result, hex.data(), std::min(hex.size(), size_t(resultlen - 1)));
}

void digest_get_response(const char* username, const char* realm, const char* password, const char* nonce,
                         const char* method, const char* uri, char* response) {
    assert(username && realm && password && nonce && method && uri && response);
    const std::string ha1 = md5_hex(std::string(username) + ":" + realm + ":" + password);
    const std::string ha2 = md5_hex(std::string(method) + ":" + uri);
    const std::string r = md5_hex(ha1 + ":" + nonce + ":" + ha2);
    std::memcpy(response, r.c_str(), 33);
}

int digest_is_valid(const char* our_realm, const char* password, const char* our_nonce, const char* method,
                    const char* our_uri, const char* authorization) {
    if (!our_realm || !password || !our_nonce || !method || !our_uri || !authorization) return 0;
    if (std::strncmp(authorization, "Digest", 6) != 0) return 0;
    std::string username, realm, nonce, uri, response;
    bool has[5] = {};
    const std::string rest(authorization + 6);
    size_t start = 0;
    while (start <= rest.size()) {
        size_t comma = rest.find(',', start);
        if (comma == std::string::npos) comma = rest.size();
        std::string piece = rest.substr(start, comma - start);
        start = comma + 1;
        while (!piece.empty() && piece.front() == ' ') piece.erase(0, 1);
        while (!piece.empty() && piece.back() == ' ') piece.pop_back();
        if (piece.empty() || piece.back() != '"') continue;
        piece.pop_back();
        const struct {
            const char* prefix;
            std::string* value;
            bool* seen;
        } keys[] = {{"username=\"", &username, &has[0]}, {"realm=\"", &realm, &has[1]}, {"nonce=\"", &nonce, &has[2]},
                    {"uri=\"", &uri, &has[3]}, {"response=\"", &response, &has[4]}};
        for (const auto& key : keys) {
            const size_t n = std::strlen(key.prefix);
            if (piece.compare(0, n, key.prefix) == 0) {
                *key.value = piece.substr(n);
                *key.seen = true;
            }
        }
    }
    for (bool h : has)
        if (!h) return 0;
    if (realm != our_realm || nonce != our_nonce || uri != our_uri) return 0;
    char expected[33];
    digest_get_response(username.c_str(), realm.c_str(), password, nonce.c_str(), method, uri.c_str(), expected);
    return response == expected ? 1 : 0;
}
