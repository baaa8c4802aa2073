// The RTSP/RAOP server: the request handler behind the connection server.
#include "internal/raop.h"
#include "internal/crypto.h"
#include "internal/http_request.h"
#include "internal/httpd.h"
#include "internal/logger.h"
#include "internal/netutils.h"
#include "internal/raop_callbacks.h"
#include "internal/raop_rtp.h"
#include "internal/sdp.h"

#include <plist/plist.h>

#include <arpa/inet.h>

#include <cassert>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace {
// Answers the RTSP requests of a sender and turns them into audio sessions and application
// callbacks. The connection server asks conn_peer whether a peer may enter, conn_open then builds
// the connection's state, raop_conn_request answers its requests and raop_conn_destroy ends it.
// One raop_s is shared by the connections and holds the callbacks, the RSA key and the password;
// each raop_conn_s has its own nonce and at most one audio session, made by ANNOUNCE or an audio
// SETUP. SET_PARAMETER and FLUSH act on that session, so they need one of those first. The owner
// calls raop_init, then the setters, then raop_start.
const char kSessionId[] = "FACFCDCD";
const char kPublic[] = "ANNOUNCE, SETUP, RECORD, PAUSE, FLUSH, TEARDOWN, OPTIONS, GET_PARAMETER, SET_PARAMETER";
// The fixed answer to GET_PARAMETER, whichever parameter the request names.
const char kVolumeReply[] = "Volume 1.000000";
const char kRealm[] = "airplay";
// Values of a stream's "type": 110 opens video in SETUP and closes it in TEARDOWN, 96 opens audio,
// and 119 in TEARDOWN runs the teardown callback.
constexpr uint64_t kTypeVideo = 110;
constexpr uint64_t kTypeAudio = 96;
constexpr uint64_t kTypeStreamEnd = 119;
}  // namespace

// Must outlive its connections and their audio sessions, which hold pointers to it or to its
// callbacks.
struct raop_s {
    raop_callbacks_t callbacks{};
    logger_t* logger = nullptr;
    httpd_t* httpd = nullptr;
    rsakey_t* rsakey = nullptr;
    unsigned char hwaddr[6] = {};
    int hwaddrlen = 0;
    // Up to 64 characters and the final zero; an empty string turns the digest check off.
    char password[65] = {};
    std::string bind_address;

    // Guards the five peer fields: raop_set_allowed_peer rewrites them while peer_kind may be
    // reading them for a new connection.
    std::mutex peer_mutex;
    bool has_allowed = false;
    // An IPv4 address in network order, meaningful only while has_allowed is true.
    unsigned char allowed[4] = {};
    unsigned char last_refused[16] = {};
    // 0 means nothing is remembered; it matches no real address length, so the next refusal gets
    // logged.
    int last_refused_len = 0;
};

struct raop_conn_s {
    raop_t* raop = nullptr;
    // Null until ANNOUNCE or an audio SETUP. The connection owns it; new_session replaces it and
    // raop_conn_destroy frees it.
    raop_rtp_t* raop_rtp = nullptr;
    unsigned char local[16] = {};
    int locallen = 0;
    unsigned char remote[16] = {};
    int remotelen = 0;
    // Drawn once in conn_open and used for every digest check on this connection, so a client can
    // answer the 401 only on the connection that received it.
    char nonce[33] = {};
};

namespace {

// A length other than 4 or 16 logs nothing.
void log_address(logger_t* logger, const char* label, const unsigned char* a, int len) {
    if (len == 4) {
        logger_log(logger, LOGGER_INFO, "%s: %d.%d.%d.%d", label, a[0], a[1], a[2], a[3]);
    } else if (len == 16) {
        logger_log(logger, LOGGER_INFO, "%s: %02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", label,
                   a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15]);
    }
}

