/*
 * Turns the programs that hold recording streams into call suggestions and one standing offer.
 * poll_sessions reduces each listing to sorted names through session_names and sends them over a
 * channel; run_detector hands them to Detector::take and then runs Detector::pass, which matches
 * them to call applications, ages the tracks and publishes what changed. Time alone also drives
 * passes, because activation and departure are decided by elapsed wall-clock time. The two threads
 * share no track state: the channel carries the names, while the sender and the detector's slots
 * are process-wide behind locks. The detector thread starts only after the poller has answered
 * that its first listing worked.
 */
#include "meetings/call_detection.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/state.h"
#include "config/settings.h"
#include "logging.h"
#include "meetings/meeting_window.h"
#include "meetings/meetings_state.h"
#include "platform/processes.h"
#include "surfaces/cues.h"
#include "util/clock.h"
#include "util/detached_thread.h"
#include "util/text.h"
#include "util/thread_entry.h"
#include "util/thread_name.h"

namespace vesk_lib::meetings::calldetect {

namespace {

using namespace std::chrono_literals;

// How long a track must be present before it is suggested, by role.
constexpr std::uint64_t k_activation_ms[] = {5000, 10000};
// An application absent this long is gone; a shorter absence keeps its track.
constexpr std::uint64_t k_gone_after_ms = 3000;
// A start this soon after the last shown one is covered by it.
constexpr std::uint64_t k_covered_for_ms = 600000;
// The longest wait while a track is pending, so a threshold of 3, 5 or 10 s is noticed up to about
// one second late.
constexpr auto k_timer_tick = 1s;
// Slept after each listing, so the true period is this plus the time the listing takes.
constexpr auto k_poll_interval = 1s;

// The wall clock can step back. An unsigned difference would then wrap to a huge value and expire
// every timer at once, so a time before the reference counts as no time passed.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// Empty items are dropped: "Zoom, ,Teams" gives Zoom and Teams. After the trailing comma of
// "Zoom," start equals the size, 5, which is still a valid position for substr and yields one last
// empty item.
std::vector<std::string> split_list(std::string_view value) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= value.size()) {
        const auto comma = value.find(',', start);
        const auto end = comma == std::string_view::npos ? value.size() : comma;
        const auto item = text::trim_unicode(value.substr(start, end - start));
        if (!item.empty()) items.emplace_back(item);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return items;
}

bool listed(const std::vector<std::string>& never, const std::string& name) {
    return std::ranges::find(never, name) != never.end();
}

std::string offer_debug(const std::optional<std::string>& offer) {
    return offer ? fmt::format("Some(\"{}\")", *offer) : std::string("None");
}

}  // namespace

std::optional<CallMatch> match_call_app(std::string_view process_name) {
    std::string key(text::trim_unicode(process_name));
    for (char& c : key) c = text::ascii_lower(c);
    for (const auto& app : CALL_APPS) {
        const bool same = key == app.id;
        // The size test comes first, so the index just past the id is in range. "zoom.exe" has '.'
        // at index 4 and matches "zoom"; "zoomer" has 'e' there and does not.
        const bool dotted = key.size() > app.id.size() && key.starts_with(app.id) && key[app.id.size()] == '.';
        if (same || dotted) return CallMatch{.name = std::string(app.name), .role = app.role};
    }
    return std::nullopt;
}

std::vector<std::string> call_app_names() {
    std::vector<std::string> names;
    for (const auto& app : CALL_APPS)
        if (std::ranges::find(names, app.name) == names.end()) names.emplace_back(app.name);
    return names;
}

// A list without items passes, since all_of holds for an empty range: "" and "," are both valid.
bool valid_call_never_list(std::string_view value) {
    const auto names = call_app_names();
    return std::ranges::all_of(split_list(value), [&](const std::string& item) { return listed(names, item); });
}

