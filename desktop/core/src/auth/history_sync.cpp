/*
 * Sends locally changed history rows to the service, then merges the service's changes page by
 * page. sync_history reads the token once and takes the database for single steps between
 * requests, so the account can change during a pass; with_account_of checks for that before each
 * page is merged. A row whose push fails is left unmarked and the pass goes on, while a database
 * or pull error ends it. The registered command runs the pass on its own thread and settles a
 * deferred answer with the result.
 */
#include "auth/history_sync.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "api/sync_requests.h"
#include "app/dispatcher.h"
#include "session/session.h"
#include "config/sync.h"
#include "logging.h"
#include "shell/runtime.h"
#include "util/guarded.h"

namespace vesk_lib::auth {
namespace {

// The kind of the last push failure logged at warning level; empty after a
// push went through.
lib::Guarded<std::optional<std::string>>& last_push_failure() {
    static lib::Guarded<std::optional<std::string>> kind;
    return kind;
}

void log_push_failure(const std::string& id, const std::string& error) {
    const std::string kind = failure_kind(error);
    // Comparing and storing happen inside one with call, so two overlapping passes that fail the
    // same way log a single warning between them.
    const bool first = last_push_failure().with([&](std::optional<std::string>& last) {
        if (last == kind) return false;
        last = kind;
        return true;
    });
    if (first) log::warn(k_sync_log_target, fmt::runtime(k_push_failed_line), id, error);
    else log::debug(k_sync_log_target, fmt::runtime(k_push_failed_line), id, error);
}

}  // namespace

// "status 503: retry in 12 s" gives "status #": the text is cut at the first ": " and a run of
// digits becomes one "#". Without a ": " the whole text is used.
std::string failure_kind(std::string_view text) {
    const auto end = text.find(": ");
    std::string kind;
    bool in_digits = false;
    for (char c : text.substr(0, end)) {
        const bool digit = c >= '0' && c <= '9';
        if (digit && !in_digits) kind.push_back('#');
        if (!digit) kind.push_back(c);
        in_digits = digit;
    }
    return kind;
}

vesk::shell::Json sync_summary_json(const SyncSummary& s) {
    vesk::shell::Json out = vesk::shell::Json::object();
    out["pushed"] = s.pushed;
    out["pulled"] = s.pulled;
    out["cursor"] = s.cursor;
    out["skipped"] = s.skipped;
    return out;
}

Result<SyncSummary> sync_history(lib::AppState& state, std::stop_token stop) {
    auto token = require_session_token(state);
    // Having no token is an ordinary signed-out state here, so it is answered as a skipped pass
    // and not as an error.
    if (!token) return SyncSummary{.skipped = true};

    auto pending = state.with_db([](db::Connection& c) { return config::pending_sync_rows(c, k_push_per_pass); });
    if (!pending) return fail(pending.error());

    SyncSummary summary;
    for (const config::SnippetRow& row : *pending) {
        // Asked again before each row, so a busy period that begins during the pass ends it; rows
        // already marked as pushed stay marked.
        if (auto left = api::sync::busy_seconds_left()) return fail(fmt::format(fmt::runtime(k_server_busy_text), *left));
        auto pushed = api::sync::push_row(state.http_client, *token, row, stop);
        // The stop is honoured even when the push went through; the row is then not marked and
        // stays pending for a later pass.
        if (stop.stop_requested()) return fail(pushed ? std::string("push: stopped") : pushed.error());
        if (!pushed) {
            log_push_failure(row.id, pushed.error());
            continue;
        }
        // The listed updated_at is the one sent; a later local edit keeps the row pending.
        auto marked = state.with_db([&](db::Connection& c) { return config::mark_pushed(c, pushed->id, row.updated_at); });
        if (!marked) return fail(marked.error());
        last_push_failure().set(std::nullopt);
        ++summary.pushed;
    }

    summary.cursor = state.with_db([](db::Connection& c) { return config::read_sync_cursor(c); });
    for (int pages = 1; pages <= k_pages_per_pass; ++pages) {
        auto page = api::sync::pull_page(state.http_client, *token, summary.cursor, stop);
        if (!page) return fail(page.error());
        // The cursor is handed over for storing only when it moves forward, so a page with an
        // equal or lower one cannot set it back.
        const bool grew = page->cursor > summary.cursor;
        // Three outcomes come back: an error when the database step failed, an empty optional when
        // the account is no longer the same, and otherwise the number of merged rows.
        auto applied = with_account_of(state, *token, [&](db::Connection& c, bool same) -> Result<std::optional<std::uint64_t>> {
            if (!same) return std::optional<std::uint64_t>();
            auto merged = config::apply_sync_page(c, page->snippets, grew ? std::optional(page->cursor) : std::nullopt);
            if (!merged) return fail(merged.error());
            return std::optional(*merged);
        });
        if (!applied) return fail(applied.error());
        if (!*applied) {
            log::info(k_sync_log_target, "{}", k_signed_out_meanwhile_line);
            // Still a success: the summary keeps the counts of the pushes and of the pages merged
            // before the account changed.
            return summary;
        }
        summary.pulled += static_cast<std::uint32_t>(**applied);
        if (grew) summary.cursor = page->cursor;
        // If the fifth page still reports more, the loop ends anyway and the next pass goes on
        // from the stored cursor.
        if (!page->has_more) break;
    }
    return summary;
}

void register_sync_commands() {
    lib::register_command("sync_snippets", [](lib::CommandCall& call) {
        auto state = call.shared_state<lib::AppState>();
        auto answer = call.defer_answer();
        // The answer is copied into the thread's function, not moved, because it is still needed
        // here to reject the call when no thread starts.
        const bool started = call.app().runtime().spawn_thread([state, answer](std::stop_token stop) mutable {
            auto summary = sync_history(*state, stop);
            if (summary) answer.resolve(sync_summary_json(*summary));
            else answer.reject(summary.error());
        });
        if (!started) answer.reject("sync_snippets: the runtime has stopped");
        return vesk::shell::Answer::ok(nullptr);
    });
}

}  // namespace vesk_lib::auth