// Only the current receiver and loopback peers may talk to the server: HTTPD_PEER_RECEIVER,
// HTTPD_PEER_OTHER for a loopback address, or HTTPD_PEER_REFUSED, logged within the peer's line
// budget (and not again while the same address repeats). Asked once per connection, as
// httpd_callbacks_t's conn_peer.
int peer_kind(raop_t* raop, const unsigned char* remote, int len) {
    {
        std::lock_guard<std::mutex> lock(raop->peer_mutex);
        if (len == 4 && raop->has_allowed && std::memcmp(remote, raop->allowed, 4) == 0) return HTTPD_PEER_RECEIVER;
    }
    if (netutils_is_loopback(remote, len)) return HTTPD_PEER_OTHER;
    std::lock_guard<std::mutex> lock(raop->peer_mutex);
    // Only the latest refused address is remembered: refusals of A, A, B, A write three lines. The
    // copy fits because conn_peer lets through no length but 4 and 16.
    if (len != raop->last_refused_len || std::memcmp(remote, raop->last_refused, size_t(len)) != 0) {
        raop->last_refused_len = len;
        std::memcpy(raop->last_refused, remote, size_t(len));
        char peer[INET6_ADDRSTRLEN] = {};
        inet_ntop(len == 4 ? AF_INET : AF_INET6, remote, peer, sizeof peer);
        if (len == 4)
            logger_log_peer(raop->logger, peer, LOGGER_WARNING, "Raop refused connection from %d.%d.%d.%d", remote[0],
                            remote[1], remote[2], remote[3]);
        else
            logger_log_peer(raop->logger, peer, LOGGER_WARNING, "Raop refused connection from an IPv6 peer");
    }
    return HTTPD_PEER_REFUSED;
}

int conn_peer(void* opaque, const unsigned char* remote, int remotelen) {
    if (!remote || (remotelen != 4 && remotelen != 16)) return HTTPD_PEER_REFUSED;
    return peer_kind(static_cast<raop_t*>(opaque), remote, remotelen);
}

// "type" and "audioFormat" of the first stream of a SETUP or TEARDOWN body; false when the
// body is not such a property list. Only typed reads that cannot abort on odd content.
bool read_stream(const char* data, int len, uint64_t* type, uint64_t* audio_format) {
    *type = 0;
    *audio_format = 0;
    if (!data || len <= 0) return false;
    plist_t root = nullptr;
    // Leaves root null when the bytes do not parse, which the next line relies on.
    plist_from_bin(data, uint32_t(len), &root);
    if (!root) return false;
    bool found = false;
    // Each node's type is checked before it is read, since the body comes from the network and may
    // hold anything in these places.
    if (plist_get_node_type(root) == PLIST_DICT) {
        plist_t streams = plist_dict_get_item(root, "streams");
        if (streams && plist_get_node_type(streams) == PLIST_ARRAY && plist_array_get_size(streams) > 0) {
            plist_t stream = plist_array_get_item(streams, 0);
            if (stream && plist_get_node_type(stream) == PLIST_DICT) {
                plist_t t = plist_dict_get_item(stream, "type");
                if (t && plist_get_node_type(t) == PLIST_UINT) {
                    plist_get_uint_val(t, type);
                    // Only an unsigned "type" makes the result true. "audioFormat" is optional and
                    // stays 0 when it is missing or of another type.
                    found = true;
                }
                plist_t f = plist_dict_get_item(stream, "audioFormat");
                if (f && plist_get_node_type(f) == PLIST_UINT) plist_get_uint_val(f, audio_format);
            }
        }
    }
    // The nodes fetched above belong to root, so this one call frees them all.
    plist_free(root);
    return found;
}

// {"streams": [{"type": type, "dataPort": data_port[, "controlPort": control_port]}]} as a
// binary property list.
std::string stream_reply(uint64_t type, uint64_t data_port, bool with_control, uint64_t control_port) {
    plist_t root = plist_new_dict();
    plist_t streams = plist_new_array();
    plist_t stream = plist_new_dict();
    // Setting or appending an item hands it to its parent, so freeing root at the end releases the
    // whole tree.
    plist_dict_set_item(stream, "type", plist_new_uint(type));
    plist_dict_set_item(stream, "dataPort", plist_new_uint(data_port));
    if (with_control) plist_dict_set_item(stream, "controlPort", plist_new_uint(control_port));
    plist_array_append_item(streams, stream);
    plist_dict_set_item(root, "streams", streams);
    char* bin = nullptr;
    uint32_t binlen = 0;
    plist_to_bin(root, &bin, &binlen);
    // The bytes are copied with their length, as a binary list may contain zeros. If the
    // conversion gives nothing, the reply is an empty string.
    std::string out = bin ? std::string(bin, binlen) : std::string();
    plist_to_bin_free(bin);
    plist_free(root);
    return out;
}

