#include "platform/VirtualMicrophone.h"

#include "platform/FreshStart.h"
#include "platform/linux/PulseVirtualMicrophone.h"

#include <atomic>

namespace {
std::atomic<VirtualMicrophone*> g_installedMicrophone{nullptr};
[[maybe_unused]] const bool kVirtualMicrophoneFreshStart = FreshStart::registerReset([] { VirtualMicrophone::setCurrent(nullptr); });
constexpr int kMaxDescriptionLength = 64;
}  // namespace

QString VirtualMicrophone::cleanDescription(const QString& description) {
    QString out;
    out.reserve(description.size());
    for (const QChar c : description) {
        const bool keep = c.isLetterOrNumber() || c == QChar('-') || c == QChar('_') || c == QChar('.') ||
                          c == QChar('(') || c == QChar(')') || c == QChar('&') || c == QChar('+') || c == QChar(',');
        out += keep ? c : QChar(' ');
    }
    out = out.simplified();
    if (out.size() > kMaxDescriptionLength) out = out.left(kMaxDescriptionLength).trimmed();
    return out;
}

VirtualMicrophone& VirtualMicrophone::current() {
    if (VirtualMicrophone* m = g_installedMicrophone.load()) return *m;
    static PulseVirtualMicrophone system;
    return system;
}

void VirtualMicrophone::setCurrent(VirtualMicrophone* microphone) { g_installedMicrophone.store(microphone); }
