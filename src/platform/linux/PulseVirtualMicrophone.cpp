/*
 * Offers other programs a microphone fed by datagrams: a bridge thread receives PCM on a loopback
 * port and plays it into a private sink, and a remapped source on that sink's monitor is what
 * programs record from. Starting clears modules of the same names, opens the socket, sets up sink,
 * source and player in that order, and launches the thread last; stopping goes the other way,
 * thread and player before modules. Requests to the server each use a short session of their own,
 * while the player keeps its own connection. Outside callers can hand their work to
 * conversations_, through which the destructor stops the microphone too.
 */
#include "platform/linux/PulseVirtualMicrophone.h"

#include "platform/AudioDevices.h"
#include "platform/Log.h"
#include "platform/VirtualAudioDevice.h"
#include "platform/linux/PulsePlayer.h"
#include "platform/linux/PulseSession.h"

#include <QStringList>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// No UDP datagram over IPv4 is larger, so none is cut short on receipt.
constexpr size_t kMaxDatagram = 65536;

// Both the argument given when loading the source and the mark by which removeModules() finds it
// again; the two uses must stay identical.
QString sourceNameArgument() { return QStringLiteral("source_name=%1").arg(VirtualMicrophone::kSourceName); }
QString sinkNameArgument() { return QStringLiteral("sink_name=%1").arg(VirtualMicrophone::kSinkName); }

}  // namespace

// Takes the datagrams on a thread of its own and plays them at once: the main thread may be busy
// drawing while the microphone must stay live.
struct PulseVirtualMicrophone::Bridge {
    // Used by the thread alone once that runs. As a member it is destroyed after the destructor's
    // body, thus after the join, so the thread never writes to a dead player.
    PulsePlayer player;
    int fd = -1;
    // An eventfd that ends the thread's endless poll.
    int wake = -1;
    std::thread thread;
    // Counted on the bridge thread and read from others, hence atomic.
    std::atomic<quint64> played{0};
    std::atomic<quint64> dropped{0};

    ~Bridge() {
        // A bridge whose start failed midway has no thread yet and only closes what it opened. The
        // descriptors are closed after the join because the thread polls them until then.
        if (thread.joinable()) {
            // An eventfd accepts only writes of a full 8-byte integer.
            const uint64_t one = 1;
            if (::write(wake, &one, sizeof one) < 0) QVLogWarn("virtual microphone: cannot wake its bridge");
            thread.join();
        }
        if (fd >= 0) ::close(fd);
        if (wake >= 0) ::close(wake);
    }

    OptionalError listen(quint16 port) {
        // On a failure here or below, whatever was opened is left to the destructor.
        wake = ::eventfd(0, EFD_CLOEXEC);
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (wake < 0 || fd < 0) return Error{kPosixErrorDomain, errno, "virtual microphone: cannot open its socket"};
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) < 0) {
            // Kept at once, since building the message may change errno.
            const int code = errno;
            return Error{kPosixErrorDomain, code,
                         QString("virtual microphone: cannot listen on 127.0.0.1:%1: %2").arg(port).arg(std::strerror(code))};
        }
        return std::nullopt;
    }

    void run() {
        std::vector<char> buffer(kMaxDatagram);
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        for (;;) {
            // No timeout: the thread sleeps until a datagram or the wake-up comes. A signal merely
            // interrupts the wait.
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                QVLogError("virtual microphone: its bridge stopped: {}", std::strerror(errno));
                return;
            }
            // Looked at before the socket, so a steady feed cannot delay the stop.
            if (fds[1].revents) return;
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            // Poll may announce a datagram that is then discarded, for example for a bad checksum.
            // A blocking read would then hang where the wake-up cannot reach it.
            const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
            // Failed reads and empty datagrams count as neither played nor dropped.
            if (n <= 0) continue;
            // The socket listens on loopback; whatever else reached it is not ours to play.
            const bool local = from.sin_family == AF_INET && (ntohl(from.sin_addr.s_addr) >> 24) == 127;
            // In bytes, despite the name: the part that holds whole frames. If a frame were 8
            // bytes, 1003 received bytes would give 1000; playing the odd 3 would shift the
            // samples that follow.
            const size_t frames = size_t(n) - size_t(n) % kBytesPerFrame;
            if (local && frames > 0 && player.write(buffer.data(), frames)) {
                played.fetch_add(1);
            } else {
                // Also counts datagrams from elsewhere, those shorter than a frame, and those the
                // player refused because its queue was full or its stream gone.
                dropped.fetch_add(1);
            }
        }
    }
};

