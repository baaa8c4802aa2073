#pragma once
// One generated receiver key per test run, kept in a file the openssl tool can read too.
#include "internal/crypto.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace airplaytest {

inline const std::string& testKeyPem() {
    static const std::string pem = [] {
        char* text = rsakey_generate_pem(2048);
        std::string s = text ? text : "";
        std::free(text);
        return s;
    }();
    return pem;
}

inline const std::string& testKeyPath() {
    static const std::string path = [] {
        char name[] = "/tmp/airplay-test-key-XXXXXX";
        const int fd = mkstemp(name);
        const std::string& pem = testKeyPem();
        if (fd >= 0) {
            (void)!write(fd, pem.data(), pem.size());
            close(fd);
        }
        std::atexit([] { unlink(testKeyPath().c_str()); });
        return std::string(name);
    }();
    return path;
}

// Runs a shell command and returns its standard output.
inline std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

inline std::string writeTemp(const std::string& bytes) {
    char name[] = "/tmp/airplay-test-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) {
        (void)!write(fd, bytes.data(), bytes.size());
        close(fd);
    }
    return name;
}

}  // namespace airplaytest
