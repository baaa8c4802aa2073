// The receiver service: the application's entries bound to the RTSP/RAOP server and the mirror
// stream server on their fixed ports.
#include "airplay.h"
#include "internal/raop.h"
#include "internal/raop_callbacks.h"
#include "internal/tcpserver.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>

// Ties the application's callback record to two servers, one for RTSP and audio and one for the
// mirror stream, and manages them as one service. Init creates the servers and fills a callback
// table whose entries forward to the application or just print a line; nothing is started until
// airplay_raopservice_start. The forwarding functions find the application through one
// process-wide pointer, while ports and errors are kept in the service. Start and stop exclude
// each other through the mutex, and the atomics let the status functions read without it.
struct airplay_raopservice_s {
    raop_t* raop = nullptr;
    tcpserver_t* tcpserver = nullptr;
    raop_callbacks_t callbacks{};
    std::mutex mutex;

    std::string bind_address;
    unsigned short mirror_port = AIRPLAY_MIRROR_PORT;
    unsigned short rtsp_port = AIRPLAY_RTSP_PORT;
    std::atomic<unsigned short> rtsp_bound{0};
    std::atomic<int> mirror_error{0};
    std::atomic<int> rtsp_error{0};
};

namespace {

// The application's record of the latest init; it lives for the whole run.
std::atomic<const IFPCallBack*> g_ifp_callbacks{nullptr};

// The fixed hardware address signed into challenge answers (locally administered).
const char kHardwareId[6] = {0x02, 0x51, 0x56, 0x52, 0x43, 0x56};

// These entries only print, so volume, flush, metadata and cover art do not reach the application.
void print_video_setup(const char*) { std::printf("video_setup\n"); }
void print_video_close(const char*) { std::printf("video_close\n"); }
void print_audio_flush(void*, void*) { std::printf("audio_flush\n"); }
void print_audio_set_volume(void*, void*, float) { std::printf("audio_set_volume\n"); }
void print_audio_set_metadata(void*, void*, const void*, int) { std::printf("audio_set_metadata\n"); }
void print_audio_set_coverart(void*, void*, const void*, int) { std::printf("audio_set_coverart\n"); }
void ignore_options(const char*) {}

void teardown(const char* peer, void* cls) {
    // Loaded once, so the null tests and the call see the same record even if another init
    // replaces it meanwhile. The other forwarding functions do likewise.
    const IFPCallBack* ifp = g_ifp_callbacks.load();
    if (ifp && ifp->connect_lost) ifp->connect_lost(const_cast<char*>(peer), cls);
}

// Without an application entry the session is null, and that null is what the later audio
// callbacks receive.
void* audio_init(void* cls, void* cls2, int bits, int channels, int samplerate, const char* peer, RaopAudioType type) {
    const IFPCallBack* ifp = g_ifp_callbacks.load();
    if (!ifp || !ifp->audio_init) return nullptr;
    return ifp->audio_init(cls, cls2, bits, channels, samplerate, peer, int(type));
}

void audio_process(void* cls, void* cls2, void* session, const char* peer, const void* data, int length,
                   RaopAudioType type) {
    const IFPCallBack* ifp = g_ifp_callbacks.load();
    if (ifp && ifp->audio_data) ifp->audio_data(cls, cls2, session, peer, data, length, int(type));
}

void audio_destroy(void* cls, void* cls2, void* session, const char* peer, RaopAudioType type) {
    const IFPCallBack* ifp = g_ifp_callbacks.load();
    if (ifp && ifp->audio_stop) ifp->audio_stop(cls, cls2, session, peer, int(type));
}

// One complete media packet from the mirror stream server, on its thread.
void video_process_data(const char* peer, const uint8_t* payload, int length, int type) {
    const IFPCallBack* ifp = g_ifp_callbacks.load();
    if (!ifp || !ifp->video_data) return;
    // The type splits into two values for the application: 256 gives kind 0, flag 0; 257 gives 0,
    // 1; 512 gives 1, 0; 513 gives 1, 1. Other types are dropped.
    int kind = 0;
    int flag = 0;
    switch (type) {
    case 256:
        // Parameter sets are short; anything this long is not a set of them.
        if (length >= 1024) return;
        std::printf("------00000------play sps pps %d--------\n", length);
        break;
    case 257:
        flag = 1;
        break;
    case 512:
        kind = 1;
        break;
    case 513:
        kind = 1;
        flag = 1;
        break;
    default:
        return;
    }
    // The context is read from the record at each call, whereas the audio entries get the cls
    // stored at init.
    ifp->video_data(kind, payload, uint32_t(length), flag, ifp->context, peer);
}

void print_log(void*, int level, const char* message) { std::printf("RAOP LOG(%d): %s\n", level, message); }

}  // namespace

void airplay_raopservice_config_default(airplay_raopservice_config_t* config) {
    if (!config) return;
    *config = airplay_raopservice_config_t{};
    config->mirror_port = AIRPLAY_MIRROR_PORT;
    config->rtsp_port = AIRPLAY_RTSP_PORT;
}

