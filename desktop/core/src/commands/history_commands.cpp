/*
 * Serves the dictation history and the one-time recordings notice to the front end. Reading,
 * counting, undoing and the notice each run one lambda on the config database through
 * AppState::with_db. The two deleting commands go through delete_history instead, which takes the
 * application handle. The registered lambdas turn each result into an Answer.
 */
#include "commands/history_commands.h"

#include "config/settings.h"
#include "app/dispatcher.h"
#include "commands/history_erase.h"
#include "app/state.h"

namespace vesk_lib::lib {

using vesk::shell::Answer;

Result<std::vector<config::HistoryEntry>> get_history(AppState& state, std::optional<std::uint32_t> limit,
                                                     std::string_view query) {
    return state.with_db([&](db::Connection& conn) {
        // A missing limit falls back to k_default_history_limit; a limit of 0 counts as given and
        // is passed on as 0.
        return config::list_history(conn, limit.value_or(k_default_history_limit), query);
    });
}

Result<std::int64_t> history_count(AppState& state) {
    return state.with_db([](db::Connection& conn) { return config::history_count(conn); });
}

Result<std::int64_t> undo_history_delete(AppState& state) {
    return state.with_db([](db::Connection& conn) { return config::undo_history_delete(conn); });
}

std::optional<std::string> recordings_notice(AppState& state) {
    const bool show = state.with_db([](db::Connection& conn) {
        // The seen flag is read only while recordings are shared. The notice is therefore due
        // until ack_recordings_notice sets that flag, and goes away earlier if sharing is switched
        // off.
        return config::load_app_config(conn).share_recordings &&
               !config::get_flag(conn, config::k_key_recordings_notice_seen);
    });
    if (!show) return std::nullopt;
    return std::string(k_recordings_notice_text);
}

Status ack_recordings_notice(AppState& state) {
    return state.with_db(
        [](db::Connection& conn) { return config::set_flag(conn, config::k_key_recordings_notice_seen); });
}

namespace {

// For results whose value converts directly to JSON, such as the counts. History rows have their
// own serializer, and a Status has no value to wrap, so those commands build their answers
// themselves.
template <class T>
Answer history_answer(const Result<T>& result) {
    return result ? Answer::ok(Json(*result)) : Answer::error(result.error());
}

}  // namespace

void register_history_commands() {
    register_command("get_history", [](CommandCall& call) {
        const auto& query = call.opt_text("query");
        // An absent query becomes an empty text. The string made by value_or lives until the end
        // of this statement, so the view handed to get_history stays valid for the whole call.
        auto rows = get_history(call.state<AppState>(), call.opt_count("limit"), query.value_or(""));
        return rows ? Answer::ok(config::serialize_history_entries(*rows)) : Answer::error(rows.error());
    });
    register_command("history_count",
                     [](CommandCall& call) { return history_answer(history_count(call.state<AppState>())); });
    register_command("delete_history_entry", [](CommandCall& call) {
        // Passing an id limits the deletion to that entry. The value delete_history returns is
        // dropped here and the front end gets null.
        auto staged = delete_history(call.app(), call.integer("id"));
        return staged ? Answer::ok(nullptr) : Answer::error(staged.error());
    });
    // No id means the whole history. Unlike the single deletion, this one answers with the value
    // delete_history returns.
    register_command("clear_history",
                     [](CommandCall& call) { return history_answer(delete_history(call.app(), std::nullopt)); });
    register_command("undo_history_delete",
                     [](CommandCall& call) { return history_answer(undo_history_delete(call.state<AppState>())); });
    register_command("recordings_notice", [](CommandCall& call) {
        auto notice = recordings_notice(call.state<AppState>());
        return Answer::ok(notice ? Json(*notice) : Json(nullptr));
    });
    register_command("ack_recordings_notice", [](CommandCall& call) {
        auto acked = ack_recordings_notice(call.state<AppState>());
        return acked ? Answer::ok(nullptr) : Answer::error(acked.error());
    });
}

}  // namespace vesk_lib::lib
