/*
 * Attaches an in-memory sink to the logger for the object's lifetime and searches what it
 * gathered. Logging threads and the searching test meet only at the sink's mutex, and searches
 * work on a copy of the lines.
 */
#pragma once

#include "platform/Log.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

// Collects the log lines written while it lives, as "level message", and the console-only
// lines too when asked. Any thread may log into it.
class LogCapture {
public:
    explicit LogCapture(bool withConsole = false) : sink_(std::make_shared<Sink>()), withConsole_(withConsole) {
        // Set before the sink is attached, so that no line arrives in another format. A warning
        // "late" is kept as "warning late" and a line end.
        sink_->set_pattern("%l %v");
        qvlog::addSink(qvlog::logger(), sink_);
        if (withConsole_) qvlog::addSink(qvlog::console(), sink_);
    }
    ~LogCapture() {
        qvlog::removeSink(qvlog::logger(), sink_);
        if (withConsole_) qvlog::removeSink(qvlog::console(), sink_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    bool contains(const std::string& text) const { return count(text) > 0; }
    // How often text stands in the lines.
    int count(const std::string& text) const {
        int n = 0;
        for (const std::string& line : sink_->lines()) {
            // Advancing by one character counts overlapping matches: "aa" stands twice in "aaa".
            for (size_t at = line.find(text); at != std::string::npos; at = line.find(text, at + 1)) ++n;
        }
        return n;
    }

private:
    class Sink final : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<std::string> lines() {
            std::lock_guard lock(mutex_);
            return lines_;
        }

    protected:
        // The base sink calls this with mutex_ held, so locking it here again would deadlock.
        void sink_it_(const spdlog::details::log_msg& msg) override {
            spdlog::memory_buf_t formatted;
            formatter_->format(msg, formatted);
            lines_.emplace_back(formatted.data(), formatted.size());
        }
        void flush_() override {}

    private:
        std::vector<std::string> lines_;
    };

    std::shared_ptr<Sink> sink_;
    bool withConsole_;
};
