#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

class WorkerClock;

// A descriptor that ends every wait of a camera control worker once signalled; it stays
// signalled, so a stopping worker never blocks again.
class ByomWake {
public:
    ByomWake();
    ~ByomWake();
    ByomWake(const ByomWake&) = delete;
    ByomWake& operator=(const ByomWake&) = delete;

    int fd() const { return fd_; }
    void signal();
    // Clears the signal, for a worker started again after a stop.
    void reset();

private:
    int fd_ = -1;
};

// What every socket routine of the camera control clients waits with: the clock that bounds
// the wait and the wake descriptor that cuts it short.
struct ByomIo {
    WorkerClock* clock = nullptr;
    int wakeFd = -1;
};

// The receiver's address must be dotted IPv4 text: it goes into request lines and connects.
bool byom_is_ipv4(const char* host);

// Connects to host:port (kind 1 UDP, else TCP). Waits up to timeoutMs for the connection
// (-1: without a limit of its own); a wake ends the wait. Returns the descriptor or -1.
int byom_socket_connect(const ByomIo& io, const char* host, int port, int kind, int timeoutMs);

// Waits for fd to become readable (mode 0), writable (1) or to report an exception (2), for
// at most ms milliseconds (0: without a limit). Returns the ready count, 0 at the time limit,
// -1 on error or when woken.
int byom_socket_check_fd(const ByomIo& io, int fd, int mode, int ms);

// One receive after waiting up to ms (0: without a limit) for readability. Returns the count
// (0 when the peer closed or at the time limit), or -1 on error or when woken.
ssize_t byom_socket_recv(const ByomIo& io, int fd, char* buffer, size_t length, int ms);

// One send after waiting up to ms for writability. Returns the count (0 at the time limit),
// or -1 on error or when woken.
ssize_t byom_socket_send(const ByomIo& io, int fd, const char* bytes, size_t length, int ms);

int byom_socket_close(int fd);

// The millisecond clock of the newer channel's heartbeat, kept to 32 bits as the channel
// always had it; intervals are compared as unsigned differences, so a wrap makes the next
// heartbeat due at once rather than never.
int64_t byom_now_ms(const WorkerClock& clock);
