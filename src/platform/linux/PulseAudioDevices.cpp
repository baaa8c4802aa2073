#include "platform/linux/PulseAudioDevices.h"

#include "platform/linux/PulseSession.h"

#include <pulse/pulseaudio.h>

namespace {

constexpr const char* kDomain = PulseSession::kDomain;

struct Flagged {
    bool ok = true;
    QString text;
    uint32_t index = PA_INVALID_INDEX;
};

}  // namespace

OptionalError PulseAudioDevices::deviceNames(QStringList& names) {
    return PulseSession(timeoutMs_).listNames(&pa_context_get_sink_info_list, "sink list", names);
}

OptionalError PulseAudioDevices::defaultOutput(QString& name) {
    PulseSession s(timeoutMs_);
    if (auto err = s.connect()) return err;
    Flagged f;
    f.ok = false;
    auto* op = pa_context_get_server_info(
        s.context(),
        [](pa_context*, const pa_server_info* info, void* user) {
            auto* out = static_cast<Flagged*>(user);
            if (!info) return;
            out->ok = true;
            out->text = info->default_sink_name ? QString::fromUtf8(info->default_sink_name) : QString("");
        },
        &f);
    if (auto err = s.wait(op, "server info")) return err;
    if (!f.ok) return s.lastError("server info");
    name = f.text;
    return std::nullopt;
}

OptionalError PulseAudioDevices::setDefaultOutput(const QString& name) {
    if (name.isEmpty()) return Error{kDomain, PA_ERR_INVALID, "no output device named"};
    PulseSession s(timeoutMs_);
    if (auto err = s.connect()) return err;
    Flagged f;
    const QByteArray utf8 = name.toUtf8();
    auto* op = pa_context_set_default_sink(
        s.context(), utf8.constData(),
        [](pa_context*, int success, void* user) { static_cast<Flagged*>(user)->ok = success != 0; }, &f);
    if (auto err = s.wait(op, "set default sink")) return err;
    if (!f.ok) return s.lastError("set default sink");
    return std::nullopt;
}

OptionalError PulseAudioDevices::addVirtualOutput(const QString& name, int sampleRate, int channels) {
    if (name.isEmpty() || name.contains(QChar(' ')) || name.contains(QChar('\'')) || name.contains(QChar('"'))) {
        return Error{kDomain, PA_ERR_INVALID, "unusable device name"};
    }
    PulseSession s(timeoutMs_);
    if (auto err = s.connect()) return err;
    const QByteArray args = QString("sink_name=%1 sink_properties=device.description=%1 format=float32le rate=%2 channels=%3")
                                .arg(name, QString::number(sampleRate), QString::number(channels))
                                .toUtf8();
    Flagged f;
    auto* op = pa_context_load_module(
        s.context(), "module-null-sink", args.constData(),
        [](pa_context*, uint32_t index, void* user) { static_cast<Flagged*>(user)->index = index; }, &f);
    if (auto err = s.wait(op, "load module-null-sink")) return err;
    if (f.index == PA_INVALID_INDEX) return s.lastError("load module-null-sink");
    return std::nullopt;
}
