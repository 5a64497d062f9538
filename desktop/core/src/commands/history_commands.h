#pragma once
// The bodies of the commands with which the main window lists, counts and
// deletes the local history and takes a delete back, and of the pair behind
// the one-time notice about shared recordings. Deleting and its erase thread
// are in lib/history_erase.h; the rewrite undo and the prompt's text belong
// to the rewrite flows (hotkey/rewrite_flows.h).
//
// None of these commands emits an event: the main window reloads its list
// after its own calls.
//
// Threading: every body takes the config.db lock of AppState for one store
// operation and releases it before it answers; the commands run on the main
// thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/history.h"
#include "util/result.h"

namespace vesk_lib::lib {

struct AppState;

// How many rows get_history answers when the front end names no limit.
inline constexpr std::uint32_t k_default_history_limit = 100;

inline constexpr std::string_view k_recordings_notice_text =
    "While Vesk is in testing, your recordings \xe2\x80\x94 including ones already saved on this computer \xe2\x80\x94 "
    "are sent to us to improve accuracy. You can turn this off in Settings.";

// The live rows, newest first, at most `limit` (100 when absent).
Result<std::vector<config::HistoryEntry>> get_history(AppState& state, std::optional<std::uint32_t> limit,
                                                     std::string_view query = {});
Result<std::int64_t> history_count(AppState& state);
// Makes every staged row live again; answers how many.
Result<std::int64_t> undo_history_delete(AppState& state);
// The notice while recordings are shared and the user has not acknowledged it.
std::optional<std::string> recordings_notice(AppState& state);
Status ack_recordings_notice(AppState& state);

// Attaches get_history, history_count, delete_history_entry, clear_history,
// undo_history_delete, recordings_notice and ack_recordings_notice.
void register_history_commands();

}  // namespace vesk_lib::lib