CallDetectionSettings call_detection_settings(const vesk::shell::AppHandle& app) {
    auto state = app.try_state<lib::AppState>();
    // Without the state the default settings apply, which have detection off.
    if (!state) return {};
    CallDetectionSettings out;
    const auto never = state->with_db([](db::Connection& conn) { return config::get_value(conn, k_call_never_key); });
    if (never) out.never = split_list(*never);
    // The rule alone: a live meeting does not make calls worth suggesting.
    const bool switch_on = commands::meetings_switch_on(app);
    // Only the exact false text switches suggestions off. A missing value compares unequal to it,
    // so suggestions are on until someone turns them off.
    const auto suggest = state->with_db([](db::Connection& conn) { return config::get_value(conn, k_call_suggest_key); });
    out.on = switch_on && suggest != config::k_false_text;
    return out;
}

namespace {

// Each kind's text in the event and its name in the log.
struct KindNames {
    std::string_view text;
    std::string_view debug;
};

KindNames kind_names(Suggest::Kind kind) {
    switch (kind) {
        case Suggest::Kind::Ended: return {"ended", "Ended"};
        case Suggest::Kind::Gone: return {"gone", "Gone"};
        // Start leaves the switch for the final return, so the function returns a value on every
        // path.
        case Suggest::Kind::Start: break;
    }
    return {"start", "Start"};
}

}  // namespace

Json suggest_json(const Suggest& suggest) {
    // Built in order: "kind" leads, as the front end's listeners expect.
    Json out = Json::object();
    out["kind"] = kind_names(suggest.kind).text;
    out["app"] = suggest.app;
    return out;
}

std::string suggest_debug(const Suggest& suggest) {
    return fmt::format("{} {{ app: \"{}\" }}", kind_names(suggest.kind).debug, suggest.app);
}

DetectorSlots& detector_slots() {
    static DetectorSlots slots;
    return slots;
}

// The slots are held by reference and must outlive the detector; the process-wide ones are a
// function-local static.
Detector::Detector(DetectorEnv env, DetectorSlots& slots) : m_env(std::move(env)), m_slots(slots) {}

// A Wake changes nothing here; its effect is the pass that run_detector makes after taking it.
void Detector::take(DetectorMsg msg) {
    if (auto* sessions = std::get_if<Sessions>(&msg)) m_names = std::move(sessions->names);
}

// A track that is present and active needs no timer, since only a new message can change it. A
// pass during a meeting marks every track active, so the detector then sleeps until a message
// unless some track is absent.
bool Detector::has_pending_timer() const {
    return std::ranges::any_of(m_tracks, [](const auto& entry) {
        return entry.second.gone_since.has_value() || !entry.second.active;
    });
}

