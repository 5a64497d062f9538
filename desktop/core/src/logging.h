#pragma once
// The application log: one logger per target (the module path, such as
// "vesk_lib::config"), all writing to the same outputs:
//   1. standard output;
//   2. "plinox.log" in the log directory, rotated at 2,000,000 bytes with
//      three dated files kept;
//   3. a dispatch of Error records to the diagnostics hook.
// Records below Info are dropped, except those of "vesk::meeting_levels",
// which pass from Debug up. Lines read "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message", in UTC.
// Carriage returns and line feeds in the target and the message are written
// as "\r" and "\n", so every record is one line whatever text it carries.
//
// Threading: every function is safe from any thread; each record is written whole.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/common.h>
#include <spdlog/logger.h>

namespace vesk_lib::log {

inline constexpr std::string_view k_log_file_name = "plinox.log";
inline constexpr std::string_view k_rotated_prefix = "plinox_";
inline constexpr std::uintmax_t k_max_log_bytes = 2'000'000;
inline constexpr std::size_t k_rotated_files_kept = 3;
inline constexpr std::string_view k_meeting_levels_target = "vesk::meeting_levels";

enum class Level { Trace, Debug, Info, Warn, Error };

struct Settings {
    std::filesystem::path log_dir;
    bool to_stdout = true;
    std::uintmax_t max_file_bytes = k_max_log_bytes;
};

// One record handed to the diagnostics hook.
struct ErrorRecord {
    std::string target;
    std::string message;
    std::int64_t time_ms = 0;
};

using ErrorHook = std::function<void(const ErrorRecord&)>;

// Sets the outputs. Until it is called the log writes to standard output only.
void init(const Settings& settings);
// Drops the file and stdout outputs; tests use it between cases.
void shutdown();

// The diagnostics recorder installs itself here; until then Error records go nowhere else.
// A hook that logs an Error itself does not re-enter the hook.
void set_error_hook(ErrorHook hook);

// Extra outputs, used by tests to read what was logged.
void add_sink(spdlog::sink_ptr sink);
void remove_sink(const spdlog::sink_ptr& sink);

// The formatter every output uses; tests give it to their own sinks.
std::unique_ptr<spdlog::formatter> make_formatter();

std::shared_ptr<spdlog::logger> logger(std::string_view target);
bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(target, Level::Error, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(target, Level::Warn, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(target, Level::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(target, Level::Debug)) write(target, Level::Debug, fmt::format(f, std::forward<Args>(args)...));
}

// The file output on its own, so its rotation rule can be exercised directly.
spdlog::sink_ptr make_rotating_file_sink(const std::filesystem::path& dir, std::uintmax_t max_bytes);

}  // namespace vesk_lib::log
