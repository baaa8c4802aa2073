#include "platform/linux/PulseAudioDevices.h"

#include "platform/linux/PulseSession.h"

#include <pulse/pulseaudio.h>

OptionalError PulseAudioDevices::deviceNames(QStringList& names) {
    return PulseSession(timeoutMs_).listNames(&pa_context_get_sink_info_list, "sink list", names);
}

OptionalError PulseAudioDevices::defaultOutput(QString& name) {
    PulseSession s(timeoutMs_);
    if (auto err = s.connect()) return err;
    return s.serverDefaults(&name, nullptr);
}

OptionalError PulseAudioDevices::setDefaultOutput(const QString& name) {
    if (name.isEmpty()) return Error{PulseSession::kDomain, PA_ERR_INVALID, "no output device named"};
    PulseSession s(timeoutMs_);
    if (auto err = s.connect()) return err;
    const QByteArray utf8 = name.toUtf8();
    return s.succeed("set default sink", &pa_context_set_default_sink, utf8.constData());
}

OptionalError PulseAudioDevices::addVirtualOutput(const QString& name, int sampleRate, int channels) {
    if (name.isEmpty() || name.contains(QChar(' ')) || name.contains(QChar('\'')) || name.contains(QChar('"'))) {
        return Error{PulseSession::kDomain, PA_ERR_INVALID, "unusable device name"};
    }
    PulseSession s(timeoutMs_);
    if (auto err = s.connect()) return err;
    const QByteArray args = QString("sink_name=%1 sink_properties=device.description=%1 format=float32le rate=%2 channels=%3")
                                .arg(name, QString::number(sampleRate), QString::number(channels))
                                .toUtf8();
    // Without rewinds: a sink rewinds to mix anew when a stream starts or a player catches up
    // after falling behind, and its monitor, which has passed on part of the first mix, then
    // drops a block of the new one: the start of the sound, or what follows the player's gap.
    const auto err = s.loadModule("module-null-sink", args + " norewinds=1");
    // A server that does not know the argument refuses the module: the device then still works.
    if (err && err->code == PA_ERR_MODINITFAILED) return s.loadModule("module-null-sink", args);
    return err;
}

OptionalError PulseAudioDevices::removeVirtualOutput(const QString& name) {
    PulseSession s(timeoutMs_);
    if (auto err = s.connect()) return err;
    std::vector<PulseSession::Module> modules;
    if (auto err = s.listModules(modules)) return err;
    const QString ours = QStringLiteral("sink_name=") + name;
    for (const PulseSession::Module& m : modules) {
        if (m.name != QLatin1String("module-null-sink") || !m.arguments.contains(ours)) continue;
        if (auto err = s.unloadModule(m.index)) return err;
    }
    return std::nullopt;
}
