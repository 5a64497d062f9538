#pragma once
// The running marker: a small file in the data folder that exists while the
// application runs and that the clean exit removes. A marker found at the
// next start means that run ended without quitting (a crash, a forced end,
// a shutdown), and it becomes one "unclean_exit" diagnostics event.
//
// Threading: renew_running_marker runs once, on the main thread during
// set-up, before anything else reads or writes the marker.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace vesk_lib::diagnostics {

inline constexpr std::string_view k_running_marker_file = "running.marker";
inline constexpr std::string_view k_unclean_exit_kind = "unclean_exit";
inline constexpr std::string_view k_unclean_exit_title = "Vesk ended without quitting (crash, force quit or shutdown)";
inline constexpr std::string_view k_previous_run_prefix = "previous run: ";
inline constexpr std::string_view k_marker_not_written_log = "[diagnostics] marker not written: {}";

// Records a marker left by the previous run as one "unclean_exit" event of
// the diagnostics queue (its text, trimmed, after "previous run: "), then writes this run's marker:
// "{version} started {now_ms}". A marker that is missing, unreadable or not
// UTF-8 records nothing; one that cannot be written is logged and the start
// goes on.
void renew_running_marker(const std::filesystem::path& data_dir, std::string_view version, std::int64_t now_ms);

}  // namespace vesk_lib::diagnostics
