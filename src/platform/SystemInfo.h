#pragma once

#include <QString>

namespace SystemInfo {

// The processor's brand as /proc/cpuinfo tells it: the "model name" line on x86 ("Intel(R) Core(TM)
// i7-..."), "Apple" for Apple's own ARM cores (implementer 0x61); empty when it cannot be read.
QString cpuBrandText(const QString& cpuinfoPath = QStringLiteral("/proc/cpuinfo"));

}  // namespace SystemInfo

// Holds the system's idle-sleep inhibitor for as long as the object lives.
class IdleSleepInhibitor {
public:
    IdleSleepInhibitor() = default;
    ~IdleSleepInhibitor();
    IdleSleepInhibitor(const IdleSleepInhibitor&) = delete;
    IdleSleepInhibitor& operator=(const IdleSleepInhibitor&) = delete;

    // Asks systemd-logind for an "idle" block; false where there is no logind (the app runs on).
    bool begin(const QString& who, const QString& reason);
    bool isHeld() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};
