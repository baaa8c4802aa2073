// Reader of the SDP text of an ANNOUNCE.
#include "internal/sdp.h"

#include <cassert>
#include <cstring>
#include <new>
#include <string>

// Cuts an SDP text into lines and keeps, for each known field, a pointer to its value. sdp_init
// copies the input, then writes terminators over line ends and parse_line over an attribute's
// colon, so the values are C strings inside that copy. The getters hand out those pointers, which
// stay valid until sdp_destroy; a field that was not found stays null.
struct sdp_s {
    std::string copy;
    const char* version = nullptr;
    const char* origin = nullptr;
    const char* connection = nullptr;
    const char* session = nullptr;
    const char* time = nullptr;
    const char* media = nullptr;
    const char* rtpmap = nullptr;
    const char* fmtp = nullptr;
    const char* rsaaeskey = nullptr;
    const char* fpaeskey = nullptr;
    const char* aesiv = nullptr;
    const char* min_latency = nullptr;
};

static void parse_line(sdp_s* sdp, char* line) {
    // The length check comes first so that line[1] exists; "v=" passes and gives an empty string,
    // not null.
    if (std::strlen(line) < 2 || line[1] != '=') return;
    char* value = line + 2;
    switch (line[0]) {
    case 'v': sdp->version = value; return;
    case 'o': sdp->origin = value; return;
    case 's': sdp->session = value; return;
    case 'c': sdp->connection = value; return;
    case 't': sdp->time = value; return;
    case 'm': sdp->media = value; return;
    case 'a': break;
    default: return;
    }
    // Splits at the first colon only: "rtpmap:96 L16" becomes the name "rtpmap" and the value "96
    // L16", and later colons stay in the value.
    char* colon = std::strchr(value, ':');
    if (!colon) return;
    *colon = '\0';
    const char* attr = colon + 1;
    if (!std::strcmp(value, "rtpmap")) {
        // The first rtpmap and fmtp win; for the fields set without such a check, a repeated line
        // replaces the earlier value.
        if (!sdp->rtpmap) sdp->rtpmap = attr;
    } else if (!std::strcmp(value, "fmtp")) {
        if (!sdp->fmtp) sdp->fmtp = attr;
    } else if (!std::strcmp(value, "rsaaeskey")) {
        sdp->rsaaeskey = attr;
    } else if (!std::strcmp(value, "fpaeskey")) {
        sdp->fpaeskey = attr;
    } else if (!std::strcmp(value, "aesiv")) {
        sdp->aesiv = attr;
    } else if (!std::strcmp(value, "min-latency")) {
        sdp->min_latency = attr;
    }
}

sdp_t* sdp_init(const char* sdpdata, int sdpdatalen) {
    auto* sdp = new (std::nothrow) sdp_s;
    if (!sdp) return nullptr;
    // Null or empty input leaves the copy empty, so the result is a valid object with all fields
    // null.
    if (sdpdata && sdpdatalen > 0) sdp->copy.assign(sdpdata, size_t(sdpdatalen));
    // Pointers below point into the copy, which never changes size again.
    char* text = sdp->copy.data();
    const size_t n = sdp->copy.size();
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        if (text[i] != '\n') continue;
        text[i] = '\0';
        // With "v=0\r\n" at start 0, i is 4 and the '\r' at 3 is cut too; i > start keeps an empty
        // line from reaching back before its own start.
        if (i > start && text[i - 1] == '\r') text[i - 1] = '\0';
        parse_line(sdp, text + start);
        start = i + 1;
    }
    return sdp;
}

#define SDP_GETTER(name)                          \
    const char* sdp_get_##name(sdp_t* sdp) {      \
        assert(sdp);                              \
        return sdp->name;                         \
    }
SDP_GETTER(version)
SDP_GETTER(origin)
SDP_GETTER(session)
SDP_GETTER(connection)
SDP_GETTER(time)
SDP_GETTER(media)
SDP_GETTER(rtpmap)
SDP_GETTER(fmtp)
SDP_GETTER(rsaaeskey)
SDP_GETTER(fpaeskey)
SDP_GETTER(aesiv)
SDP_GETTER(min_latency)
#undef SDP_GETTER

void sdp_destroy(sdp_t* sdp) { delete sdp; }