// Any other format, including the 0 of a body without "audioFormat", counts as preview.
RaopAudioType audio_type_for(uint64_t audio_format) {
    if (audio_format == 0x1000) return RAOP_AUDIO_MICROPHONE;
    if (audio_format == 0x40000) return RAOP_AUDIO_UNUSED;
    return RAOP_AUDIO_PREVIEW;
}

// Replaces the connection's session. The old one is destroyed before the new one is created, so a
// failure leaves the connection with none and returns null.
raop_rtp_t* new_session(raop_conn_s* conn, RaopAudioType type) {
    raop_t* raop = conn->raop;
    if (conn->raop_rtp) {
        raop_rtp_destroy(conn->raop_rtp);
        conn->raop_rtp = nullptr;
    }
    raop_rtp_t* rtp = raop_rtp_init(raop->logger, &raop->callbacks, type);
    if (!rtp) return nullptr;
    // The session learns its peer and bind address here, before handle_setup starts it.
    raop_rtp_set_remote(rtp, conn->remote, conn->remotelen);
    raop_rtp_set_bind_address(rtp, raop->bind_address.c_str());
    conn->raop_rtp = rtp;
    return rtp;
}

// compare clips to the length of s, so a string shorter than the prefix is simply unequal.
bool starts_with(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// Logs the session description and prepares a preview session without starting it. A missing or
// unreadable description changes nothing, and the request still gets its 200.
void handle_announce(raop_conn_s* conn, http_request_t* request, http_response_t* response) {
    raop_t* raop = conn->raop;
    int datalen = 0;
    const char* data = http_request_get_data(request, &datalen);
    if (!data || datalen <= 0) return;
    sdp_t* sdp = sdp_init(data, datalen);
    if (!sdp) return;
    // Fields may be absent, and a null must not reach a %s.
    auto show = [](const char* s) { return s ? s : "(null)"; };
    const char* rsaaeskey = sdp_get_rsaaeskey(sdp);
    const char* aesiv = sdp_get_aesiv(sdp);
    const char* fpaeskey = sdp_get_fpaeskey(sdp);
    logger_log(raop->logger, LOGGER_DEBUG, "connection: %s", show(sdp_get_connection(sdp)));
    logger_log(raop->logger, LOGGER_DEBUG, "rtpmap: %s", show(sdp_get_rtpmap(sdp)));
    logger_log(raop->logger, LOGGER_DEBUG, "fmtp: %s", show(sdp_get_fmtp(sdp)));
    logger_log(raop->logger, LOGGER_DEBUG, "rsaaeskey: %s", show(rsaaeskey));
    logger_log(raop->logger, LOGGER_DEBUG, "aesiv: %s", show(aesiv));
    logger_log(raop->logger, LOGGER_DEBUG, "fpaeskey: %s", show(fpaeskey));
    // Skipped when fpaeskey comes alone: there is then neither an RSA key nor a vector to read.
    if (!(fpaeskey && !rsaaeskey && !aesiv)) {
        unsigned char aeskey[16];
        unsigned char iv[16];
        const int keylen = rsakey_decrypt(raop->rsakey, aeskey, sizeof aeskey, rsaaeskey);
        const int ivlen = rsakey_parseiv(raop->rsakey, iv, sizeof iv, aesiv);
        // Only the lengths are reported: the stream is never decrypted.
        logger_log(raop->logger, LOGGER_DEBUG, "aeskeylen: %d", keylen);
        logger_log(raop->logger, LOGGER_DEBUG, "aesivlen: %d", ivlen);
        std::memset(aeskey, 0, sizeof aeskey);
    }
    sdp_destroy(sdp);
    if (!new_session(conn, RAOP_AUDIO_PREVIEW)) {
        logger_log(raop->logger, LOGGER_ERR, "Error initializing the audio decoder");
        http_response_set_disconnect(response, 1);
    }
}

// Returns the reply body and reports through has_body whether the request had one, which decides
// on the Session header. A body with an unknown stream type therefore gets that header and an
// empty reply.
std::string handle_setup(raop_conn_s* conn, http_request_t* request, http_response_t* response, const char* peer,
                         bool* has_body) {
    raop_t* raop = conn->raop;
    int datalen = 0;
    const char* data = http_request_get_data(request, &datalen);
    *has_body = data && datalen > 0;
    if (!*has_body) return {};
    uint64_t type = 0, audio_format = 0;
    // The result can be ignored: on failure type is still 0, which matches neither stream kind.
    read_stream(data, datalen, &type, &audio_format);
    if (type == kTypeVideo) {
        if (raop->callbacks.video_setup) raop->callbacks.video_setup(peer);
        // Video gets the fixed mirror port and no control port; the application hears of the peer
        // before the reply is built.
        return stream_reply(kTypeVideo, AIRPLAY_MIRROR_PORT, false, 0);
    }
    if (type == kTypeAudio) {
        // These stay 0 if no session could be made; the reply then carries zero ports and the
        // response is marked for disconnection.
        unsigned short cport = 0, tport = 0, dport = 0;
        raop_rtp_t* rtp = new_session(conn, audio_type_for(audio_format));
        if (rtp) {
            raop_rtp_start(rtp, 1, 0, 0, &cport, &tport, &dport);
        } else {
            logger_log(raop->logger, LOGGER_ERR, "Error initializing the audio decoder");
            http_response_set_disconnect(response, 1);
        }
        // tport is not part of the reply; only the data and control ports are.
        return stream_reply(kTypeAudio, dport, true, cport);
    }
    return {};
}

void handle_set_parameter(raop_conn_s* conn, http_request_t* request) {
    raop_t* raop = conn->raop;
    const char* content_type = http_request_get_header(request, "Content-Type");
    // Without a Content-Type there is no way to tell what the body is. The comparisons below are
    // exact, so a type with parameters appended matches none of them.
    if (!content_type) return;
    int datalen = 0;
    const char* data = http_request_get_data(request, &datalen);
    // Copied into a string so that parsing has a definite end, whatever follows the bytes in the
    // request.
    const std::string body = data ? std::string(data, size_t(datalen)) : std::string();
    if (!std::strcmp(content_type, "text/parameters")) {
        if (!conn->raop_rtp) {
            logger_log(raop->logger, LOGGER_WARNING, "RAOP not initialized at SET_PARAMETER");
            return;
        }
        // Numbers are read in the C locale whatever the process's locale is.
        if (starts_with(body, "volume: ")) {
            float volume = 0.0f;
            // Skips the 8 characters of "volume: ". from_chars takes neither a leading space nor a
            // plus sign, so "volume: -15.5" gives -15.5 while a second space leaves the volume as
            // it was.
            const char* first = body.data() + 8;
            const auto r = std::from_chars(first, body.data() + body.size(), volume);
            if (r.ec == std::errc()) raop_rtp_set_volume(conn->raop_rtp, volume);
        } else if (starts_with(body, "progress: ")) {
            // Three numbers divided by slashes: "progress: 100/250/900" gives 100, 250 and 900. A
            // missing slash, a negative number or one too large for unsigned int drops the whole
            // line; text after the third number is ignored.
            unsigned int v[3] = {};
            const char* p = body.data() + 10;
            const char* end = body.data() + body.size();
            bool ok = true;
            for (int i = 0; i < 3 && ok; ++i) {
                const auto r = std::from_chars(p, end, v[i]);
                ok = r.ec == std::errc();
                p = r.ptr;
                if (ok && i < 2) {
                    ok = p < end && *p == '/';
                    ++p;
                }
            }
            if (ok) raop_rtp_set_progress(conn->raop_rtp, v[0], v[1], v[2]);
        }
    } else if (!std::strcmp(content_type, "image/jpeg") || !std::strcmp(content_type, "image/png")) {
        logger_log(raop->logger, LOGGER_INFO, "Got image data of %d bytes", datalen);
        // Cover art is passed on as received, without looking into the image.
        if (conn->raop_rtp) raop_rtp_set_coverart(conn->raop_rtp, data, datalen);
        else logger_log(raop->logger, LOGGER_WARNING, "RAOP not initialized at SET_PARAMETER coverart");
    } else if (!std::strcmp(content_type, "application/x-dmap-tagged")) {
        logger_log(raop->logger, LOGGER_INFO, "Got metadata of %d bytes", datalen);
        if (conn->raop_rtp) raop_rtp_set_metadata(conn->raop_rtp, data, datalen);
        else logger_log(raop->logger, LOGGER_WARNING, "RAOP not initialized at SET_PARAMETER metadata");
    }
}

void handle_flush(raop_conn_s* conn, http_request_t* request) {
    raop_t* raop = conn->raop;
    // -1 stands for no usable sequence number.
    int next_seq = -1;
    if (const char* info = http_request_get_header(request, "RTP-Info")) {
        logger_log(raop->logger, LOGGER_INFO, "Flush with RTP-Info: %s", info);
        if (!std::strncmp(info, "seq=", 4)) {
            long value = -1;
            // Parsing stops at the first non-digit, so "seq=1234;rtptime=99" gives 1234. The
            // number is read as a long so that 70000 is seen to be out of range instead of being
            // cut to 16 bits.
            const auto r = std::from_chars(info + 4, info + std::strlen(info), value);
            // A number outside 16 bits empties the buffer like no number at all.
            next_seq = r.ec == std::errc() && value >= 0 && value <= 0xffff ? int(value) : -1;
        }
    }
    if (conn->raop_rtp) raop_rtp_flush(conn->raop_rtp, next_seq);
    else logger_log(raop->logger, LOGGER_WARNING, "RAOP not initialized at FLUSH");
}

// Tells the application which stream ended, then asks for the connection to close whatever the
// body said. The audio session is not freed here but in raop_conn_destroy.
void handle_teardown(raop_conn_s* conn, http_request_t* request, http_response_t* response, const char* peer) {
    raop_t* raop = conn->raop;
    int datalen = 0;
    const char* data = http_request_get_data(request, &datalen);
    uint64_t type = 0, audio_format = 0;
    if (data && datalen > 0 && read_stream(data, datalen, &type, &audio_format)) {
        if (type == kTypeVideo && raop->callbacks.video_close) raop->callbacks.video_close(peer);
        else if (type == kTypeStreamEnd && raop->callbacks.teardown) raop->callbacks.teardown(peer, raop->callbacks.cls);
    }
    http_response_add_header(response, "Connection", "close");
    http_response_set_disconnect(response, 1);
}

// httpd_callbacks_t's conn_init: the connection server asked conn_peer about this peer already.
void* conn_open(void* opaque, const unsigned char* local, int locallen, const unsigned char* remote, int remotelen) {
    auto* raop = static_cast<raop_t*>(opaque);
    // The lengths are checked before the copies below, whose targets hold 16 bytes. Null refuses
    // the connection.
    if (!local || !remote || (locallen != 4 && locallen != 16) || (remotelen != 4 && remotelen != 16)) return nullptr;
    log_address(raop->logger, "Local", local, locallen);
    log_address(raop->logger, "Remote", remote, remotelen);
    // Allocated without exceptions, so running out of memory is reported to the C-style caller as
    // null.
    auto* conn = new (std::nothrow) raop_conn_s;
    if (!conn) return nullptr;
    conn->raop = raop;
    std::memcpy(conn->local, local, size_t(locallen));
    conn->locallen = locallen;
    std::memcpy(conn->remote, remote, size_t(remotelen));
    conn->remotelen = remotelen;
    digest_generate_nonce(conn->nonce, sizeof conn->nonce);
    return conn;
}

}  // namespace

