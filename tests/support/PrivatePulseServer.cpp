/*
 * Runs a PulseAudio daemon as a child process and points this process at it by changing
 * PULSE_SERVER. The constructor saves the variable, start() replaces it and stop() puts it back,
 * whereas kill() leaves it in place for a restart. hold() and release() suspend and resume the
 * daemon through signals, with held_ recording which of them is due. Sound is played by separate
 * pacat processes that get the same private environment as the daemon.
 */
#include "PrivatePulseServer.h"

#include "TestSupport.h"
#include "platform/linux/PulseAudioDevices.h"

#include <QDir>
#include <QStandardPaths>
#include <csignal>

PrivatePulseServer::PrivatePulseServer() {
    // qgetenv() gives an empty array for both an unset and an empty variable, so this flag tells
    // stop() whether to restore or unset it.
    hadServer_ = qEnvironmentVariableIsSet("PULSE_SERVER");
    savedServer_ = qgetenv("PULSE_SERVER");
}

PrivatePulseServer::~PrivatePulseServer() { stop(); }

QString PrivatePulseServer::serverString() const { return "unix:" + dir_.filePath("native"); }

QProcessEnvironment PrivatePulseServer::environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME"}) {
        env.insert(name, dir_.path());
    }
    env.insert("PULSE_RUNTIME_PATH", dir_.filePath("runtime"));
    env.insert("PULSE_STATE_PATH", dir_.filePath("state"));
    env.insert("PULSE_SERVER", serverString());
    // Never the user's session bus, display or configuration.
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    env.remove("DISPLAY");
    env.remove("PULSE_CLIENTCONFIG");
    return env;
}

bool PrivatePulseServer::start(const QString& ownOutput) {
    const QString exe = QStandardPaths::findExecutable("pulseaudio");
    if (exe.isEmpty()) {
        failure_ = "pulseaudio is not installed";
        return false;
    }
    if (!dir_.isValid()) {
        failure_ = "no temporary folder";
        return false;
    }
    QDir(dir_.path()).mkpath("runtime");
    QDir(dir_.path()).mkpath("state");
    daemon_.setProcessEnvironment(environment());
    // With stderr merged in, the readAll() below can put the daemon's log into failure_.
    daemon_.setProcessChannelMode(QProcess::MergedChannels);
    // --system=false with -n: a per-user daemon even as root, with only these modules.
    daemon_.start(exe, {"-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1", "--disallow-exit",
                        "--disallow-module-loading=false", "--use-pid-file=false", "--log-target=stderr",
                        "--log-level=error", "-L",
                        QString("module-native-protocol-unix socket=%1 auth-anonymous=1").arg(dir_.filePath("native")),
                        "-L", QString("module-null-sink sink_name=%1").arg(ownOutput)});
    if (!daemon_.waitForStarted(5000)) {
        failure_ = "pulseaudio did not start: " + daemon_.errorString();
        return false;
    }
    // Set before the device client below is made, so that it looks for this daemon and not the
    // user's.
    qputenv("PULSE_SERVER", serverString().toUtf8());
    PulseAudioDevices devices(500);
    QStringList names;
    // Ready means that the daemon runs, the device query succeeds and the sink is listed; a
    // running process alone may not serve clients yet.
    const bool up = waitUntil(
        [&] { return daemon_.state() == QProcess::Running && !devices.deviceNames(names) && names.contains(ownOutput); },
        10000);
    if (!up) {
        failure_ = "pulseaudio did not come up: " + QString::fromUtf8(daemon_.readAll());
        stop();
        return false;
    }
    return true;
}

void PrivatePulseServer::stop() {
    release();  // a stopped daemon would not end until it goes on
    if (daemon_.state() != QProcess::NotRunning) {
        daemon_.terminate();
        if (!daemon_.waitForFinished(5000)) {
            daemon_.kill();
            daemon_.waitForFinished(2000);
        }
    }
    if (hadServer_) {
        qputenv("PULSE_SERVER", savedServer_);
    } else {
        qunsetenv("PULSE_SERVER");
    }
}

// SIGKILL also ends a suspended process, so no release() is needed first; clearing held_ keeps a
// later one from signalling a process that is gone.
void PrivatePulseServer::kill() {
    if (daemon_.state() == QProcess::NotRunning) return;
    daemon_.kill();
    daemon_.waitForFinished(5000);
    held_ = false;
}

void PrivatePulseServer::hold() {
    if (held_ || daemon_.state() != QProcess::Running) return;
    // held_ becomes true only when the signal was sent, so release() continues only a daemon
    // suspended here.
    held_ = ::kill(pid_t(daemon_.processId()), SIGSTOP) == 0;
}

void PrivatePulseServer::release() {
    if (!held_) return;
    held_ = false;
    ::kill(pid_t(daemon_.processId()), SIGCONT);
}

bool PrivatePulseServer::play(const QString& device, const QByteArray& pcm) {
    const auto pacat = startPlaying(device, pcm);
    return pacat && finished(*pacat);
}

std::unique_ptr<QProcess> PrivatePulseServer::startPlaying(const QString& device, const QByteArray& pcm, bool moreToCome) {
    auto pacat = std::make_unique<QProcess>();
    pacat->setProcessEnvironment(environment());
    pacat->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    pacat->start("pacat", {"--playback", "--raw", "--device=" + device, "--format=s16le", "--rate=44100",
                           "--channels=2", "--latency-msec=20"});
    if (!pacat->waitForStarted(5000)) return nullptr;
    pacat->write(pcm);
    // The end of input is what lets pacat finish after the data already written; left open,
    // finished() would run into its time limit.
    if (!moreToCome) pacat->closeWriteChannel();
    return pacat;
}

// The exit status and code are read only once the process has ended. Sound takes 44100 × 2 × 2 =
// 176400 bytes a second, so in real time the 20 s limit covers about 3.5 MB.
bool PrivatePulseServer::finished(QProcess& pacat) {
    return waitUntil([&] { return pacat.state() == QProcess::NotRunning; }, 20000) &&
           pacat.exitStatus() == QProcess::NormalExit && pacat.exitCode() == 0;
}