PulseVirtualMicrophone::PulseVirtualMicrophone(int timeoutMs) : timeoutMs_(timeoutMs) {}

PulseVirtualMicrophone::~PulseVirtualMicrophone() {
    // Goes the same way as the work given to converse(), and waits, because the task uses this
    // object.
    conversations_.askAndWait([this] { stop(); });
}

OptionalError PulseVirtualMicrophone::start(const QString& description, quint16 port) {
    // Ends a microphone of this object first; removeModules() then clears what another run left
    // under the same names, which would collide with the new ones.
    stop();
    int left = 0;
    if (auto err = removeModules(left)) return err;

    auto bridge = std::make_unique<Bridge>();
    // Before anything is loaded: a port already taken ends the start with nothing to undo on the
    // server.
    if (auto err = bridge->listen(port)) return err;
    VirtualAudioDevice sink(QString::fromLatin1(kSinkName), port);
    OptionalError err = sink.install(AudioDevices::current());
    // Needs the sink, whose monitor is the source's master.
    if (!err) err = loadSource(description);
    if (!err) {
        PulsePlayer::Format format;
        format.sampleFormat = PA_SAMPLE_FLOAT32LE;
        format.sampleRate = kSampleRate;
        format.channels = kChannels;
        // Dividing before multiplying by the frame size gives whole frames: 48000 Hz, 40 ms and
        // 8-byte frames would make 1920 frames, 15360 bytes.
        format.queueBytes = uint32_t(kSampleRate * kQueueMs / 1000 * kBytesPerFrame);
        format.startBytes = uint32_t(kSampleRate * kStartMs / 1000 * kBytesPerFrame);
        err = bridge->player.start("Quorvi microphone", QByteArray(kSinkName), format, timeoutMs_);
    }
    if (!err) err = wakeSink();
    if (err) {
        // The player leaves the sink before the sink is unloaded. The result of the clean-up is
        // ignored so that the caller learns the first failure, the one that matters.
        bridge.reset();
        removeModules(left);
        return err;
    }
    // The bridge stays at the same address when its unique_ptr moves, so the thread may keep this
    // pointer. Datagrams that came since the bind have waited in the socket.
    Bridge* raw = bridge.get();
    bridge->thread = std::thread([raw] { raw->run(); });
    bridge_ = std::move(bridge);
    QVLogInfo("virtual microphone {} \"{}\" takes 127.0.0.1:{}", kSourceName, cleanDescription(description), port);
    return std::nullopt;
}

void PulseVirtualMicrophone::stop() {
    if (!bridge_) return;
    // Joins the thread and closes the stream before the modules below it are removed.
    bridge_.reset();
    int removed = 0;
    if (auto err = removeModules(removed)) QVLogWarn("virtual microphone: not removed: {}", describe(err));
    QVLogInfo("virtual microphone {} removed", kSourceName);
}

// Having a bridge is not enough: the player must still report its stream as playing.
bool PulseVirtualMicrophone::isRunning() const { return bridge_ && bridge_->player.isPlaying(); }

// The counts live in the bridge, so they restart at 0 with each start and read 0 after a stop.
quint64 PulseVirtualMicrophone::datagramsPlayed() const { return bridge_ ? bridge_->played.load() : 0; }
quint64 PulseVirtualMicrophone::datagramsDropped() const { return bridge_ ? bridge_->dropped.load() : 0; }

OptionalError PulseVirtualMicrophone::removeLeftovers() {
    // A running microphone carries the very names searched for and would remove itself.
    if (bridge_) return std::nullopt;  // ours, running
    int removed = 0;
    if (auto err = removeModules(removed)) return err;
    if (removed > 0) QVLogInfo("virtual microphone: {} module(s) left by an earlier run removed", removed);
    return std::nullopt;
}