// Entry for callers that bypass the connection server. It applies the same peer check, which
// conn_open itself leaves out.
extern "C" void* raop_conn_init(void* opaque, const unsigned char* local, int locallen, const unsigned char* remote,
                                int remotelen) {
    // As the connection server does: the peer first, before anything is logged about it.
    if (conn_peer(opaque, remote, remotelen) == HTTPD_PEER_REFUSED) return nullptr;
    return conn_open(opaque, local, locallen, remote, remotelen);
}

// Builds the response for one request and hands it over through out. Password check, challenge and
// method come in that order, and the first two can end the request early.
extern "C" void raop_conn_request(void* ptr, http_request_t* request, http_response_t** out) {
    auto* conn = static_cast<raop_conn_s*>(ptr);
    raop_t* raop = conn->raop;
    const char* method = http_request_get_method(request);
    const char* cseq = http_request_get_header(request, "CSeq");
    // A request without a method or CSeq gets no response, and out is left as it was: the CSeq has
    // to be echoed for the sender to pair the two.
    if (!method || !cseq) return;
    const char* url = http_request_get_url(request);
    if (!url) url = "";

    char peer[128] = {};
    if (conn->remotelen >= 4)
        std::snprintf(peer, sizeof peer, "%d.%d.%d.%d", conn->remote[0], conn->remote[1], conn->remote[2], conn->remote[3]);

    const bool options = !std::strcmp(method, "OPTIONS");
    // OPTIONS passes without a password, so a sender can ask for the methods before it logs in.
    if (raop->password[0] && !options) {
        const char* authorization = http_request_get_header(request, "Authorization");
        if (!digest_is_valid(kRealm, raop->password, conn->nonce, method, url, authorization)) {
            http_response_t* r = http_response_init("RTSP/1.0", 401, "Unauthorized");
            // The nonce in the challenge is the one digest_is_valid checks the next attempt
            // against.
            const std::string challenge = std::string("Digest realm=\"") + kRealm + "\", nonce=\"" + conn->nonce + "\"";
            http_response_add_header(r, "CSeq", cseq);
            http_response_add_header(r, "WWW-Authenticate", challenge.c_str());
            http_response_finish(r, nullptr, 0);
            *out = r;
            return;
        }
    }

    http_response_t* response = http_response_init("RTSP/1.0", 200, "OK");
    if (!response) return;
    // Comes after the password check, but OPTIONS is exempt from it, so the notice runs with or
    // without a password.
    if (options && raop->callbacks.options_notice) raop->callbacks.options_notice(peer);
    http_response_add_header(response, "CSeq", cseq);
    http_response_add_header(response, "Apple-Jack-Status", "connected; type=analog");

    // A request with a challenge is answered by the signature alone. The method is not dispatched,
    // so an OPTIONS carrying one gets no Public header.
    if (const char* challenge = http_request_get_header(request, "Apple-Challenge")) {
        // Zeroed first: a failed signature sends an empty value, never stray bytes.
        char signature[512] = {};
        // The local address goes into the signature, which is why conn_open keeps it, along with
        // the hardware address given to raop_start.
        rsakey_sign(raop->rsakey, signature, sizeof signature, challenge, conn->local, conn->locallen, raop->hwaddr,
                    raop->hwaddrlen);
        http_response_add_header(response, "Apple-Response", signature);
        logger_log(raop->logger, LOGGER_DEBUG, "Got challenge: %s", challenge);
        logger_log(raop->logger, LOGGER_DEBUG, "Got response: %s", signature);
        http_response_finish(response, nullptr, 0);
        *out = response;
        return;
    }

    std::string body;
    if (!std::strcmp(method, "POST")) {
        if (!std::strcmp(url, "/auth-setup")) {
            int datalen = 0;
            const char* data = http_request_get_data(request, &datalen);
            // The reply to /auth-setup is the request's own body. Any other POST gets an empty
            // 200, as does a method not listed below.
            if (data && datalen > 0) body.assign(data, size_t(datalen));
        }
    } else if (options) {
        http_response_add_header(response, "Public", kPublic);
    } else if (!std::strcmp(method, "ANNOUNCE")) {
        handle_announce(conn, request, response);
    } else if (!std::strcmp(method, "SETUP")) {
        bool has_body = false;
        body = handle_setup(conn, request, response, peer, &has_body);
        if (has_body) http_response_add_header(response, "Session", kSessionId);
    } else if (!std::strcmp(method, "RECORD")) {
        http_response_add_header(response, "Audio-Latency", "3750");
    } else if (!std::strcmp(method, "GET_PARAMETER")) {
        http_response_add_header(response, "Content-Type", "text/parameters");
        body = kVolumeReply;
    } else if (!std::strcmp(method, "SET_PARAMETER")) {
        handle_set_parameter(conn, request);
    } else if (!std::strcmp(method, "FLUSH")) {
        handle_flush(conn, request);
    } else if (!std::strcmp(method, "TEARDOWN")) {
        handle_teardown(conn, request, response, peer);
    }
    // The headers must be complete by now, as finish closes the response with its body. The length
    // is passed explicitly because a property list may contain zero bytes.
    http_response_finish(response, body.data(), int(body.size()));
    *out = response;
}

