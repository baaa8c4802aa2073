#include "platform/Log.h"

#include "platform/Clock.h"
#include "platform/FreshStart.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace qvlog {
namespace {

spdlog::level::level_enum lowestLevelFor(int flags) {
    if (flags & Verbose) return spdlog::level::trace;
    if (flags & Debug) return spdlog::level::debug;
    if (flags & Info) return spdlog::level::info;
    if (flags & Warning) return spdlog::level::warn;
    if (flags & Error) return spdlog::level::err;
    return spdlog::level::off;
}

// A logger's sinks: standard error, then a slot for sinks that come and go. The logger reads its
// list unlocked on every line, so the list itself never changes; the slot locks its own.
std::shared_ptr<spdlog::logger> makeLogger(const char* name, const char* pattern) {
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    auto lg = std::make_shared<spdlog::logger>(name, sink);
    lg->set_pattern(pattern);
    // Added after the pattern: the sinks put into the slot keep their own formats.
    lg->sinks().push_back(std::make_shared<spdlog::sinks::dist_sink_mt>());
    return lg;
}

spdlog::sinks::dist_sink_mt& slotOf(spdlog::logger& lg) {
    return static_cast<spdlog::sinks::dist_sink_mt&>(*lg.sinks().at(1));
}

}  // namespace

spdlog::logger& logger() {
    static std::shared_ptr<spdlog::logger> lg = [] {
        auto l = makeLogger("quorvi", "%Y-%m-%d %H:%M:%S.%e [%^%l%$] [%s:%# %!] %v");
        l->set_level(lowestLevelFor(kApplicationLevel));
        l->flush_on(spdlog::level::warn);
        return l;
    }();
    return *lg;
}

spdlog::logger& console() {
    static std::shared_ptr<spdlog::logger> lg = makeLogger("console", "%Y-%m-%d %H:%M:%S.%e %v");
    return *lg;
}

void addSink(spdlog::logger& to, std::shared_ptr<spdlog::sinks::sink> sink) { slotOf(to).add_sink(std::move(sink)); }

void removeSink(spdlog::logger& from, const std::shared_ptr<spdlog::sinks::sink>& sink) { slotOf(from).remove_sink(sink); }

void setLevelFlags(int flags) { logger().set_level(lowestLevelFor(flags)); }

QString peerData(const QByteArray& bytes, qsizetype maxBytes) {
    const QByteArray head = bytes.left(std::max<qsizetype>(0, maxBytes));
    // Invalid UTF-8 (or a character cut by the prefix) shows as U+FFFD.
    const QString text = QString::fromUtf8(head);
    QString out;
    out.reserve(text.size() + 24);
    for (const QChar c : text) {
        if (c == u'\r') out += QStringLiteral("\\r");
        else if (c == u'\n') out += QStringLiteral("\\n");
        else if (c == u'\t') out += QStringLiteral("\\t");
        else if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            out += QStringLiteral("\\x") + QString::number(c.unicode(), 16).rightJustified(2, u'0');
        else out += c;
    }
    if (bytes.size() > head.size()) out += QStringLiteral("...");
    out += QStringLiteral(" (") + QString::number(bytes.size()) + QStringLiteral(" bytes)");
    return out;
}

namespace {
std::atomic<bool> g_remoteInputRecords{false};
}  // namespace

bool remoteInputRecordsLogged() { return g_remoteInputRecords.load(std::memory_order_relaxed); }
void setRemoteInputRecordsLogged(bool on) { g_remoteInputRecords.store(on, std::memory_order_relaxed); }

namespace {

struct GateList {
    std::mutex mutex;
    std::vector<RepeatGate*> gates;
};

GateList& gateList() {
    static auto* list = new GateList;  // outlives the call sites' gates, which leave it at exit
    return *list;
}

}  // namespace

RepeatGate::RepeatGate() {
    GateList& list = gateList();
    std::lock_guard lock(list.mutex);
    list.gates.push_back(this);
}

RepeatGate::~RepeatGate() {
    GateList& list = gateList();
    std::lock_guard lock(list.mutex);
    list.gates.erase(std::remove(list.gates.begin(), list.gates.end(), this), list.gates.end());
}

void RepeatGate::resetAll() {
    GateList& list = gateList();
    std::lock_guard lock(list.mutex);
    for (RepeatGate* gate : list.gates) {
        std::lock_guard gateLock(gate->mutex_);
        gate->windowStartMs_ = -1;
        gate->inWindow_ = 0;
        gate->held_ = 0;
    }
}

bool RepeatGate::admit(qint64& held) {
    const qint64 now = Clock::current().monotonicMs();
    std::lock_guard lock(mutex_);
    // A clock that went back is another clock (tests install their own): a new window too.
    if (windowStartMs_ < 0 || now < windowStartMs_ || now - windowStartMs_ >= kIntervalMs) {
        windowStartMs_ = now;
        inWindow_ = 0;
    }
    if (inWindow_ >= kBurst) {
        ++held_;
        return false;
    }
    ++inWindow_;
    held = held_;
    held_ = 0;
    return true;
}

}  // namespace qvlog

namespace {
[[maybe_unused]] const bool kRepeatGatesFreshStart = FreshStart::registerReset(&qvlog::RepeatGate::resetAll);
}  // namespace
