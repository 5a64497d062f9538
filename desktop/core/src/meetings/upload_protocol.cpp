/*
 * Carries one meeting's recorded steps over HTTP, with the upload journal deciding what is left to
 * do. Every request passes through send, which turns the answer into an UploadOutcome; each step
 * first handles the outcomes special to it and hands the rest to failed_step, which gives the
 * caller a pass-wide stop or a refusal of this meeting alone. Confirmed steps go to the journal
 * through record and are mirrored in local variables, because the journal is read once per call.
 * The order is fixed: create, then for each segment a language change if needed and its chunk,
 * then the end.
 */
#include "meetings/upload_protocol.h"

#include <chrono>
#include <iterator>
#include <sstream>

#include "app/state.h"
#include "session/session.h"
#include "config/settings.h"
#include "logging.h"
#include "meetings/journal.h"
#include "meetings/meetings_state.h"
#include "meetings/segment_file.h"
#include "meetings/store.h"
#include "meetings/upload_journal.h"
#include "shell/app.h"
#include "util/file_write.h"
#include "util/text.h"
#include "windows/desktop_functions.h"

namespace vesk_lib::meetings::uploader {

namespace fs = std::filesystem;
using Kind = UploadState::Kind;

namespace {

// Covers the requests with a small JSON body or none; chunk posts carry a whole audio file and get
// the longer limit below.
constexpr std::chrono::milliseconds k_short_timeout{30'000};
constexpr std::chrono::milliseconds k_chunk_timeout{120'000};
// Shorter segments hold no speech worth a transcript.
constexpr std::uint64_t k_min_chunk_ms = 200;
constexpr std::size_t k_max_languages = 3;
// The requests as the log names them.
constexpr std::string_view k_create_request = "the create";
constexpr std::string_view k_language_request = "the language change";
constexpr std::string_view k_end_request = "the end";
// A format string, filled with the channel text and the sequence number of the segment.
constexpr const char* k_chunk_request = "the chunk {} {}";

// The state an outcome that every step treats alike gives; none for the
// outcomes each step decides itself.
template <class Class>
bool is(const UploadOutcome& outcome) {
    return std::holds_alternative<Class>(outcome.value);
}

// Ok, Conflict, Gone and Rejected are not mapped here, so a caller that treats one of them as a
// problem must test for it itself, or the step counts as done.
std::optional<UploadState> common_state(const UploadOutcome& outcome) {
    if (is<UploadOutcome::AuthRequired>(outcome)) return UploadState{Kind::auth_required};
    if (auto* retry = std::get_if<UploadOutcome::RetryLater>(&outcome.value))
        return UploadState{Kind::busy, retry->seconds};
    if (is<UploadOutcome::Failed>(outcome)) return UploadState{Kind::offline};
    return std::nullopt;
}

// A JSON body also sets the content type header, while a form is handed over as parts; callers
// give at most one of the two. The path is appended to the base URL as it stands, so it must begin
// with a slash.
UploadOutcome send(const CycleContext& context, std::string method, std::string_view path,
                   std::chrono::milliseconds timeout, std::optional<Json> body,
                   std::optional<std::vector<api::FormPart>> form = std::nullopt) {
    auto request = api::authorized_request(std::move(method), context.base_url + std::string(path), context.token);
    request.timeout = timeout;
    if (body) {
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = body->dump();
    }
    request.form = std::move(form);
    return classify_response(context.client.send(request));
}

// The journal keeps the step as done; a lost line only means the step may
// be sent once more in a later call, which the service answers 409.
void record(const fs::path& folder, Up up) {
    // A failed append is only logged and the caller goes on as if it had been written, so its
    // in-memory copy of the state may be ahead of the file.
    if (auto written = append_up(folder, up); !written)
        log::warn(k_log_target, fmt::runtime(k_append_failed_log), written.error());
}

std::string refusal_text(std::string_view request, const UploadOutcome& outcome) {
    return fmt::format("{} {}", request, outcome_text(outcome));
}

// What the call gives when a step did not go through: the pass's state, or
// the refusal that holds back this meeting alone; none when the step went.
std::optional<MeetingResult> failed_step(std::string_view request, const UploadOutcome& outcome) {
    // Asked before common_state, so that an outcome both would match holds back this meeting only
    // instead of ending the whole pass.
    if (failed_alone(outcome)) return MeetingResult{.refusal = refusal_text(request, outcome)};
    if (auto stop = common_state(outcome)) return MeetingResult{.stop = stop};
    return std::nullopt;
}

MeetingResult stop_with(std::optional<UploadState> stop) { return MeetingResult{.stop = stop}; }

std::string meeting_path(std::string_view id) { return std::string(k_path_meetings) + "/" + std::string(id); }

// Form fields carry text, so the pairs travel as one JSON array of two-element arrays.
std::string echo_text(const std::vector<store::EchoPair>& echo) {
    Json pairs = Json::array();
    for (const auto& pair : echo) pairs.push_back(Json::array({pair[0], pair[1]}));
    return pairs.dump();
}

}  // namespace

std::string_view state_event_name(const UploadState& state) {
    switch (state.kind) {
    case Kind::idle: return "idle";
    case Kind::offline: return "offline";
    case Kind::busy: return "busy";
    case Kind::server_unavailable: return "server_unavailable";
    case Kind::auth_required: return "auth_required";
    }
    // Reached only by a value outside the enumeration, which is then shown as idle.
    return "idle";
}

std::string state_log_name(const UploadState& state) {
    switch (state.kind) {
    case Kind::idle: return "Idle";
    case Kind::offline: return "Offline";
    case Kind::busy:
        return state.retry_after ? "Busy(Some(" + std::to_string(*state.retry_after) + "))" : "Busy(None)";
    case Kind::server_unavailable: return "ServerUnavailable";
    case Kind::auth_required: return "AuthRequired";
    }
    return "Idle";
}

UploadSettings upload_settings_from(std::string_view language, std::string_view languages,
                                    const std::optional<std::string>& notes_language) {
    UploadSettings settings;
    const auto trimmed = text::trim_unicode(language);
    if (!trimmed.empty() && trimmed != commands::k_auto_language) settings.language = std::string(trimmed);
    // The cap is tested before each piece and empty pieces do not count towards it: "de,,fr,
    // en,it" gives de, fr and en, and it is never read. Duplicates are kept.
    for (std::string_view rest = languages; settings.languages.size() < k_max_languages;) {
        const auto comma = rest.find(',');
        const auto piece = text::trim_unicode(rest.substr(0, comma));
        if (!piece.empty()) settings.languages.emplace_back(piece);
        // Has to come before the prefix is removed: npos + 1 wraps to 0, so nothing would be cut
        // off and the same piece would be read again.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (notes_language) {
        auto normal = commands::normalize_meeting_language(*notes_language);
        if (normal && *normal != commands::k_auto_language && normal->find('+') == std::string::npos)
            settings.notes_language = std::move(*normal);
    }
    return settings;
}

Json create_body(const CreateFields& fields, const UploadSettings& settings, bool without_languages) {
    // Members in ascending order of their names.
    Json body = Json::object();
    if (!fields.attendees.empty()) body["attendees"] = fields.attendees;
    body["id"] = fields.id;
    if (!without_languages) {
        if (fields.create_language) {
            // The meeting's own language wins over the settings, even when it is auto. With "de"
            // in the settings, auto is sent as an explicit null, while an absent meeting language
            // sends "de".
            if (*fields.create_language == commands::k_auto_language) body["language"] = nullptr;
            else body["language"] = *fields.create_language;
        } else if (settings.language) {
            body["language"] = *settings.language;
        }
        if (!settings.languages.empty()) body["languages"] = settings.languages;
        if (settings.notes_language) body["notes_language"] = *settings.notes_language;
    }
    body["platform"] = settings.platform;
    if (fields.in_person) body["source_app"] = k_in_person_source;
    body["started_at"] = fields.started_ms;
    body["title"] = fields.title;
    if (fields.utc_offset_min) body["utc_offset_min"] = *fields.utc_offset_min;
    return body;
}

std::optional<UploadState> check_server_reachable(const CycleContext& context, const fs::path& folder) {
    const auto outcome = send(context, "GET", k_path_reachability, k_short_timeout, std::nullopt);
    // Any answer but Ok, a busy or signed-out one included, leaves the journal untouched, so the
    // meeting is tried again in a later pass.
    if (!is<UploadOutcome::Ok>(outcome)) return UploadState{Kind::server_unavailable};
    log::warn(k_log_target, "{}", k_gone_meeting_log);
    // This mark is final: upload_meeting returns at once for a journal that has it.
    record(folder, Up{Up::Gone{}});
    return std::nullopt;
}

// An empty result means the pass may go on, whether the meeting is finished, has nothing to send
// yet or was left part way. Leaving early is harmless to progress, since the next call rebuilds
// its position from the index and the journal.
MeetingResult upload_meeting(std::string_view id, const fs::path& folder, const CycleContext& context) {
    auto entries = store::read_index(folder);
    if (!entries) return {};
    const auto meeting = store::replay_index(*entries);
    if (meeting.started_ms == 0) return {};

    const auto journal = read_upload_state(folder);
    if (journal.rejected || journal.ended || journal.gone) return {};

    std::optional<std::string> create_language;
    // The first segment's language is preferred, so that its chunk normally needs no language
    // change right after the create.
    if (!meeting.segments.empty() && meeting.segments.front().language) create_language = meeting.segments.front().language;
    else create_language = meeting.language;
    // Follows the language the service was last told, across calls through the journal; segments
    // are compared with it to decide whether a change is sent.
    std::optional<std::string> server_language = journal.language;
    auto chunks = journal.chunks;

    if (!journal.created) {
        const CreateFields fields{
            .id = std::string(id),
            .title = meeting.title,
            .started_ms = meeting.started_ms,
            .utc_offset_min = win::local_utc_offset_minutes(static_cast<std::int64_t>(meeting.started_ms)),
            .in_person = meeting.kind == store::MeetingKind::in_person,
            .attendees = meeting.attendees,
            .create_language = create_language,
        };
        auto outcome = send(context, "POST", k_path_meetings, k_short_timeout,
                            create_body(fields, context.settings, false));
        std::optional<std::string> recorded_language = create_language;
        if (is<UploadOutcome::Rejected>(outcome)) {
            // A service that does not know a language member may take the meeting without them.
            outcome = send(context, "POST", k_path_meetings, k_short_timeout,
                           create_body(fields, context.settings, true));
            // Without the language members the service is taken to be on auto. A first segment in
            // "de" then differs from it and gets a language change before its chunk.
            recorded_language = create_language ? std::optional<std::string>(commands::k_auto_language) : std::nullopt;
        }
        // Looks at the second answer, so the meeting is given up only when the create without
        // language members is rejected too.
        if (is<UploadOutcome::Rejected>(outcome)) {
            log::warn(k_log_target, "{}", k_refused_meeting_log);
            record(folder, Up{Up::Rejected{}});
            return {};
        }
        // Nothing has been created yet that could be gone, so this speaks about the service and
        // not the meeting; marking the meeting gone here would drop it for good.
        if (is<UploadOutcome::Gone>(outcome)) return stop_with(UploadState{Kind::server_unavailable});
        if (auto failed = failed_step(k_create_request, outcome)) return *failed;
        // A conflict on this meeting's own id means an earlier create went
        // through whose answer was lost: the meeting is there, so go on.
        record(folder, Up{Up::Created{recorded_language}});
        server_language = recorded_language;
    }

    const std::string path = meeting_path(id);
    for (const auto& segment : meeting.segments) {
        const auto key = std::pair{segment.ch, segment.seq};
        // An open segment is passed over here, but it has no entry in chunks and so holds back the
        // end below.
        if (!segment.closed() || chunks.contains(key)) continue;
        bool ok = false;
        const std::uint64_t dur_ms = *segment.dur_ms;
        // Short and silent segments send nothing, yet are recorded with ok false, so they count as
        // dealt with and do not block the end.
        if (dur_ms >= k_min_chunk_ms && !segment.silent) {
            // A segment without a language keeps the current one. After a create with "de",
            // segments de, fr, none and fr cause one change, before the second.
            if (segment.language && segment.language != server_language) {
                const Json language = *segment.language == commands::k_auto_language ? Json(nullptr)
                                                                                      : Json(*segment.language);
                const auto outcome = send(context, "PATCH", path, k_short_timeout, Json{{"language", language}});
                // Must be handled before failed_step, which lets Gone through as if the step had
                // succeeded.
                if (is<UploadOutcome::Gone>(outcome)) return stop_with(check_server_reachable(context, folder));
                if (auto failed = failed_step(k_language_request, outcome)) return *failed;
                // A refused change still leaves the chunk worth sending.
                record(folder, Up{Up::Lang{*segment.language}});
                // Moves on after a refused change too, so the same change is not repeated for each
                // following segment.
                server_language = segment.language;
            }
            // An unreadable file is tried again next cycle from this segment.
            auto bytes = files::read_whole(folder / segment.file);
            // Returning instead of skipping keeps later segments from overtaking this one.
            if (!bytes || !*bytes) return {};
            const std::string channel(store::channel_text(segment.ch));
            // The values are unsigned, so a segment stamped before the start would wrap to a huge
            // number. With a start of 1000, a segment at 61000 gives 60000 and one at 900 gives 0.
            const std::uint64_t wall_ms = segment.t_ms > meeting.started_ms ? segment.t_ms - meeting.started_ms : 0;
            std::vector<api::FormPart> form;
            form.push_back({"file", std::move(**bytes), segment::segment_file_name(segment.ch, segment.seq), "audio/ogg"});
            form.push_back({"channel", channel, std::nullopt, std::nullopt});
            form.push_back({"seq", std::to_string(segment.seq), std::nullopt, std::nullopt});
            form.push_back({"start_ms", std::to_string(store::active_ms_at(meeting, segment.t_ms)), std::nullopt,
                            std::nullopt});
            form.push_back({"wall_ms", std::to_string(wall_ms), std::nullopt, std::nullopt});
            form.push_back({"duration_ms", std::to_string(dur_ms), std::nullopt, std::nullopt});
            if (segment.echo) form.push_back({"echo", echo_text(*segment.echo), std::nullopt, std::nullopt});
            const auto outcome = send(context, "POST", path + std::string(k_chunks_suffix), k_chunk_timeout,
                                      std::nullopt, std::move(form));
            if (is<UploadOutcome::Gone>(outcome)) return stop_with(check_server_reachable(context, folder));
            if (auto failed = failed_step(fmt::format(k_chunk_request, channel, segment.seq), outcome))
                return *failed;
            // A rejected chunk keeps ok false and is still recorded below, so it is not sent
            // again. A conflict counts as ok, because the service already has the chunk.
            if (is<UploadOutcome::Rejected>(outcome)) log::warn(k_log_target, "{}", k_refused_chunk_log);
            else ok = true;
        }
        // Written only once the segment is settled; the returns above leave no entry, so the next
        // call takes the segment up again.
        record(folder, Up{Up::Chunk{segment.ch, segment.seq, ok}});
        chunks[key] = ok;
    }

    if (!meeting.stop) return {};
    // An end sent while a segment is unsettled would be recorded as final, and the remaining audio
    // would never follow.
    for (const auto& segment : meeting.segments)
        if (!chunks.contains(std::pair{segment.ch, segment.seq})) return {};
    std::uint64_t expected_me = 0;
    std::uint64_t expected_them = 0;
    // Counts the accepted chunks of earlier calls as well as this one. Me segments ok, not ok, ok
    // and one them segment ok give 2 and 1.
    for (const auto& [key, ok] : chunks)
        if (ok) ++(key.first == store::Channel::me ? expected_me : expected_them);
    const auto outcome = send(context, "PATCH", path, k_short_timeout,
                              Json{{"ended_at", meeting.stop->t_ms}, {"expected_me", expected_me},
                                   {"expected_them", expected_them}});
    // A conflict here is taken as an earlier end that went through without its journal line, so
    // both answers close the meeting.
    if (is<UploadOutcome::Ok>(outcome) || is<UploadOutcome::Conflict>(outcome)) {
        record(folder, Up{Up::Ended{}});
        return {};
    }
    // A refused end concerns this meeting alone; it is sent again after the meeting's own back-off.
    if (is<UploadOutcome::Rejected>(outcome)) return MeetingResult{.refusal = refusal_text(k_end_request, outcome)};
    if (is<UploadOutcome::Gone>(outcome)) return stop_with(check_server_reachable(context, folder));
    if (auto failed = failed_step(k_end_request, outcome)) return *failed;
    return {};
}

}  // namespace vesk_lib::meetings::uploader