// The order matters: returning applications clear their absence before departures are judged,
// departures are removed before the rest are activated, and the offer is computed last from the
// tracks that remain.
void Detector::pass(std::uint64_t now) {
    std::vector<CallMatch> candidates;
    for (const auto& name : m_names)
        if (auto match = match_call_app(name)) candidates.push_back(std::move(*match));
    // Sorting brings equal matches together for unique. The processes "chrome" and "google-chrome"
    // both become Chrome with role 1 and leave one candidate.
    std::ranges::sort(candidates);
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

    // The meeting state and the settings are read once, so all decisions of this pass rest on the
    // same answers. Callbacks that are not set mean no meeting and suggestions off.
    const bool live = m_env.meeting_live && m_env.meeting_live();
    const auto settings = m_env.settings ? m_env.settings() : CallDetectionSettings{};
    const auto allowed = [&](const std::string& name) { return settings.on && !listed(settings.never, name); };

    for (const auto& c : candidates) {
        // try_emplace leaves an existing track as it is, so a short absence does not restart the
        // activation wait. A role 0 application seen at 0 ms, missing at 2000 and back at 4000 is
        // still due at 5000.
        auto [it, created] = m_tracks.try_emplace(c.name, CallTrack{.gone_since = std::nullopt, .since = now, .role = c.role});
        it->second.gone_since.reset();
    }

    std::vector<Suggest> events;
    // The loop has no step of its own: each branch advances the iterator, and the last one takes
    // the successor that erase returns.
    for (auto it = m_tracks.begin(); it != m_tracks.end();) {
        const auto& name = it->first;
        auto& track = it->second;
        const bool present = std::ranges::any_of(candidates, [&](const CallMatch& c) { return c.name == name; });
        if (present) {
            ++it;
            continue;
        }
        // The first pass that misses the application only notes the time. Missed first at 20000,
        // it is kept at 22999 and removed at 23000.
        if (!track.gone_since) {
            track.gone_since = now;
            ++it;
            continue;
        }
        if (elapsed(now, *track.gone_since) < k_gone_after_ms) {
            ++it;
            continue;
        }
        // Ended needs a meeting that is still live and an allowed name. Other active tracks report
        // Gone, even for names on the never list; a track that was never activated leaves without
        // an event. The event copies the name, which is a reference to the key erased below.
        if (track.seen_recording && live && allowed(name)) events.push_back({Suggest::Kind::Ended, name});
        else if (track.active) events.push_back({Suggest::Kind::Gone, name});
        it = m_tracks.erase(it);
    }

    for (auto& [name, track] : m_tracks) {
        if (live) {
            // An application that comes up during a meeting is never suggested.
            track.active = true;
            track.seen_recording = true;
            continue;
        }
        // An absent track cannot activate; it must be back in the list first, however long ago it
        // was first seen.
        if (track.gone_since || track.active) continue;
        // With role 0 and a first sighting at 1000, the track waits at 5999 and activates at 6000.
        // Any role other than 0 uses the longer wait.
        if (elapsed(now, track.since) < k_activation_ms[track.role == 0 ? 0 : 1]) continue;
        // Set before the settings are consulted, so an application excluded now raises no late
        // Start when the exclusion is lifted. The offer below checks the never list itself and can
        // still name it then.
        track.active = true;
        if (allowed(name)) events.push_back({Suggest::Kind::Start, name});
    }

    for (const auto& event : events) {
        if (event.kind == Suggest::Kind::Start) {
            // Testing and setting happen under one lock. Only a shown start moves the time, so
            // covered ones do not extend the window: shown at 0, covered at 599999, shown again at
            // 600000. Of two starts in one pass the second is covered, so the cue plays once.
            const bool covered = m_slots.last_suggestion.with([&](std::optional<std::uint64_t>& last) {
                if (last && elapsed(now, *last) < k_covered_for_ms) return true;
                last = now;
                return false;
            });
            if (covered) {
                log::info(k_log_target, k_covered_line, suggest_debug(event));
                continue;
            }
        } else {
            // The end of a call lifts the cover. Departures were queued before starts, so a start
            // in the same pass as another application's departure is shown.
            m_slots.last_suggestion.with([](std::optional<std::uint64_t>& last) { last.reset(); });
        }
        log::info(k_log_target, k_suggestion_line, suggest_debug(event));
        if (event.kind == Suggest::Kind::Start && m_env.play_notify) m_env.play_notify();
        if (m_env.emit) m_env.emit(k_suggestion_event, suggest_json(event));
    }

    // Derived anew from the tracks on each pass. The map is ordered by name, so the alphabetically
    // first active application wins, and one whose start was covered is still offered.
    std::optional<std::string> offer;
    if (!live && settings.on)
        for (const auto& [name, track] : m_tracks)
            if (track.active && !listed(settings.never, name)) {
                offer = name;
                break;
            }
    // The published offer starts empty, so a first pass without an offer announces nothing.
    if (offer == m_published) return;
    log::info(k_log_target, k_tray_offer_line, offer_debug(offer));
    // Stored before the tray and the event, so a listener that asks for the pending offer on
    // hearing the event gets the new one.
    m_slots.pending_offer.with([&](std::optional<std::string>& pending) { pending = offer; });
    if (m_env.update_tray)
        if (auto updated = m_env.update_tray(offer); !updated)
            log::warn(k_log_target, k_tray_update_failed_line, updated.error());
    if (m_env.emit) m_env.emit(k_offer_event, offer ? Json(*offer) : Json(nullptr));
    // Recorded even when the tray update failed; the tray is next updated when the offer changes.
    m_published = std::move(offer);
}