// The session goes before the connection that holds the only pointer to it here. It may be null if
// no session was made.
extern "C" void raop_conn_destroy(void* ptr) {
    auto* conn = static_cast<raop_conn_s*>(ptr);
    if (!conn) return;
    raop_rtp_destroy(conn->raop_rtp);
    delete conn;
}

// Creates a server that does not listen yet. Returns null when a required callback is missing or a
// part cannot be created; pemkey must be non-null and max_clients from 1 to 99.
raop_t* raop_init(int max_clients, raop_callbacks_t* callbacks, const char* pemkey) {
    assert(callbacks && pemkey);
    assert(max_clients > 0 && max_clients < 100);
    // The three audio callbacks are mandatory; the optional ones are tested for null where they
    // are called.
    if (!callbacks->audio_init || !callbacks->audio_process || !callbacks->audio_destroy) return nullptr;
    auto* raop = new (std::nothrow) raop_s;
    if (!raop) return nullptr;
    raop->logger = logger_init();
    raop->rsakey = rsakey_init_pem(pemkey);
    httpd_callbacks_t httpd_cbs{};
    // Comes back as the opaque argument of conn_peer and conn_open, which cast it to raop_t.
    httpd_cbs.opaque = raop;
    httpd_cbs.conn_init = conn_open;
    httpd_cbs.conn_request = raop_conn_request;
    httpd_cbs.conn_destroy = raop_conn_destroy;
    httpd_cbs.conn_peer = conn_peer;
    // The server needs the logger, so it is not attempted without one; the check below then cleans
    // up whatever was created.
    raop->httpd = raop->logger ? httpd_init(raop->logger, &httpd_cbs, max_clients) : nullptr;
    if (!raop->logger || !raop->rsakey || !raop->httpd) {
        httpd_destroy(raop->httpd);
        rsakey_destroy(raop->rsakey);
        if (raop->logger) logger_destroy(raop->logger);
        delete raop;
        return nullptr;
    }
    // The table is copied, so the caller's struct need not outlive this call. Sessions later get
    // the address of this copy.
    raop->callbacks = *callbacks;
    return raop;
}

