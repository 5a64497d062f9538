#include "logging.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include <spdlog/details/null_mutex.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "util/clock.h"

namespace vesk_lib::log {
namespace fs = std::filesystem;
namespace {

spdlog::level::level_enum to_spd(Level level) {
    switch (level) {
        case Level::Trace: return spdlog::level::trace;
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warn: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
    }
    return spdlog::level::info;
}

// Level names as the log has always written them.
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace: name = "TRACE"; break;
            case spdlog::level::debug: name = "DEBUG"; break;
            case spdlog::level::info: name = "INFO"; break;
            case spdlog::level::warn: name = "WARN"; break;
            default: name = "ERROR"; break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }
};

// Appends a logged text with its carriage returns and line feeds written as
// "\r" and "\n", so one record is one line and a text from outside (a page's
// record, a server's body) cannot begin a line of its own. Backslashes are
// kept as they are, so a text without CR or LF is written byte for byte; a
// literal backslash-n then reads like an escaped line feed, which a reader
// may misread but which cannot start a line.
void append_one_line(std::string_view text, spdlog::memory_buf_t& dest) {
    std::size_t from = 0;
    for (std::size_t at = text.find_first_of("\r\n"); at != std::string_view::npos;
         at = text.find_first_of("\r\n", from)) {
        dest.append(text.data() + from, text.data() + at);
        const std::string_view escaped = text[at] == '\r' ? "\\r" : "\\n";
        dest.append(escaped.data(), escaped.data() + escaped.size());
        from = at + 1;
    }
    dest.append(text.data() + from, text.data() + text.size());
}

// The record's target and its message, each kept to one line. A target can
// come from outside too: the page names its own source location.
class OneLineTargetFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        append_one_line({msg.logger_name.data(), msg.logger_name.size()}, dest);
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<OneLineTargetFlag>(); }
};

class OneLineMessageFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        append_one_line({msg.payload.data(), msg.payload.size()}, dest);
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<OneLineMessageFlag>(); }
};

std::string utc_stamp_for_file_name(std::int64_t unix_ms) {
    std::time_t secs = static_cast<std::time_t>(unix_ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
    return buf;
}

bool is_rotated_name(const std::string& name) {
    return name.size() > k_rotated_prefix.size() + 4 && name.starts_with(k_rotated_prefix) && name.ends_with(".log");
}

// "plinox.log" with the size rule: before a write would take the file past
// the limit, the oldest rotated files are removed until two remain, the
// current file is renamed "plinox_<UTC stamp>.log" and a fresh one begun.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    RotatingFileSink(fs::path dir, std::uintmax_t max_bytes) : m_dir(std::move(dir)), m_max(max_bytes) {
        std::error_code ec;
        fs::create_directories(m_dir, ec);
        open_current();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        if (m_size > 0 && m_size + buf.size() > m_max) rotate();
        if (!m_out.is_open()) open_current();
        m_out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
        m_out.flush();
        if (m_out) {
            m_size += buf.size();
            m_failing = false;
            return;
        }
        // The disk refused the record (full, an I/O error): it is lost, part
        // of it may stand in the file. The log cannot say so itself; the
        // terminal hears it once, and the next record reopens the file.
        const int error = errno;
        if (!m_failing)
            std::fprintf(stderr, "Vesk could not write its log %s (%s); records are missing until it can again.\n",
                         current_path().c_str(), std::strerror(error));
        m_failing = true;
        m_out.close();
    }
    void flush_() override { m_out.flush(); }

private:
    fs::path current_path() const { return m_dir / std::string(k_log_file_name); }

    void open_current() {
        m_out.close();
        m_out.clear();
        m_out.open(current_path(), std::ios::binary | std::ios::app);
        std::error_code ec;
        auto size = fs::file_size(current_path(), ec);
        m_size = ec ? 0 : size;
        // A record a failed write cut short is ended, so the next one begins a line of its own.
        if (m_size > 0 && last_byte(current_path()) != '\n') {
            m_out.put('\n');
            m_out.flush();
            if (m_out) ++m_size;
        }
    }

    static int last_byte(const fs::path& path) {
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        if (!in || in.tellg() <= 0) return '\n';
        in.seekg(-1, std::ios::end);
        return in.get();
    }

    void rotate() {
        m_out.close();
        std::vector<std::string> rotated;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(m_dir, ec)) {
            auto name = entry.path().filename().string();
            if (is_rotated_name(name)) rotated.push_back(name);
        }
        // The stamps sort by time, so name order is age order.
        std::sort(rotated.begin(), rotated.end());
        while (rotated.size() > k_rotated_files_kept - 1) {
            fs::remove(m_dir / rotated.front(), ec);
            rotated.erase(rotated.begin());
        }
        std::string stamp = utc_stamp_for_file_name(clock::now_ms());
        fs::path target = m_dir / fmt::format("{}{}.log", k_rotated_prefix, stamp);
        // Two rotations within one second must not overwrite each other.
        for (int n = 1; fs::exists(target, ec); ++n)
            target = m_dir / fmt::format("{}{}.{}.log", k_rotated_prefix, stamp, n);
        fs::rename(current_path(), target, ec);
        if (ec) fs::remove(current_path(), ec);  // never let one file grow without bound
        open_current();
    }

    fs::path m_dir;
    std::uintmax_t m_max;
    std::ofstream m_out;
    std::uintmax_t m_size = 0;
    bool m_failing = false;  // the last record could not be written
};

