/*
 * Answers which meeting language, switch and numeric settings apply, and starts the upload task.
 * Stored text is normalised or parsed on its way in, and a value that does not fit gives way to a
 * fallback instead of an error, except when a new language is being stored. Whether the feature
 * works depends on the settings, the environment and the live recorder slot together. Locks are
 * held only inside the small callbacks passed to the database and the slot.
 */
#include "meetings/meetings_state.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "config/app_config.h"
#include "config/settings.h"
#include "meetings/recorder.h"
#include "util/text.h"

namespace vesk_lib::meetings::commands {
namespace {

// Checks the shape only, so "xyz" passes although no list of languages is consulted. Capitals
// fail, which is why the caller lowers the text first.
bool is_code(std::string_view piece) {
    return (piece.size() == 2 || piece.size() == 3) &&
           std::ranges::all_of(piece, [](char c) { return c >= 'a' && c <= 'z'; });
}

// The pieces of a text split at a separator; empty pieces count.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

// getenv needs a terminated string, which a string_view does not promise, hence the temporary
// copy. The result is null when the variable is unset.
const char* features_env() { return std::getenv(std::string(config::k_features_env).c_str()); }

std::optional<std::string> stored_value(lib::AppState& state, std::string_view key) {
    return state.with_db([&](db::Connection& conn) { return config::get_value(conn, key); });
}

// Runs under the slot's lock, and state() takes the recorder's own lock inside it. The id leaves
// as a string of its own, so it stays valid after the slot is emptied.
std::optional<std::string> live_id_of(const std::shared_ptr<recorder::Recorder>& slot) {
    if (slot && slot->state() != store::RecorderState::stopped) return slot->id();
    return std::nullopt;
}

}  // namespace

std::shared_ptr<MeetingsState> new_meetings_state(std::filesystem::path meetings_dir) {
    return std::make_shared<MeetingsState>(std::move(meetings_dir));
}

std::optional<std::string> normalize_meeting_language(std::string_view text) {
    std::string lowered(text::trim_unicode(text));
    std::ranges::transform(lowered, lowered.begin(), text::ascii_lower);
    // This must come before the code check: "auto" has four letters and would fail it.
    if (lowered.empty() || lowered == k_auto_language) return std::string(k_auto_language);
    const auto pieces = split(lowered, '+');
    if (!std::ranges::all_of(pieces, is_code)) return std::nullopt;
    // " HI+en " arrives here as "hi+en" and passes. "en+en" and "en+hi+ta" have the right shape
    // but are refused, and "en+" was already turned away because of its empty second piece.
    if (pieces.size() == 1 || (pieces.size() == 2 && pieces[0] != pieces[1])) return lowered;
    return std::nullopt;
}

std::string normalize_meeting_languages(std::optional<std::string_view> stored, std::string_view language,
                                        std::string_view languages) {
    // A stored "auto" normalises too, so it ends the search here and the dictation settings are
    // not consulted. Only a missing or malformed value goes on.
    if (stored)
        if (auto value = normalize_meeting_language(*stored)) return *value;
    // "auto" or a pair in the dictation language says nothing definite about one language, so the
    // list decides instead.
    if (auto single = normalize_meeting_language(language);
        single && *single != k_auto_language && single->find('+') == std::string::npos)
        return *single;
    bool hindi = false;
    bool english = false;
    // Order and spacing do not matter, so "en, ta, hi" gives "hi+en". Case does: "HI" is not
    // counted.
    for (auto item : split(languages, ',')) {
        item = text::trim_unicode(item);
        hindi = hindi || item == "hi";
        english = english || item == "en";
    }
    if (hindi && english) return std::string(k_hindi_english);
    return std::string(k_auto_language);
}

std::string meeting_language(const vesk::shell::AppHandle& app) {
    auto& state = app.state<lib::AppState>();
    const auto cfg = state.with_db([](db::Connection& conn) { return config::load_app_config(conn); });
    const auto stored =
        state.with_db([](db::Connection& conn) { return config::get_value(conn, config::k_key_meeting_language); });
    return normalize_meeting_languages(stored, cfg.language, cfg.languages);
}

Result<std::string> store_meeting_language(const vesk::shell::AppHandle& app, std::string_view language) {
    // Checked before the database is touched, so a refused value leaves the stored one as it was.
    auto normal = normalize_meeting_language(language);
    if (!normal) return fail(std::string(k_invalid_language));
    auto stored = app.state<lib::AppState>().with_db(
        [&](db::Connection& conn) { return config::set_value(conn, config::k_key_meeting_language, *normal); });
    if (!stored) return fail(std::move(stored.error()));
    return std::move(*normal);
}

bool meetings_switch_on(const vesk::shell::AppHandle& app) {
    if (auto state = app.try_state<lib::AppState>())
        return state->with_db([](db::Connection& conn) { return config::meetings_switch_on(conn, features_env()); });
    // A closed connection reads every stored switch as unset.
    db::Connection none;
    return config::meetings_switch_on(none, features_env());
}

bool meetings_enabled(const vesk::shell::AppHandle& app) {
    // The database lock is released again before the slot is locked, which keeps to the order of
    // slot before config.db.
    if (meetings_switch_on(app)) return true;
    auto meetings = app.try_state<MeetingsState>();
    return meetings && active_meeting_id(*meetings).has_value();
}

std::optional<std::string> active_meeting_id(MeetingsState& meetings) {
    return meetings.live_recorder.with(live_id_of);
}

std::optional<std::string> try_active_meeting_id(MeetingsState& meetings) {
    // The outer optional is empty when the slot is busy, the inner one when no meeting is live.
    // Both come out as nothing, so a caller cannot tell them apart.
    return meetings.live_recorder.try_with(live_id_of).value_or(std::nullopt);
}

void kick_uploader(const vesk::shell::AppHandle& app) {
    auto meetings = app.try_state<MeetingsState>();
    // exchange returns the former value, so of several kicks at once exactly one sees false and
    // goes on to start the task.
    if (!meetings || meetings->uploader_started.exchange(true)) return;
    // Nothing runs when the system refused the thread, so a later kick may try again.
    if (!uploader::spawn_upload_task(app)) meetings->uploader_started = false;
}

std::optional<std::uint64_t> parse_config_u64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // "+" alone, "++1", "-1" and " 5" all stop here, because one sign at most was removed and the
    // rest must be digits.
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // 18446744073709551615 still fits; one more is out of range and gives nothing instead of a
    // wrapped number.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::uint64_t config_u64(const vesk::shell::AppHandle& app, std::string_view key, std::uint64_t fallback) {
    auto state = app.try_state<lib::AppState>();
    if (!state) return fallback;
    const auto stored = stored_value(*state, key);
    if (!stored) return fallback;
    return parse_config_u64(*stored).value_or(fallback);
}

bool echo_rule(const vesk::shell::AppHandle& app) {
    auto state = app.try_state<lib::AppState>();
    // An empty optional differs from any text, so a missing row leaves the rule on, as does a
    // missing AppState.
    return !state || stored_value(*state, config::k_key_meeting_echo_rule) != config::k_false_text;
}

uploader::UploadSettings notes_language(const vesk::shell::AppHandle& app) {
    // All the values are read under one lock, so they belong to the same moment.
    return app.state<lib::AppState>().with_db([](db::Connection& conn) {
        const auto config = config::load_app_config(conn);
        return uploader::upload_settings_from(config.language, config.languages,
                                              config::get_value(conn, config::k_key_meeting_notes_language));
    });
}

}  // namespace vesk_lib::meetings::commands