// Stops at the first real failure; removed then tells how many modules had gone by that point.
OptionalError PulseVirtualMicrophone::removeModules(int& removed) {
    removed = 0;
    PulseSession s(timeoutMs_);
    if (auto err = s.connect()) return err;
    std::vector<PulseSession::Module> modules;
    if (auto err = s.listModules(modules)) return err;
    // The source first: it stands on the sink's monitor.
    std::vector<uint32_t> ours;
    for (const PulseSession::Module& m : modules) {
        // Compares whole arguments, not parts of them: a source named "mic2" is not taken for
        // "mic". Other programs' modules of the same kind are left alone.
        if (m.name == "module-remap-source" && m.arguments.contains(sourceNameArgument())) ours.push_back(m.index);
    }
    for (const PulseSession::Module& m : modules) {
        if (m.name == "module-null-sink" && m.arguments.contains(sinkNameArgument())) ours.push_back(m.index);
    }
    for (const uint32_t index : ours) {
        // A source already gone with its sink is no failure.
        if (auto err = s.succeed("unload module", &pa_context_unload_module, index)) {
            if (err->code != PA_ERR_NOENTITY) return err;
        } else {
            // Counts only what this call unloaded. PulseSession::unloadModule() would report a
            // module already gone as a plain success and so spoil the count.
            ++removed;
        }
    }
    return std::nullopt;
}

OptionalError PulseVirtualMicrophone::wakeSink() {
    PulseSession s(timeoutMs_);
    if (auto err = s.connect()) return err;
    // A sink that cannot be suspended still plays, only its first seconds late.
    if (auto err = s.succeed("suspend sink", &pa_context_suspend_sink_by_name, kSinkName, 1)) {
        QVLogWarn("virtual microphone: its first words may be lost: {}", describe(err));
        return std::nullopt;
    }
    // Unlike a failed suspend this is an error, since the sink would stay suspended and play
    // nothing.
    return s.succeed("resume sink", &pa_context_suspend_sink_by_name, kSinkName, 0);
}

OptionalError PulseVirtualMicrophone::loadSource(const QString& description) {
    PulseSession s(timeoutMs_);
    if (auto err = s.connect()) return err;
    QString before;
    // Asked before loading, as the load may change the answer. When the default is unknown or
    // absent, nothing is put back later.
    const bool knowBefore = !s.serverDefaults(nullptr, &before) && !before.isEmpty();

    QString shown = cleanDescription(description);
    if (shown.isEmpty()) shown = QString::fromLatin1(kSourceName);
    // The inner quotes keep a description with spaces, such as Desk Mic, one value within the
    // property list. Giving all three values to one arg() call fills them in a single pass, so a
    // "%2" in the description stays as typed.
    const QByteArray args = QString("%1 master=%2.monitor source_properties=\"device.description='%3' device.class=sound\"")
                                .arg(sourceNameArgument(), QString::fromLatin1(kSinkName), shown)
                                .toUtf8();
    if (auto err = s.loadModule("module-remap-source", args)) return err;

    // Some servers make a new input the default; the user's choice stays as it was.
    QString after;
    // Acts only if the default moved to this source during the load. If it was the default before,
    // or the user's default is another device, nothing is touched.
    if (knowBefore && !s.serverDefaults(nullptr, &after) && after == QLatin1String(kSourceName) && before != after) {
        const QByteArray name = before.toUtf8();
        if (auto err = s.succeed("set default source", &pa_context_set_default_source, name.constData()))
            QVLogWarn("virtual microphone: the default input stays on it: {}", describe(err));
    }
    // Reached even if the default could not be put back, because the microphone itself works.
    return std::nullopt;
}

void PulseVirtualMicrophone::converse(std::function<void(VirtualMicrophone&)> work, std::function<void()> answered) {
    // The work is moved into the task, so the caller's function need not outlive this call; this
    // object must.
    conversations_.ask([this, work = std::move(work)] { work(*this); }, std::move(answered));
}

void PulseVirtualMicrophone::converseAndWait(const std::function<void(VirtualMicrophone&)>& work) {
    // Holds the work by reference, which relies on the wait lasting until it has run.
    conversations_.askAndWait([this, &work] { work(*this); });
}
