/*
 * Attaches a sink of its own to the log on construction and detaches it on destruction. Logging
 * threads append to the sink's list while tests read copies of it, so a result is a snapshot that
 * later lines do not change.
 */
#pragma once
// Collects the formatted lines that the application log writes while it lives.

#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "logging.h"

namespace vesk_test {

class LogCapture {
public:
    LogCapture() : m_sink(std::make_shared<Sink>()) { vesk_lib::log::add_sink(m_sink); }
    ~LogCapture() { vesk_lib::log::remove_sink(m_sink); }

    std::vector<std::string> lines() const {
        std::lock_guard lock(m_sink->lines_mutex);
        return m_sink->lines;
    }
    // Lines that contain the fragment.
    std::vector<std::string> matching(const std::string& fragment) const {
        std::vector<std::string> out;
        for (auto& l : lines())
            if (l.find(fragment) != std::string::npos) out.push_back(l);
        return out;
    }
    bool contains(const std::string& fragment) const { return !matching(fragment).empty(); }

private:
    struct Sink final : spdlog::sinks::base_sink<std::mutex> {
        // Guards the list alone; the base class holds its own mutex around sink_it_, which readers
        // do not take.
        mutable std::mutex lines_mutex;
        std::vector<std::string> lines;

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            spdlog::memory_buf_t buf;
            formatter_->format(msg, buf);
            // The formatter ends a line with the platform's line break, so "saved\r\n" is kept as
            // "saved".
            std::string line(buf.data(), buf.size());
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            // Taken after formatting, so readers wait only for the append.
            std::lock_guard lock(lines_mutex);
            lines.push_back(std::move(line));
        }
        void flush_() override {}
    };
    std::shared_ptr<Sink> m_sink;
};

}  // namespace vesk_test