void raop_set_log_level(raop_t* raop, int level) {
    assert(raop);
    logger_set_level(raop->logger, level);
}

void raop_set_log_callback(raop_t* raop, logger_callback_t callback, void* cls) {
    assert(raop);
    logger_set_callback(raop->logger, callback, cls);
}

// Applies to the listener and to audio sessions created afterwards; null, like an empty string,
// sets no particular address for sessions.
void raop_set_bind_address(raop_t* raop, const char* address) {
    assert(raop);
    raop->bind_address = address ? address : "";
    httpd_set_bind_address(raop->httpd, address);
}

// Takes a dotted IPv4 address. Null or text that does not parse withdraws the permission, leaving
// loopback peers only.
void raop_set_allowed_peer(raop_t* raop, const char* address) {
    assert(raop);
    std::lock_guard<std::mutex> lock(raop->peer_mutex);
    raop->has_allowed = false;
    // Forgets the last refusal, so an address still refused under the new setting is logged once
    // more.
    raop->last_refused_len = 0;
    in_addr a{};
    if (address && inet_pton(AF_INET, address, &a) == 1) {
        // inet_pton writes network order, the order peer_kind compares in.
        std::memcpy(raop->allowed, &a, 4);
        raop->has_allowed = true;
    }
}

// Both lengths are checked before anything is stored, so a refused call keeps the earlier password
// and hardware address. A null password means no authentication.
int raop_start(raop_t* raop, unsigned short* port, const char* hwaddr, int hwaddrlen, const char* password) {
    assert(raop && port && (hwaddr || hwaddrlen == 0));
    if (hwaddrlen > 6 || hwaddrlen < 0) return -1;
    if (password && std::strlen(password) > 64) return -1;
    // Cleared whole, so a shorter password leaves no tail of a longer one and the final zero is
    // always there.
    std::memset(raop->password, 0, sizeof raop->password);
    if (password) std::memcpy(raop->password, password, std::strlen(password));
    if (hwaddrlen) std::memcpy(raop->hwaddr, hwaddr, size_t(hwaddrlen));
    raop->hwaddrlen = hwaddrlen;
    // Last, because the request handlers read the password and hardware address without a lock.
    return httpd_start(raop->httpd, port);
}

int raop_is_running(raop_t* raop) {
    assert(raop);
    return httpd_is_running(raop->httpd);
}

void raop_reset(raop_t* raop) {
    assert(raop);
    httpd_reset(raop->httpd);
}

void raop_stop(raop_t* raop) {
    assert(raop);
    httpd_stop(raop->httpd);
}

void raop_destroy(raop_t* raop) {
    if (!raop) return;
    // The server stops and goes first: its callbacks hold the raop pointer and use the key and the
    // logger freed after it.
    raop_stop(raop);
    httpd_destroy(raop->httpd);
    rsakey_destroy(raop->rsakey);
    logger_destroy(raop->logger);
    std::memset(raop->password, 0, sizeof raop->password);
    delete raop;
}
