#pragma once
// The RTSP/RAOP server's connection callbacks, reachable without sockets so the request
// handler can be fuzzed. Not part of the library's interface.
#include "airplay.h"

extern "C" {
void* raop_conn_init(void* opaque, const unsigned char* local, int locallen, const unsigned char* remote, int remotelen);
void raop_conn_request(void* ptr, http_request_t* request, http_response_t** response);
void raop_conn_destroy(void* ptr);
}

// The system's monotonic clock and poll(), for a server not given another clock.
airplay_clock_t airplay_system_clock();
