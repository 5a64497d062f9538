/*
 * Checks and stores the meeting settings that the front end changes, and passes on the ones that
 * other parts must hear of at once. A command body tests the meetings switch and its input, then
 * writes one settings row. The plain options share a single path driven by the k_options table, so
 * a new option is a new row there and not a new function. The language goes further: once stored,
 * it travels to the live recorder, the uploader, the windows and the tray, in that order, and a
 * recorder error ends the chain early.
 */
#include "commands/meeting_option_commands.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/dispatcher.h"
#include "app/state.h"
#include "commands/feature_commands.h"
#include "commands/meeting_commands.h"
#include "config/settings.h"
#include "logging.h"
#include "meetings/call_detection.h"
#include "meetings/meeting_window.h"
#include "meetings/meetings_state.h"
#include "meetings/recorder.h"
#include "util/json.h"

namespace vesk_lib::meetings::commands {
namespace {

using vesk::shell::Answer;

// Enough for any calendar's event ids; the list is never read on this desktop.
constexpr std::size_t k_max_event_id_bytes = 512;
// Counted in ids, where the limit above counts the bytes of one id.
constexpr std::size_t k_max_never_events = 200;

enum class ValueTest { boolean, call_apps, number };

// Ties the key a caller sends to the settings row it may change, so a row name is never taken from
// the call itself.
struct OptionRow {
    std::string_view key;
    ValueTest test;
    std::string_view row;
    // Both bounds are inclusive and are read only by the number test; the other rows leave them at
    // 0.
    std::uint64_t min = 0;
    std::uint64_t max = 0;
};

constexpr std::string_view k_enabled_option = "enabled";

// The count has to match the rows. A larger one would still compile and leave a blank row at the
// end, which an empty key would then match.
constexpr std::array<OptionRow, 7> k_options = {{
    {k_enabled_option, ValueTest::boolean, config::k_key_feature_meetings},
    {"echo_rule", ValueTest::boolean, config::k_key_meeting_echo_rule},
    {"call_never", ValueTest::call_apps, config::k_key_meeting_call_never},
    {"echo_cancel", ValueTest::boolean, config::k_key_meeting_echo_cancel},
    {"call_suggest", ValueTest::boolean, config::k_key_meeting_call_suggest},
    // Up to ten years on this computer, never less than a day.
    {"retention_days", ValueTest::number, config::k_key_meeting_local_retention_days, 1, 3650},
    // 0 never stops a recording for silence; at most four hours of it.
    {"auto_stop_minutes", ValueTest::number, config::k_key_meeting_auto_stop_minutes, 0, 240},
}};

// For "retention_days" the range is 1 to 3650, so 0 and 3651 fail while 1 and 3650 pass; for
// "auto_stop_minutes" 0 passes.
bool value_passes(const OptionRow& option, std::string_view value) {
    switch (option.test) {
        case ValueTest::boolean: return value == config::k_true_text || value == config::k_false_text;
        case ValueTest::call_apps: return calldetect::valid_call_never_list(value);
        case ValueTest::number: {
            const auto number = parse_config_u64(value);
            // Text that does not parse gives no number, and the first test stops there, before the
            // value is read.
            return number && *number >= option.min && *number <= option.max;
        }
    }
    return false;
}

Status disabled_unless_on(const vesk::shell::AppHandle& app) {
    if (!meetings_enabled(app)) return fail(std::string(lib::k_meetings_disabled_error));
    return {};
}

Status store_value(const vesk::shell::AppHandle& app, std::string_view key, std::string_view value) {
    return app.state<lib::AppState>().with_db([&](db::Connection& conn) { return config::set_value(conn, key, value); });
}

// The stored list of ids; a missing row, or one that is not an array of
// texts, is an empty list.
std::vector<std::string> never_events(const std::optional<std::string>& stored) {
    std::vector<std::string> ids;
    if (!stored) return ids;
    // With exceptions off, malformed text gives a discarded value, which is not an array and so
    // ends in the empty list below.
    const auto parsed = Json::parse(*stored, nullptr, /*allow_exceptions=*/false);
    // All elements are tested before the first is copied, because get<std::string> throws on
    // anything but a text.
    if (!parsed.is_array() || !std::ranges::all_of(parsed, [](const Json& v) { return v.is_string(); })) return ids;
    for (const auto& id : parsed) ids.push_back(id.get<std::string>());
    return ids;
}

}  // namespace

Result<std::string> set_meeting_language(const vesk::shell::AppHandle& app, std::string_view language) {
    // Storing comes first and yields the normalised text. Everything after it uses that text and
    // not the argument, and a refused language reaches nobody.
    auto stored = store_meeting_language(app, language);
    if (!stored) return stored;
    // Without a meetings state there is no recorder or uploader to tell, but the event and the
    // tray update below still follow.
    if (auto meetings = app.try_state<MeetingsState>()) {
        Status told = meetings->live_recorder.with([&](std::shared_ptr<recorder::Recorder>& slot) -> Status {
            // The slot can still hold a recorder that has already stopped, since it is cleared
            // later on another thread; such a one is passed over without an error.
            if (!slot || slot->state() == store::RecorderState::stopped) return {};
            if (Status set = recorder::set_language(*slot, *stored); !set) return set;
            log::info(k_log_target, k_language_changed_line, *stored);
            return {};
        });
        // Leaves before the wake, the event and the tray update, so after a recorder error none of
        // them happens although the new language is stored.
        if (!told) return fail(std::move(told.error()));
        // A meeting already on the service takes the change at the uploader's next cycle.
        meetings->uploader_hook->wake();
    }
    app.emit(std::string(k_meeting_language_event), Json(*stored));
    meeting_window::update_tray_language(app);
    return stored;
}

Result<std::string> meeting_set_language(const vesk::shell::AppHandle& app, std::string_view language) {
    if (Status on = disabled_unless_on(app); !on) return fail(std::move(on.error()));
    return set_meeting_language(app, language);
}

Status meeting_set_notes_language(const vesk::shell::AppHandle& app, std::string_view language) {
    if (Status on = disabled_unless_on(app); !on) return on;
    // Normalised before the tests below, so both the pair test and the comparison with the
    // automatic language see a single spelling.
    auto normal = normalize_meeting_language(language);
    // The notes are written in one language; a pair names none of them.
    if (!normal || normal->find('+') != std::string::npos) return fail(std::string(k_invalid_language));
    if (*normal == k_auto_language) normal->clear();
    return store_value(app, config::k_key_meeting_notes_language, *normal);
}

Status meeting_set_option(const vesk::shell::AppHandle& app, std::string_view key, std::string_view value) {
    // Key and value are judged before the switch, so a wrong value is reported as such even while
    // meetings are off.
    const auto option = std::ranges::find(k_options, key, &OptionRow::key);
    if (option == k_options.end()) return fail(std::string(k_unknown_option));
    if (!value_passes(*option, value)) return fail(std::string(k_invalid_value));
    // The local switch itself can always be set, or meetings could never be turned on.
    if (key != k_enabled_option)
        if (Status on = disabled_unless_on(app); !on) return on;
    if (Status stored = store_value(app, option->row, value); !stored) return stored;
    // The old value is not read, so storing "true" again also kicks the uploader and call
    // detection again.
    if (key == k_enabled_option && value == config::k_true_text) {
        // Turning the switch off stops nothing: the readers see it at their next read.
        kick_uploader(app);
        calldetect::start_call_detection(app);
    }
    return {};
}

Status meeting_calendar_never(const vesk::shell::AppHandle& app, std::string_view event_id) {
    if (Status on = disabled_unless_on(app); !on) return on;
    if (event_id.empty() || event_id.size() > k_max_event_id_bytes) return fail(std::string(k_invalid_event_id));
    // The whole read, change and write is one with_db call; split in two, another writer could
    // slip in between and its id would be lost.
    return app.state<lib::AppState>().with_db([&](db::Connection& conn) {
        auto ids = never_events(config::get_value(conn, config::k_key_meeting_calendar_never));
        // Removing the id before appending it keeps the list free of a second copy and makes it
        // the newest: a, b, c with a given again becomes b, c, a.
        std::erase(ids, event_id);
        ids.emplace_back(event_id);
        // Drops from the front, where the oldest ids are. With 200 stored, a new id makes 201 and
        // the first one goes; an id already listed leaves the count at 200.
        if (ids.size() > k_max_never_events)
            ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(k_max_never_events));
        // Written through the connection already held, as store_value would enter with_db a second
        // time from inside it.
        return config::set_value(conn, config::k_key_meeting_calendar_never, Json(ids).dump());
    });
}

void register_meeting_option_commands() {
    // Unlike the other three commands, this one answers a value: the language as stored, which may
    // be spelled differently from the one sent.
    lib::register_command("meeting_set_language", [](lib::CommandCall& call) {
        auto stored = meeting_set_language(call.app(), call.text("language"));
        return stored ? Answer::ok(Json(std::move(*stored))) : Answer::error(std::move(stored.error()));
    });
    lib::register_command("meeting_set_notes_language", [](lib::CommandCall& call) {
        return lib::null_or_error(meeting_set_notes_language(call.app(), call.text("language")));
    });
    lib::register_command("meeting_set_option", [](lib::CommandCall& call) {
        return lib::null_or_error(meeting_set_option(call.app(), call.text("key"), call.text("value")));
    });
    lib::register_command("meeting_calendar_never", [](lib::CommandCall& call) {
        return lib::null_or_error(meeting_calendar_never(call.app(), call.text("eventId")));
    });
}

}  // namespace vesk_lib::meetings::commands
