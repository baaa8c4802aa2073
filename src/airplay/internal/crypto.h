/*
 * internal/crypto.h - base64, the RSA key, digests and digest authentication.
 * Inside the library only: its own files, its tests and its fuzz targets include it; the
 * application reaches the library through airplay.h.
 */
#ifndef QUORVI_AIRPLAY_INTERNAL_CRYPTO_H
#define QUORVI_AIRPLAY_INTERNAL_CRYPTO_H

#include "../airplay.h"
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* base64 with a chosen alphabet. */
typedef struct base64_s base64_t;

/* alphabet: exactly 64 characters without CR, LF or "=" (null: the standard one). use_padding:
 * encode with "=" and require it when decoding. skip_spaces: decoding drops white space first.
 * Null when the alphabet is unfit or memory is short. */
base64_t *base64_init(const char *charlist, int use_padding, int skip_spaces);
void base64_destroy(base64_t *base64);
/* Characters base64_encode writes for srclen bytes, the terminating NUL included. base64 null
 * means the standard context (padding on). */
int base64_encoded_length(base64_t *base64, int srclen);
/* Writes the encoding of srclen bytes and a NUL into dst, which holds at least
 * base64_encoded_length bytes. Returns the characters written without the NUL. */
int base64_encode(base64_t *base64, char *dst, const unsigned char *src, int srclen);
/* Decodes srclen characters into a new buffer in *dst (free it with free()) and returns its
 * length, or: -1 or -4 out of memory; -2 without padding, one character over; -3 with padding,
 * a length not a multiple of 4; -5 a character outside the alphabet; -6 "=" first or second in
 * a quartet; -7 "=" before the end. */
int base64_decode(base64_t *base64, unsigned char **dst, const char *src, int srclen);

/* Reader of the DER integers inside a PEM "RSA PRIVATE KEY" block. */
typedef struct rsapem_s rsapem_t;
/* Null unless both marker lines are there and the DER is a SEQUENCE of integers whose first
 * (the version) is well formed. */
rsapem_t *rsapem_init(const char *pemstr);
/* Length of the next INTEGER with a malloc'd copy of its bytes in *data, or -1 too short,
 * -2 not an INTEGER, -3 length form not supported, -4 longer than what is left, -5 memory. */
int rsapem_read_vector(rsapem_t *rsapem, unsigned char **data);
void rsapem_destroy(rsapem_t *rsapem);

/* An RSA private key. */
typedef struct rsakey_s rsakey_t;
/* Big-endian byte strings; modulus, public and private exponent are required, the five CRT
 * parts are used only when all are given. A modulus above 512 bytes is refused. */
rsakey_t *rsakey_init(const unsigned char *modulus, int mod_len, const unsigned char *pub_exp, int pub_len,
                      const unsigned char *priv_exp, int priv_len, const unsigned char *p, int p_len,
                      const unsigned char *q, int q_len, const unsigned char *dP, int dP_len,
                      const unsigned char *dQ, int dQ_len, const unsigned char *qInv, int qInv_len);
/* Key from a PEM "RSA PRIVATE KEY" text; null when it cannot be read. */
rsakey_t *rsakey_init_pem(const char *pemstr);
/* Generates a new private key of bits (2048 for the receiver) as a malloc'd PEM text of the
 * form rsakey_init_pem reads; null on failure. */
char *rsakey_generate_pem(int bits);
/* rsakey_load_or_create, the application's way to its key, is in airplay.h. */
/* Answers an "Apple-Challenge": the base64 challenge, the local address bytes and the
 * hardware address, zero-filled to 32 bytes, signed as a PKCS#1 type 1 block; written into
 * dst as base64 without padding. Returns 0, or -1 dst too short, -2 challenge not base64,
 * -3 challenge and addresses too long for the key. dst is left untouched on failure. */
int rsakey_sign(rsakey_t *rsakey, char *dst, int dstlen, const char *b64digest, const unsigned char *ipaddr,
                int ipaddrlen, const unsigned char *hwaddr, int hwaddrlen);
/* Decrypts a base64 RSA-OAEP (SHA-1) block, leniently: neither the label hash nor the leading
 * and separator bytes are checked. Returns the message length, or -1 no input or dst, -2 not
 * base64 or longer than the key, -3/-4 mask generation failed, -5 message longer than dstlen. */
int rsakey_decrypt(rsakey_t *rsakey, unsigned char *dst, int dstlen, const char *b64input);
/* Decodes a base64 IV into dst: its length, or -1 no input, no dst or not base64, -2 longer
 * than dstlen. */
int rsakey_parseiv(rsakey_t *rsakey, unsigned char *dst, int dstlen, const char *b64input);
/* base64_decode with the key's context (padding optional). */
int rsakey_base64_decode(rsakey_t *rsakey, unsigned char **output, const char *b64input);
/* Modulus length in bytes. */
int rsakey_get_length(rsakey_t *rsakey);
void rsakey_destroy(rsakey_t *rsakey);

/* MD5 and SHA-1 digests. */
typedef struct md5_context_s md5_context_t;
md5_context_t *md5_init(void);
void md5_update(md5_context_t *ctx, const unsigned char *data, size_t len);
/* Writes the 16-byte digest; the context can then only be destroyed. */
void md5_final(md5_context_t *ctx, unsigned char *digest);
void md5_destroy(md5_context_t *ctx);
typedef struct sha1_context_s sha1_context_t;
sha1_context_t *sha1_init(void);
void sha1_update(sha1_context_t *ctx, const unsigned char *data, size_t len);
/* Writes the 20-byte digest; the context can then only be destroyed. */
void sha1_final(sha1_context_t *ctx, unsigned char *digest);
void sha1_destroy(sha1_context_t *ctx);

/* Digest access authentication (RFC 2069 form). */
/* Writes up to dstlen - 1 lower-case hex characters of a fresh nonce and a NUL. */
void digest_generate_nonce(char *result, int resultlen);
/* Writes the 32-character response and a NUL into response (33 bytes). */
void digest_get_response(const char *username, const char *realm, const char *password, const char *nonce,
                         const char *method, const char *uri, char *response);
/* 1 when the "Authorization" header authorization is valid for these values, else 0. */
int digest_is_valid(const char *our_realm, const char *password, const char *our_nonce, const char *method,
                    const char *our_uri, const char *authorization);

#ifdef __cplusplus
}
#endif

#endif /* QUORVI_AIRPLAY_INTERNAL_CRYPTO_H */