// Each callback captures its own copy of the handle, so the result does not depend on the caller's
// reference.
DetectorEnv app_env(const vesk::shell::AppHandle& app) {
    return DetectorEnv{
        // The waiting read: a slot held by a start is not yet a meeting, and
        // a pass that took it for one would mark the call as seen during a
        // meeting and drop its offer for good when the start fails.
        .meeting_live =
            [app] {
                auto meetings = app.try_state<commands::MeetingsState>();
                return meetings && commands::active_meeting_id(*meetings).has_value();
            },
        .settings = [app] { return call_detection_settings(app); },
        .play_notify = [app] { lib::play_cue(app, k_notify_cue); },
        .emit = [app](std::string_view event, const Json& payload) { app.emit(std::string(event), payload); },
        .update_tray = [app](const std::optional<std::string>& offer) {
            return meeting_window::update_call_offer_item(app, offer);
        },
    };
}

namespace {

// A negative clock value would become a huge number in the cast, so it is reported as 0.
std::uint64_t wall_ms() {
    const auto now = clock::now_ms();
    return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

std::atomic<bool> STARTED{false};

lib::Guarded<std::optional<channel::Sender<DetectorMsg>>>& detector_sender() {
    static lib::Guarded<std::optional<channel::Sender<DetectorMsg>>> sender;
    return sender;
}

}  // namespace

void run_detector(const vesk::shell::AppHandle& app, channel::Receiver<DetectorMsg> receiver) {
    Detector detector(app_env(app), detector_slots());
    for (;;) {
        if (detector.has_pending_timer()) {
            auto msg = receiver.recv_for(k_timer_tick);
            // A timeout is not an end: it falls through to the pass that checks the timers. Only a
            // closed queue stops the thread.
            if (!msg && msg.error() == channel::RecvError::Closed) return;
            if (msg) detector.take(std::move(*msg));
        } else {
            auto msg = receiver.recv();
            if (!msg) return;
            detector.take(std::move(*msg));
        }
        // The last list wins: whatever else is queued is taken now.
        while (auto more = receiver.try_recv()) detector.take(std::move(*more));
        detector.pass(wall_ms());
    }
}

void start_call_detection(const vesk::shell::AppHandle& app) {
    // The exchange lets exactly one of several simultaneous callers through. The flag is not
    // cleared again, so a start that fails is not repeated.
    if (STARTED.exchange(true)) return;
    auto [sender, receiver] = channel::make_channel<DetectorMsg>();
    // The slot keeps a copy for wake_detector; the original sender goes on to the poller.
    detector_sender().with([&](std::optional<channel::Sender<DetectorMsg>>& slot) { slot = sender; });
    // The caller may be a command on the main thread: the wait for the
    // poller's first answer, up to 3 s, must not hold it.
    threads::spawn_detached(
        [app, sender = std::move(sender), receiver = std::move(receiver)]() mutable {
            if (auto started = capture_win::spawn_session_poller(std::move(sender)); !started) {
                log::warn(k_log_target, k_detection_unavailable_line, started.error());
                return;
            }
            try {
                std::thread(threads::guarded_entry([app, receiver = std::move(receiver)]() mutable {
                    threads::name_this_thread(k_detector_thread_name);
                    log::info(k_log_target, "{}", k_detection_on_line);
                    run_detector(app, std::move(receiver));
                })).detach();
            } catch (const std::system_error& e) {
                log::warn(k_log_target, k_detector_thread_line, e.what());
            }
        },
        [](const std::system_error& e) { log::warn(k_log_target, k_detection_unavailable_line, e.what()); });
}

// A Wake carries no data. It ends the detector's wait, which has no time limit when no track is
// pending, so that a pass reads the meeting state afresh.
void wake_detector() {
    detector_sender().with([](std::optional<channel::Sender<DetectorMsg>>& slot) {
        if (slot) slot->send(Wake{});
    });
}

std::optional<std::string> pending_call_offer() { return detector_slots().pending_offer.get(); }

}  // namespace vesk_lib::meetings::calldetect

