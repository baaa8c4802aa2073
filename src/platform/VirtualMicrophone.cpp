/*
 * Reduces a free text to a device description and gives access to the process-wide microphone,
 * PulseAudio's unless another was set.
 */
#include "platform/VirtualMicrophone.h"

#include "platform/Installed.h"
#include "platform/linux/PulseVirtualMicrophone.h"

namespace {
constexpr int kMaxDescriptionLength = 64;
}  // namespace

QString VirtualMicrophone::cleanDescription(const QString& description) {
    QString out;
    out.reserve(description.size());
    for (const QChar c : description) {
        const bool keep = c.isLetterOrNumber() || c == QChar('-') || c == QChar('_') || c == QChar('.') ||
                          c == QChar('(') || c == QChar(')') || c == QChar('&') || c == QChar('+') || c == QChar(',');
        // A space in place of a dropped character keeps words apart: "Ann's/Desk" becomes "Ann s
        // Desk".
        out += keep ? c : QChar(' ');
    }
    out = out.simplified();
    // The cut can fall just after a space, hence the second trim.
    if (out.size() > kMaxDescriptionLength) out = out.left(kMaxDescriptionLength).trimmed();
    return out;
}

VirtualMicrophone& VirtualMicrophone::current() { return Installed<VirtualMicrophone>::orSystem<PulseVirtualMicrophone>(); }

void VirtualMicrophone::setCurrent(VirtualMicrophone* microphone) { Installed<VirtualMicrophone>::set(microphone); }
