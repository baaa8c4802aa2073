#pragma once
// Loopback clients and log capture for the receiver library's tests.

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace airplaytest {

// A blocking TCP client on loopback; every read gives up after a generous deadline.
class Client {
public:
    // from: the loopback address the client connects from (another "machine"), or the system's choice.
    explicit Client(unsigned short port, const char* address = "127.0.0.1", int rcvbuf = 0, const char* from = nullptr) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        if (from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, from, &local.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        timeval tv{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        inet_pton(AF_INET, address, &sin.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool send(const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            const ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += size_t(n);
        }
        return true;
    }
    // One whole response (headers and a Content-Length body), or "" on EOF or deadline.
    std::string readResponse() {
        for (;;) {
            const size_t end = buf_.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t bodyLen = 0;
                const size_t cl = buf_.find("Content-Length: ");
                if (cl != std::string::npos && cl < end) bodyLen = std::stoul(buf_.substr(cl + 16));
                if (buf_.size() >= end + 4 + bodyLen) {
                    std::string r = buf_.substr(0, end + 4 + bodyLen);
                    buf_.erase(0, end + 4 + bodyLen);
                    return r;
                }
            }
            if (!fill()) return {};
        }
    }
    // True when the server closed the connection (EOF or reset) before the deadline.
    bool waitClosed() {
        for (;;) {
            char b[4096];
            const ssize_t n = ::recv(fd_, b, sizeof b, 0);
            if (n == 0) return true;
            if (n < 0) return errno == ECONNRESET;
            buf_.append(b, size_t(n));
        }
    }
    const std::string& pending() const { return buf_; }

private:
    bool fill() {
        char b[4096];
        const ssize_t n = ::recv(fd_, b, sizeof b, 0);
        if (n <= 0) return false;
        buf_.append(b, size_t(n));
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
    std::string buf_;
};

// What callbacks reported, in order, for tests to wait on.
struct EventLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> list;

    void add(const std::string& e) {
        std::lock_guard<std::mutex> lock(mutex);
        list.push_back(e);
        changed.notify_all();
    }
    // With the mutex held (inside a waitFor predicate).
    bool hasLocked(const std::string& e) const { return std::find(list.begin(), list.end(), e) != list.end(); }
    bool contains(const std::string& e) {
        std::lock_guard<std::mutex> lock(mutex);
        return hasLocked(e);
    }
    // Waits, with a generous deadline, until pred holds; pred runs with the mutex held.
    bool waitFor(const std::function<bool()>& pred) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), pred);
    }
    bool waitEvent(const std::string& e) {
        return waitFor([&] { return hasLocked(e); });
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return list;
    }
};

// Collects a logger's messages.
struct LogLines {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;
    static void callback(void* cls, int level, const char* msg) {
        auto* self = static_cast<LogLines*>(cls);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.emplace_back(level, msg);
    }
    bool contains(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& l : lines)
            if (l.second.find(text) != std::string::npos) return true;
        return false;
    }
    // Waits (with a generous deadline) until a line with text was logged.
    bool waitFor(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!contains(text)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};

// Runs body on a thread of its own in a network namespace of its own, with the loopback
// interface up and each of addresses (dotted IPv4) on it too, so that a test has peers whose
// addresses are not loopback; the servers body starts inherit the namespace with their threads.
// False, without running body, where the process may not make one (it needs CAP_NET_ADMIN).
inline bool inPrivateNetwork(const std::vector<std::string>& addresses, const std::function<void()>& body) {
    bool made = false;
    std::thread inside([&] {
        if (unshare(CLONE_NEWNET) != 0) return;
        std::string setup = "ip link set lo up";
        for (const std::string& a : addresses) setup += " && ip addr add " + a + "/32 dev lo";
        if (std::system(setup.c_str()) != 0) return;
        made = true;
        body();
    });
    inside.join();
    return made;
}

// "10.200.0.1" to "10.200.0.<count>": addresses of peers that are not loopback, for
// inPrivateNetwork.
inline std::vector<std::string> strangerAddresses(int count) {
    std::vector<std::string> out;
    for (int i = 1; i <= count; ++i) out.push_back("10.200.0." + std::to_string(i));
    return out;
}

}  // namespace airplaytest