namespace vesk_lib::meetings::capture_win {

using calldetect::DetectorMsg;

std::vector<std::string> session_names(const std::vector<vesk::platform::CaptureSession>& sessions,
                                       std::uint32_t own_pid,
                                       const std::function<std::optional<std::string>(std::uint32_t)>& name_of,
                                       const std::function<bool(std::uint32_t, std::string_view)>& runs) {
    std::vector<std::string> names;
    for (const auto& s : sessions) {
        if (s.pid == 0 || !s.active || s.pid == own_pid) continue;
        std::optional<std::string> name;
        // A session without an executable name offers nothing to compare, so its process id
        // decides. If a session gives pid 42 and "Firefox" but process 42 here runs something
        // else, the name becomes "firefox", which match_call_app knows.
        if (s.binary.empty() || runs(s.pid, s.binary)) {
            name = name_of(s.pid);
        } else {
            // The id is one from the program's own namespace; its executable still says who it is.
            name = s.binary;
            std::ranges::transform(*name, name->begin(), text::ascii_lower);
        }
        if (name && !name->empty()) names.push_back(std::move(*name));
    }
    // The fixed order lets poll_sessions detect a change by plain comparison, even when the sound
    // server lists the same streams in another order.
    std::ranges::sort(names);
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

namespace {

Result<std::vector<vesk::platform::CaptureSession>> list_sessions() {
    auto host = vesk::platform::loopback_capture();
    if (!host) return fail("the audio layer lists no recording streams");
    return host->capture_sessions();
}

void poll_sessions(const channel::Sender<DetectorMsg>& detector) {
    const auto own = vesk::platform::own_process_id();
    // No list at all differs from an empty one, so the first listing is sent even when nobody
    // records.
    std::optional<std::vector<std::string>> previous;
    const auto name_of = [](std::uint32_t pid) { return vesk::platform::process_name(pid); };
    const auto runs = [](std::uint32_t pid, std::string_view binary) { return vesk::platform::process_runs(pid, binary); };
    for (;;) {
        auto sessions = list_sessions();
        // A failed listing counts as nobody recording. One failure merely starts the absence of
        // the tracks, and they survive it if the names return within the 3 s of grace.
        auto names = session_names(sessions ? *sessions : std::vector<vesk::platform::CaptureSession>{}, own, name_of, runs);
        if (names != previous) {
            if (!detector.send(calldetect::Sessions{names})) return;
            previous = std::move(names);
        }
        clock::sleep_for(calldetect::k_poll_interval);
    }
}

}  // namespace

Status spawn_session_poller(channel::Sender<DetectorMsg> detector) {
    auto [answer, first_answer] = channel::make_channel<Status>();
    try {
        std::thread(threads::guarded_entry([detector = std::move(detector),
                                            answer = std::move(answer)]() mutable {
            threads::name_this_thread(k_poller_thread_name);
            // This listing only serves to answer the waiting start; poll_sessions makes its own
            // before it sends any names.
            auto first = list_sessions();
            if (!first) {
                answer.send(fail(fmt::format(k_sessions_failed, first.error())));
                return;
            }
            answer.send(Status{});
            // The waiting start may have given up already; the answer is then lost, not the poller.
            { auto done = std::move(answer); }
            poll_sessions(detector);
        })).detach();
    } catch (const std::system_error& e) {
        return fail(e.what());
    }
    auto got = first_answer.recv_for(k_first_answer_timeout);
    // A missing answer is reported as a timeout whatever its cause. The caller then drops the
    // receiver, and the poller, if it gets going later, stops at its first failed send.
    if (!got) return fail(std::string(k_sessions_timed_out));
    return *got;
}

}  // namespace vesk_lib::meetings::capture_win
