#pragma once

#include "platform/Error.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

// What a capture delivers: interleaved signed 16-bit little-endian PCM.
struct AudioCaptureFormat {
    int sampleRate = 44100;
    int channels = 2;
};

// A running capture. Going away stops it; no samples are handed over after that.
class AudioCaptureSession {
public:
    virtual ~AudioCaptureSession() = default;
    virtual bool isRunning() const = 0;
};

// The system's sound recording devices. On Linux they are the sources of the PulseAudio server
// (PipeWire's included); the monitor of an output device carries what is played into it, so
// the virtual output device's sound is recorded from monitorOf(its name).
class AudioCapture {
public:
    // Samples in the order recorded, on the capture's own thread.
    using Samples = std::function<void(const QByteArray& pcm)>;

    virtual ~AudioCapture() = default;

    // The unique ids of every capture device, in the server's order.
    virtual OptionalError captureDeviceIds(QStringList& ids) = 0;
    // Records the device in the format until session goes; an error when it cannot start.
    virtual OptionalError startCapture(const QString& deviceId, const AudioCaptureFormat& format, Samples onSamples,
                                       std::unique_ptr<AudioCaptureSession>& session) = 0;

    static QString monitorOf(const QString& outputDeviceName) { return outputDeviceName + QStringLiteral(".monitor"); }

    // The process-wide capture: the PulseAudio server unless a test installed another.
    static AudioCapture& current();
    // Installs a capture (nullptr restores the system's). The caller keeps ownership.
    static void setCurrent(AudioCapture* capture);
};