// Returns a service even when a server could not be created. Without pem_key there is no RTSP
// server, and the later functions test raop for null.
airplay_raopservice_t* airplay_raopservice_init(const IFPCallBack* ifp, const airplay_raopservice_config_t* config) {
    airplay_raopservice_config_t defaults;
    airplay_raopservice_config_default(&defaults);
    if (!config) config = &defaults;

    // Replaces the record for the whole process, so services created earlier call the new one too.
    // The record is not copied and must stay alive while callbacks can arrive.
    g_ifp_callbacks.store(ifp);
    auto* service = new airplay_raopservice_s;
    // Copied, so the caller's string may go away after init.
    service->bind_address = config->bind_address ? config->bind_address : "";
    service->mirror_port = config->mirror_port;
    service->rtsp_port = config->rtsp_port;

    // A reference into the service, so the address given to both servers stays valid until the
    // service is deleted. audio_set_progress is not assigned and stays null, so callers have to
    // test it as process_events does.
    raop_callbacks_t& cb = service->callbacks;
    cb.cls = ifp ? ifp->context : nullptr;
    cb.cls2 = nullptr;
    cb.video_setup = print_video_setup;
    cb.video_close = print_video_close;
    cb.teardown = teardown;
    cb.options_notice = ignore_options;
    cb.video_process_data = video_process_data;
    cb.audio_init = audio_init;
    cb.audio_process = audio_process;
    cb.audio_destroy = audio_destroy;
    cb.audio_flush = print_audio_flush;
    cb.audio_set_volume = print_audio_set_volume;
    cb.audio_set_metadata = print_audio_set_metadata;
    cb.audio_set_coverart = print_audio_set_coverart;

    if (config->pem_key) service->raop = raop_init(AIRPLAY_RTSP_MAX_CONNECTIONS, &cb, config->pem_key);
    service->tcpserver = tcpserver_init(config->mirror_port, &cb);
    if (service->tcpserver) {
        tcpserver_set_bind_address(service->tcpserver, service->bind_address.c_str());
        tcpserver_set_allowed_peer(service->tcpserver, config->allowed_peer);
    }
    if (service->raop) {
        raop_set_log_level(service->raop, 8);
        raop_set_log_callback(service->raop, print_log, nullptr);
        raop_set_bind_address(service->raop, service->bind_address.c_str());
        raop_set_allowed_peer(service->raop, config->allowed_peer);
        std::printf("\n\n--[%d] DizAvid init success.\n", config->mirror_port);
    } else {
        std::printf("\n\n--[%d] DizAvid init falied.\n", config->mirror_port);
    }
    return service;
}

// Starts the mirror server first, then RTSP; a failure of the first does not keep the second from
// starting. Each result is stored for the error functions.
void airplay_raopservice_start(airplay_raopservice_t* service) {
    if (!service) return;
    std::lock_guard<std::mutex> lock(service->mutex);
    // An errno of 0 is replaced by EIO, so a failure cannot read as success.
    service->mirror_error.store(tcpserver_start(service->tcpserver) < 0 ? (errno ? errno : EIO) : 0);
    if (!service->raop) return;
    // A local copy, because raop_start gets a pointer to it. What it holds afterwards is published
    // as rtsp_bound, while rtsp_port keeps the configured value.
    unsigned short port = service->rtsp_port;
    const int result = raop_start(service->raop, &port, kHardwareId, 6, nullptr);
    // Saved at once, since the calls that follow may change errno.
    const int err = errno;
    if (result >= 0) {
        service->rtsp_bound.store(port);
        service->rtsp_error.store(0);
        std::printf("--[%d] DizAvid start success.\n\n\n", service->rtsp_port);
    } else {
        service->rtsp_error.store(err ? err : EIO);
        std::printf("--[%d] DizAvid start failed.\n\n\n", service->rtsp_port);
    }
    // Output to a pipe or file is buffered; this makes the lines above appear now.
    std::fflush(stdout);
}

// Clears the bound port but leaves the stored errors as the last start set them.
void airplay_raopservice_stop(airplay_raopservice_t* service) {
    if (!service) return;
    std::lock_guard<std::mutex> lock(service->mutex);
    tcpserver_stop(service->tcpserver);
    if (service->raop) raop_stop(service->raop);
    service->rtsp_bound.store(0);
}

// Takes no lock, so no other call on the service may be in progress. The servers go first because
// they were given callbacks that live in the service.
void airplay_raopservice_destroy(airplay_raopservice_t* service) {
    if (!service) return;
    tcpserver_destroy(service->tcpserver);
    raop_destroy(service->raop);
    delete service;
}

// Passes the address to whichever servers exist. The service keeps no copy of it.
void airplay_raopservice_set_allowed_peer(airplay_raopservice_t* service, const char* address) {
    if (!service) return;
    if (service->tcpserver) tcpserver_set_allowed_peer(service->tcpserver, address);
    if (service->raop) raop_set_allowed_peer(service->raop, address);
}

unsigned short airplay_raopservice_mirror_port(airplay_raopservice_t* service) {
    return service && service->tcpserver ? tcpserver_listening_port(service->tcpserver) : 0;
}

// Also asks the server whether it is running, so a port left from an earlier start is not reported
// once the server has ended.
unsigned short airplay_raopservice_rtsp_port(airplay_raopservice_t* service) {
    if (!service || !service->raop || !raop_is_running(service->raop)) return 0;
    return service->rtsp_bound.load();
}

// 0 also stands for a null service or one not started yet, so it does not prove that the server is
// up.
int airplay_raopservice_mirror_error(airplay_raopservice_t* service) { return service ? service->mirror_error.load() : 0; }

int airplay_raopservice_rtsp_error(airplay_raopservice_t* service) { return service ? service->rtsp_error.load() : 0; }
