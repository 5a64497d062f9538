/*
 * Reads and changes the stored settings record and registers the command handlers that unpack a
 * call, run one of the plain functions here and wrap the result as an Answer. A reader loads the
 * whole record and returns the part asked for; a writer loads, alters and saves inside a single
 * with_db call. Whole-record and keyed saves meet in store_record, which puts protected values
 * back, and then in announce_changes, which compares the old record with the stored one to decide
 * which events go out and whether the microphone stream changes. The microphone choice is written
 * as a single key instead.
 */
#include "commands/settings_commands.h"

#include <fmt/format.h>

#include "audio/capture.h"
#include "audio/inputs.h"
#include "config/settings.h"
#include "reporting/diagnostics_switch.h"
#include "app/dispatcher.h"
#include "logging.h"
#include "platform/audio.h"
#include "util/text.h"

namespace vesk_lib::lib {
namespace {

using vesk::shell::Answer;

// Returns a copy taken under the lock, which is released before the caller looks at it. Code that
// writes back must load inside its own with_db call, as set_theme does, or a save made in between
// would be lost.
config::AppConfig load(AppState& state) {
    return state.with_db([](db::Connection& conn) { return config::load_app_config(conn); });
}

bool is_theme(std::string_view theme) {
    return theme == k_theme_day || theme == k_theme_night || theme == k_theme_auto;
}

Answer settings_answer(const Status& status) { return status ? Answer::ok(nullptr) : Answer::error(status.error()); }

}  // namespace

namespace {

// What follows a stored record: the announcements of the keys that changed
// and the always-on microphone. Runs without the config.db lock.
void announce_changes(const vesk::shell::AppHandle& app, AppState& state, const config::AppConfig& old,
                      const config::AppConfig& record) {
    // The comparison is between stored values, so saving an unchanged record emits nothing. Going
    // from "en" to "de" with the same mode and microphone flag sends one event, carrying "de".
    if (record.language != old.language) app.emit(std::string(k_language_changed_event), Json(record.language));
    if (record.recording_mode != old.recording_mode) {
        app.emit(std::string(k_recording_mode_changed_event),
                 Json(std::string(config::recording_mode_name(record.recording_mode))));
    }
    // Only a flip of the flag touches the stream; saving again with it already on does not reopen
    // anything. Without a capture object the event still goes out.
    if (record.mic_always_on != old.mic_always_on) {
        if (state.capture) {
            // A stream that fails to open now opens with the next take.
            if (record.mic_always_on)
                (void)state.capture->ensure_stream();
            else
                state.capture->close_stream_if_idle();
        }
        app.emit(std::string(k_mic_always_on_changed_event), Json(record.mic_always_on));
    }
}

// Writes the record in place of the stored one, keeping what other commands own.
Status store_record(db::Connection& conn, const config::AppConfig& old, config::AppConfig& record) {
    // The caller's record is overwritten through the reference, so what is announced or shown
    // later matches what was written. `old` must come from the same with_db call: an earlier copy
    // could bring back session keys that have since been replaced.
    record.api_key = old.api_key;
    record.groq_api_key = old.groq_api_key;
    record.theme = old.theme;
    if (auto written = config::save_app_config(conn, record); !written) return written;
    // Runs after the save because it is handed only the connection, not the record; a failed save
    // has already returned.
    diagnostics::apply_error_reports_setting(conn);
    return {};
}

// Takes the record by value, so emptying the keys leaves the caller's copy intact. The parse is
// told not to throw: text it cannot read becomes a discarded value, which both callers test for.
Json screen_view(config::AppConfig record) {
    record.api_key.clear();
    record.groq_api_key.clear();
    return Json::parse(config::serialize_app_config(record), nullptr, false);
}

}  // namespace

Result<Json> get_config(AppState& state) {
    Json object = screen_view(load(state));
    if (object.is_discarded()) return fail("JSON error: the settings record could not be encoded");
    return object;
}

Status save_config(const vesk::shell::AppHandle& app, AppState& state, config::AppConfig record) {
    // Lives outside the lambda because announce_changes needs it once the lock has been released.
    config::AppConfig old;
    auto saved = state.with_db([&](db::Connection& conn) -> Status {
        old = config::load_app_config(conn);
        return store_record(conn, old, record);
    });
    if (!saved) return saved;
    announce_changes(app, state, old, record);
    return {};
}

Result<Json> update_config(const vesk::shell::AppHandle& app, AppState& state, const Json& changes) {
    if (!changes.is_object()) return fail(std::string(k_invalid_changes_error));
    config::AppConfig old;
    config::AppConfig record;
    auto saved = state.with_db([&](db::Connection& conn) -> Status {
        old = config::load_app_config(conn);
        // The changed keys go over the record as it is stored now, so a key
        // another window changed since this screen read it keeps that change.
        Json merged = Json::parse(config::serialize_app_config(old), nullptr, false);
        if (!merged.is_object()) return fail("JSON error: the settings record could not be encoded");
        // A key the record does not have is skipped rather than added. With "en" stored,
        // {"language": "de", "colour": 1, "theme": "night"} changes the language, drops "colour",
        // and has its theme replaced by the stored one in store_record.
        for (const auto& [key, value] : changes.items())
            if (merged.contains(key)) merged[key] = value;
        // One value refused here drops the whole set of changes, including the acceptable ones,
        // because store_record has not run yet.
        auto taken = config::deserialize_app_config_map(merged);
        if (!taken) return fail(taken.error());
        record = std::move(*taken);
        return store_record(conn, old, record);
    });
    if (!saved) return fail(saved.error());
    announce_changes(app, state, old, record);
    Json view = screen_view(record);
    // By now the record is stored and announced, so an error from here concerns the reply only.
    if (view.is_discarded()) return fail("JSON error: the settings record could not be encoded");
    return view;
}

Status set_audio_input(AppState& state, const std::optional<std::string>& id) {
    std::optional<std::string> choice = id;
    // Trimming serves only to detect a blank id; any other id is kept with its spaces. The limit
    // below counts bytes, not characters: 512 pass, 513 are refused.
    if (choice && text::trim_unicode(*choice).empty()) choice.reset();
    if (choice && choice->size() > k_max_device_id_bytes) return fail(std::string(k_invalid_device_error));

    // No choice is stored as an empty text, so absent and blank ids end up the same.
    auto stored = state.with_db(
        [&](db::Connection& conn) { return config::set_value(conn, config::k_key_audio_input, choice.value_or("")); });
    if (!stored) return stored;
    log::info(k_settings_log_target, fmt::runtime(k_microphone_set_log),
              choice ? std::string_view(*choice) : k_system_default_words);
    // Comes after the write, so a failed one leaves the capture on its earlier device. An empty
    // choice is passed on too, which takes back a device chosen before.
    if (state.capture) state.capture->set_chosen_device(choice);
    return {};
}

Json audio_inputs(AppState& state) {
    const auto devices = audio::inputs::list_input_devices();
    // Without a capture object a default-constructed choice is reported, so "status" is present
    // either way.
    const auto choice = state.capture ? state.capture->device_choice() : audio::capture::DeviceChoice{};
    Json answer = Json::object();
    answer["devices"] = audio::inputs::serialize_input_devices(devices);
    answer["status"] = audio::capture::serialize_device_choice(choice);
    return answer;
}

bool check_input_device_present() {
    auto host = vesk::platform::audio_host();
    // A missing audio host counts as no device; the null test must stay first, as the second half
    // dereferences it.
    const bool present = host && host->default_input_device() != nullptr;
    log::info(k_settings_log_target, fmt::runtime(k_device_present_log), present ? "true" : "false");
    return present;
}

std::string get_hotkey(AppState& state) { return load(state).hotkey; }

std::string get_language(AppState& state) { return load(state).language; }

std::string get_theme(AppState& state) {
    std::string theme = load(state).theme;
    return theme.empty() ? std::string(k_theme_day) : theme;
}

Status set_theme(const vesk::shell::AppHandle& app, AppState& state, const std::string& theme) {
    // Checked before the database is touched; "Day" and an empty text are both refused.
    if (!is_theme(theme)) return fail(fmt::format(fmt::runtime(k_invalid_theme_error), theme));
    return state.with_db([&](db::Connection& conn) -> Status {
        config::AppConfig record = config::load_app_config(conn);
        record.theme = theme;
        // Returning here keeps theme-changed from announcing a theme that was not stored.
        if (auto written = config::save_app_config(conn, record); !written) return written;
        app.emit(std::string(k_theme_changed_event), Json(theme));
        return {};
    });
}

Status set_onboarding_completed(AppState& state, bool completed) {
    return state.with_db([&](db::Connection& conn) {
        config::AppConfig record = config::load_app_config(conn);
        record.onboarding_completed = completed;
        return config::save_app_config(conn, record);
    });
}

bool get_onboarding_completed(AppState& state) { return load(state).onboarding_completed; }

std::string get_recording_mode(AppState& state) {
    return std::string(config::recording_mode_name(load(state).recording_mode));
}

bool remember_if_changed(Guarded<std::optional<std::string>>& slot, std::string_view text) {
    // Comparing and replacing happen in one call on the slot, so of two threads bringing the same
    // new text only one gets true. On an empty slot "granted" gives true, a second "granted" gives
    // false.
    return slot.with([text](std::optional<std::string>& held) {
        if (held && *held == text) return false;
        held = std::string(text);
        return true;
    });
}

void register_settings_commands() {
    register_command("get_config", [](CommandCall& call) {
        auto config = get_config(call.state<AppState>());
        return config ? Answer::ok(std::move(*config)) : Answer::error(config.error());
    });
    register_command("save_config", [](CommandCall& call) {
        return settings_answer(save_config(call.app(), call.state<AppState>(), call.record<config::AppConfig>("config")));
    });
    register_command("update_config", [](CommandCall& call) {
        const auto& changes = call.json("changes");
        // Absent changes become a JSON null, which update_config refuses because it is not an
        // object.
        auto stored = update_config(call.app(), call.state<AppState>(), changes.value_or(Json()));
        return stored ? Answer::ok(std::move(*stored)) : Answer::error(stored.error());
    });
    register_command("set_audio_input", [](CommandCall& call) {
        return settings_answer(set_audio_input(call.state<AppState>(), call.opt_text("id")));
    });
    register_command("audio_inputs", [](CommandCall& call) { return Answer::ok(audio_inputs(call.state<AppState>())); });
    register_command("check_input_device_present",
                     [](CommandCall&) { return Answer::ok(check_input_device_present()); });
    register_command("get_hotkey", [](CommandCall& call) { return Answer::ok(get_hotkey(call.state<AppState>())); });
    register_command("get_language",
                     [](CommandCall& call) { return Answer::ok(get_language(call.state<AppState>())); });
    register_command("get_theme", [](CommandCall& call) { return Answer::ok(get_theme(call.state<AppState>())); });
    register_command("set_theme", [](CommandCall& call) {
        return settings_answer(set_theme(call.app(), call.state<AppState>(), call.text("theme")));
    });
    register_command("set_onboarding_completed", [](CommandCall& call) {
        return settings_answer(set_onboarding_completed(call.state<AppState>(), call.boolean("completed")));
    });
    register_command("get_onboarding_completed",
                     [](CommandCall& call) { return Answer::ok(get_onboarding_completed(call.state<AppState>())); });
    register_command("get_recording_mode",
                     [](CommandCall& call) { return Answer::ok(get_recording_mode(call.state<AppState>())); });
}

}  // namespace vesk_lib::lib
