#pragma once
// One history sync pass: the local changes go to the service (at most 100
// pending rows, oldest change first, a deleted row as a delete), then the
// service's changes since the stored cursor come back (at most 5 pages).
// Without a session the pass does nothing and answers skipped.
//
// A pushed row stops being pending only while it is unchanged since the
// pass listed it, so an edit made during its request goes with the next
// pass. A pulled page is applied only while the stored session still
// belongs to the account the pass started with.
//
// Threading: runs on its caller's thread and blocks it for the requests;
// takes the config.db lock for single steps only, never across a request.
// Passes may overlap. A stop request ends the pass at its next wait.

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/state.h"
#include "shell/app.h"
#include "util/result.h"

namespace vesk_lib::auth {

inline constexpr std::string_view k_sync_log_target = "vesk_lib";
inline constexpr std::uint32_t k_push_per_pass = 100;
inline constexpr int k_pages_per_pass = 5;

inline constexpr std::string_view k_push_failed_line = "[sync] push failed for {}: {}";
inline constexpr std::string_view k_signed_out_meanwhile_line = "[sync] signed out meanwhile: the pulled page is dropped";
inline constexpr std::string_view k_server_busy_text = "server busy, next sync in {} s";

struct SyncSummary {
    std::uint32_t pushed = 0;
    std::uint32_t pulled = 0;
    std::int64_t cursor = 0;
    bool skipped = false;
    bool operator==(const SyncSummary&) const = default;
};

// {"pushed", "pulled", "cursor", "skipped"} in this order.
vesk::shell::Json sync_summary_json(const SyncSummary& summary);

Result<SyncSummary> sync_history(lib::AppState& state, std::stop_token stop = {});

// What a failure text is "of": the part before its first ": ", digits
// replaced by "#". Failures of one kind are logged once until a push goes
// through, so a service out of reach does not fill the log every minute.
std::string failure_kind(std::string_view text);

// Registers the body of "sync_snippets".
void register_sync_commands();

}  // namespace vesk_lib::auth