struct Registry {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::vector<spdlog::sink_ptr> configured;  // stdout and file, replaced by init
    std::vector<spdlog::sink_ptr> extra;       // test sinks
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::mutex hook_mutex;
    std::shared_ptr<ErrorHook> hook;

    Registry() {
        configured.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
        apply();
    }
    void apply() {
        std::vector<spdlog::sink_ptr> all = configured;
        all.insert(all.end(), extra.begin(), extra.end());
        for (auto& s : all) s->set_formatter(make_formatter());
        outputs->set_sinks(all);
    }
};

Registry& registry() {
    static Registry* r = new Registry();  // lives past static destruction: threads may log at exit
    return *r;
}

thread_local bool t_in_hook = false;

// The third output: hands Error records to the diagnostics hook, outside any
// output lock so the hook may log.
class ErrorDispatchSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (msg.level < spdlog::level::err || t_in_hook) return;
        std::shared_ptr<ErrorHook> hook;
        {
            std::lock_guard lock(registry().hook_mutex);
            hook = registry().hook;
        }
        if (!hook || !*hook) return;
        ErrorRecord record{std::string(msg.logger_name.data(), msg.logger_name.size()),
                           std::string(msg.payload.data(), msg.payload.size()),
                           std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch()).count()};
        t_in_hook = true;
        try {
            (*hook)(record);
        } catch (...) {
            // The recorder must never take the logging thread down.
        }
        t_in_hook = false;
    }
    void flush_() override {}
};

spdlog::level::level_enum threshold_for(std::string_view target) {
    return target == k_meeting_levels_target ? spdlog::level::debug : spdlog::level::info;
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    f->add_flag<UpperLevelFlag>('*');
    f->add_flag<OneLineTargetFlag>('N');
    f->add_flag<OneLineMessageFlag>('V');
    f->set_pattern("[%Y-%m-%d][%H:%M:%S][%N][%*] %V");
    return f;
}

spdlog::sink_ptr make_rotating_file_sink(const fs::path& dir, std::uintmax_t max_bytes) {
    auto sink = std::make_shared<RotatingFileSink>(dir, max_bytes);
    sink->set_formatter(make_formatter());
    return sink;
}

void init(const Settings& settings) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.configured.clear();
    if (settings.to_stdout) r.configured.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    if (!settings.log_dir.empty()) r.configured.push_back(make_rotating_file_sink(settings.log_dir, settings.max_file_bytes));
    r.apply();
}

void shutdown() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.configured.clear();
    r.apply();
}

void set_error_hook(ErrorHook hook) {
    auto& r = registry();
    std::lock_guard lock(r.hook_mutex);
    r.hook = hook ? std::make_shared<ErrorHook>(std::move(hook)) : nullptr;
}

void add_sink(spdlog::sink_ptr sink) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.extra.push_back(std::move(sink));
    r.apply();
}

void remove_sink(const spdlog::sink_ptr& sink) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase(r.extra, sink);
    r.apply();
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(target);
    if (it != r.loggers.end()) return it->second;
    std::vector<spdlog::sink_ptr> sinks{r.outputs, std::make_shared<ErrorDispatchSink>()};
    auto created = std::make_shared<spdlog::logger>(std::string(target), sinks.begin(), sinks.end());
    created->set_level(threshold_for(target));
    created->flush_on(spdlog::level::trace);
    r.loggers.emplace(std::string(target), created);
    return created;
}

bool enabled(std::string_view target, Level level) { return to_spd(level) >= threshold_for(target); }

void write(std::string_view target, Level level, std::string_view message) {
    logger(target)->log(to_spd(level), "{}", message);
}

}  // namespace vesk_lib::log
