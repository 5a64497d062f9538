#include "commands/meeting_commands.h"

#include <ranges>
#include <utility>

#include "app/dispatcher.h"
#include "app/state.h"
#include "audio/inputs.h"
#include "commands/feature_commands.h"
#include "config/settings.h"
#include "logging.h"
#include "util/text.h"

namespace vesk_lib::meetings::commands {
namespace {

using vesk::shell::Answer;

constexpr std::size_t k_max_spoken_languages = 3;
constexpr std::string_view k_missing_name = "?";

template <class T>
Json optional_json(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// The pieces of a comma-separated list, trimmed, empty ones left out.
std::vector<std::string> list_items(std::string_view list) {
    std::vector<std::string> items;
    for (auto piece : std::views::split(list, ',')) {
        const auto item = text::trim_unicode(std::string_view(piece.begin(), piece.end()));
        if (!item.empty()) items.emplace_back(item);
    }
    return items;
}

}  // namespace

Json meeting_started_json(const MeetingStarted& started) {
    Json out = Json::object();
    out["id"] = started.id;
    out["title"] = started.title;
    out["kind"] = store::meeting_kind_text(started.kind);
    out["resumed"] = started.resumed;
    out["language"] = started.language;
    return out;
}

Json meeting_setup_status_json(const MeetingSetupStatus& status) {
    Json out = Json::object();
    out["enabled"] = status.enabled;
    out["platform"] = status.platform;
    out["supported"] = status.supported;
    out["unsupported_reason"] = optional_json(status.unsupported_reason);
    out["microphone"] = status.microphone;
    out["system_audio"] = status.system_audio;
    out["system_audio_settings_url"] = optional_json(status.system_audio_settings_url);
    out["echo_cancel_available"] = status.echo_cancel_available;
    out["echo_cancel"] = status.echo_cancel;
    out["echo_rule"] = status.echo_rule;
    out["recording"] = optional_json(status.recording);
    out["unfinished"] = status.unfinished;
    out["upload"] = optional_json(status.upload);
    out["call_suggest"] = status.call_suggest;
    out["call_never"] = status.call_never;
    out["call_apps"] = status.call_apps;
    out["language"] = status.language;
    out["spoken_languages"] = status.spoken_languages;
    out["notes_language"] = status.notes_language;
    return out;
}

Json calendar_status_json(const CalendarStatus& status) {
    Json out = Json::object();
    out["available"] = status.available;
    out["access"] = status.access;
    out["on"] = status.on;
    return out;
}

Json meeting_notice_json(const MeetingNotice& notice) {
    Json out = Json::object();
    out["kind"] = notice.kind;
    out["app"] = notice.app;
    out["device"] = optional_json(notice.device);
    out["default"] = optional_json(notice.default_input);
    return out;
}

std::string_view meeting_kind_debug(store::MeetingKind kind) {
    return kind == store::MeetingKind::in_person ? "InPerson" : "Call";
}

std::vector<std::string> spoken_languages(std::string_view languages) {
    auto items = list_items(languages);
    if (items.size() > k_max_spoken_languages) items.resize(k_max_spoken_languages);
    return items;
}

std::string notes_language(std::optional<std::string_view> stored) {
    if (!stored) return {};
    auto value = normalize_meeting_language(*stored);
    if (!value || *value == k_auto_language || value->find('+') != std::string::npos) return {};
    return std::move(*value);
}

MeetingNotice notice_payload(const vesk::shell::AppHandle& app, std::string_view kind) {
    MeetingNotice notice{.kind = std::string(kind)};
    if (auto state = app.try_state<lib::AppState>(); state && state->capture)
        if (auto name = state->capture->active_device_name(); !name.empty()) notice.device = std::move(name);
    if (kind == k_notice_unheard) notice.default_input = audio::inputs::default_input_name();
    return notice;
}

void emit_mic_notice(const vesk::shell::AppHandle& app, std::string kind) {
    const auto notice = notice_payload(app, kind);
    if (kind == k_notice_unheard)
        log::info(k_log_target, k_unheard_notice_line, notice.device.value_or(std::string(k_missing_name)),
                  notice.default_input.value_or(std::string(k_missing_name)));
    app.emit(std::string(k_notice_event), meeting_notice_json(notice));
}

Result<CalendarStatus> set_calendar(const vesk::shell::AppHandle& app) {
    if (!lib::meetings_enabled(app)) return fail(std::string(lib::k_meetings_disabled_error));
    auto& state = app.state<lib::AppState>();
    // Calendar suggestions cannot be had here, so the switch is kept off whatever was asked.
    auto stored = state.with_db(
        [](db::Connection& conn) { return config::set_value(conn, config::k_key_meeting_calendar_suggest, config::k_false_text); });
    if (!stored) return fail(std::move(stored.error()));
    return CalendarStatus{};
}

void register_meeting_commands() {
    lib::register_command("meeting_calendar_set", [](lib::CommandCall& call) {
        auto status = set_calendar(call.app());
        return status ? Answer::ok(calendar_status_json(*status)) : Answer::error(std::move(status.error()));
    });
}

}  // namespace vesk_lib::meetings::commands
