/*
 * Runs the life of a dictation take on the hotkey thread. HotkeyLoop::run waits for a stamped
 * event or for the end of a press's minimum hold, and handle filters the event and calls its
 * method. Those methods start the capture, then use the free functions below to announce, discard,
 * cancel or stop the take; a stopped take goes to start_transcription. The loop's two press stamps
 * belong to its thread alone, while AppState carries the flags shared with the front-end commands
 * at the end, which work on the same capture.
 */
#include "hotkey/state_machine.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "api/http.h"
#include "slots/slots.h"
#include "session/expiry.h"
#include "session/session.h"
#include "config/app_config.h"
#include "config/settings.h"
#include "util/detached_thread.h"
#include "hotkey/combinations.h"
#include "hotkey/listener.h"
#include "failures/failure_messages.h"
#include "windows/focus_context.h"
#include "dictation/rewrite_flows.h"
#include "injector/insertion.h"
#include "surfaces/cues.h"
#include "app/dispatcher.h"
#include "surfaces/panels.h"
#include "surfaces/speaker_mute.h"
#include "surfaces/tray_state.h"
#include "logging.h"
#include "util/clock.h"
#include "util/trace.h"
#include "windows/desktop_functions.h"

namespace vesk_lib::hotkey {
namespace {

using listener::ComboAction;
using listener::HotkeyEvent;
using listener::StampedHotkeyEvent;
using listener::StampedReceiver;
using vesk::shell::Answer;
using vesk::shell::AppHandle;

// ---- The pipeline hand-over ----

struct StarterSlot {
    std::mutex mutex;
    TranscriptionStarter starter;
};

StarterSlot& starter_slot() {
    static StarterSlot slot;
    return slot;
}

void start_transcription(const AppHandle& app, TakeResult take) {
    TranscriptionStarter starter;
    {
        auto& slot = starter_slot();
        std::lock_guard lock(slot.mutex);
        // The function is copied out and called after the lock is released, so a starter may
        // itself call install_transcription_starter without deadlock, and a slow one holds up
        // nobody else.
        starter = slot.starter;
    }
    if (starter)
        starter(app, std::move(take));
    else
        spawn_hotkey_transcription(app, std::move(take));
}

// ---- Small readers ----

bool take_recording(lib::AppState& state) { return state.capture && state.capture->recording(); }

config::AppConfig load_settings(lib::AppState& state) {
    // Loaded afresh on each call, not cached, so a changed setting counts from the next event that
    // asks for it.
    return state.with_db([](db::Connection& conn) { return config::load_app_config(conn); });
}

// The stored session value as the rest of the system knows it (tag and token).
std::string stored_api_key(lib::AppState& state) { return auth::load_session_config(state).api_key; }

std::string_view mode_debug_name(config::RecordingMode mode) {
    return mode == config::RecordingMode::Toggle ? "Toggle" : "PushToTalk";
}

// Time from `from` to `to` on the monotonic clock; never negative.
std::int64_t elapsed_ms(std::int64_t from, std::int64_t to) { return std::max<std::int64_t>(0, to - from); }

void close_stream_unless_always_on(lib::AppState& state) {
    // The setting is read when the take ends, so switching mic_always_on during a take already
    // decides what happens to its stream.
    if (!load_settings(state).mic_always_on) state.capture->close_stream_if_idle();
}

void spawn_focus_snapshot(const AppHandle& app) {
    spawn_detached_thread([app] { focus_snapshot_thread(app); });
}

// Events 3 to 8: a combination, ManualStart or another key.
bool ends_pending_press(HotkeyEvent event) {
    // Depends on the numeric order of HotkeyEvent: Pressed, Released and Escape are 0 to 2 and
    // must stay below Repaste. A new event numbered above 3 discards a pending press without any
    // change here.
    return static_cast<std::uint8_t>(event) >= static_cast<std::uint8_t>(HotkeyEvent::Repaste);
}

// The events that start something and so need a session.
bool needs_session(HotkeyEvent event) {
    // Letting go, cancelling or typing must work without a session, so these three never bring up
    // the sign-in prompt.
    return event != HotkeyEvent::Released && event != HotkeyEvent::Escape && event != HotkeyEvent::OtherKey;
}

// ---- Waiting for the next event ----

enum class Arrival { Event, Timeout, Closed };

struct Next {
    // The event field has meaning only when arrival is Event; otherwise it holds its defaults.
    Arrival arrival = Arrival::Closed;
    StampedHotkeyEvent event;
};

// The next event; with a deadline (monotonic ms of the clock seam), a
// timeout once the clock reaches it. The channel waits in real time, so the
// wait goes in short slices and looks at the seam's clock between them.
Next next_event(StampedReceiver& events, std::optional<std::int64_t> deadline_ms) {
    if (!deadline_ms) {
        if (auto event = events.recv()) return {Arrival::Event, *event};
        return {Arrival::Closed, {}};
    }
    for (;;) {
        // The queue is looked at before the clock, so an event that has already arrived wins over
        // a deadline that has passed. A release stamped 299 ms after its press is thus still
        // judged too short, even when this thread gets to it at 320 ms.
        if (auto event = events.try_recv()) return {Arrival::Event, *event};
        const std::int64_t now = clock::monotonic_ms();
        if (now >= *deadline_ms) return {Arrival::Timeout, {}};
        // The wait is the smaller of the time left and the slice: with 120 ms left it is 10 ms,
        // with 4 ms left it is 4 ms.
        const auto slice = std::min(std::chrono::milliseconds(*deadline_ms - now), k_pending_poll_slice);
        auto got = events.recv_for(slice);
        if (got) return {Arrival::Event, *got};
        // Any other error means that the slice ran out, and the loop looks at the queue and the
        // clock again.
        if (got.error() == channel::RecvError::Closed) return {Arrival::Closed, {}};
    }
}

// ---- The loop ----

class HotkeyLoop {
public:
    explicit HotkeyLoop(AppHandle app) : m_app(std::move(app)), m_state(m_app.state<lib::AppState>()) {}

    void run(StampedReceiver& events) {
        for (;;) {
            // Without a pending press there is no deadline and the thread sleeps until an event
            // comes. A press stamped 5000 gives the deadline 5300.
            const auto deadline =
                m_pending ? std::optional<std::int64_t>(*m_pending + k_minimum_hold_ms) : std::nullopt;
            const Next next = next_event(events, deadline);
            if (next.arrival == Arrival::Closed) return;
            if (next.arrival == Arrival::Timeout) {
                end_pending_by_time();
                continue;
            }
            // The unannounced take is dropped first, then the same event still goes to handle, so
            // a combination that begins with the dictation key runs its own action. Released and
            // Escape are left out because their methods deal with the pending press themselves.
            if (m_pending && ends_pending_press(next.event.event)) {
                log::info(k_hotkey_log_target, fmt::runtime(k_shortcut_during_pending_log), k_minimum_hold_ms);
                stop_recording_discard(m_app);
                m_pending.reset();
            }
            handle(next.event);
        }
    }

private:
    bool recording() { return take_recording(m_state); }

    void end_pending_by_time() {
        m_pending.reset();
        // The capture is asked again because the take may have ended during the wait. If it has,
        // clearing the shared flag is all that remains; otherwise the announcement clears it.
        if (recording())
            announce_recording_started(m_app);
        else
            m_state.press_pending = false;
    }

    void handle(const StampedHotkeyEvent& stamped) {
        const HotkeyEvent event = stamped.event;
        // Applies only to a press that would start a take; one that ends a running take must get
        // through. With a poll at 2000, a press handled at 2499 is ignored and one at 2500 goes
        // on. The release that follows an ignored press finds no stamps and no take, so it does
        // nothing.
        if (event == HotkeyEvent::Pressed && !recording()) {
            const auto poll = listener::last_capture_poll();
            if (poll && elapsed_ms(*poll, clock::monotonic_ms()) < k_key_check_window_ms) {
                log::info(k_hotkey_log_target, "{}", k_key_check_log);
                return;
            }
        }
        // A running take skips this check, so it can still be stopped after the session is gone.
        if (needs_session(event) && !recording() && !auth::require_session_token(m_state)) {
            auth::prompt_sign_in(m_app, std::string(k_sign_in_to_dictate));
            return;
        }
        switch (event) {
            case HotkeyEvent::Pressed: pressed(stamped.at_ms); break;
            case HotkeyEvent::Released: released(stamped.at_ms); break;
            case HotkeyEvent::Escape: escape(); break;
            case HotkeyEvent::OtherKey: other_key(); break;
            case HotkeyEvent::Repaste: repaste(); break;
            case HotkeyEvent::Rewrite: rewrite(); break;
            case HotkeyEvent::Prompt: prompt(); break;
            case HotkeyEvent::Translate: translate(); break;
            case HotkeyEvent::ManualStart: manual_start(); break;
        }
    }

    void pressed(std::int64_t at_ms) {
        const auto mode = load_settings(m_state).recording_mode;
        const bool is_recording = recording();
        log::info(k_hotkey_log_target, fmt::runtime(k_pressed_log), mode_debug_name(mode), is_recording,
                  m_state.transcription_busy.load());
        // Holds in both modes and whoever started the take: in Toggle mode this is the normal way
        // to stop, in push-to-talk it ends a take begun by another route.
        if (is_recording) {
            log::info(k_hotkey_log_target, "{}", k_pressed_while_recording_log);
            stop_and_transcribe_async(m_app);
            return;
        }
        // The microphone starts before the hold is known to count, so the take does not have to
        // wait for the 300 ms to pass.
        if (auto started = m_state.capture->start_recording(); !started) {
            log::error(k_hotkey_log_target, fmt::runtime(k_start_failed_log), started.error());
            m_app.emit(k_recording_error_event, Json(transcription_error_message(started.error())));
            return;
        }
        // Done after a successful start only; a failed start leaves the previous context as it
        // was.
        clear_take_context(m_state);
        if (mode == config::RecordingMode::Toggle) {
            announce_recording_started(m_app);
            return;
        }
        m_state.press_pending = true;
        // Both stamps take the time of the press, not the present, so time spent starting the
        // microphone counts towards the hold. If that took 120 ms, the announcement follows 180 ms
        // later.
        m_pending = at_ms;
        m_hold_start = at_ms;
    }

    void released(std::int64_t at_ms) {
        // Still pending means that the timeout has not run. A press at 1000 released at 1299 held
        // for 299 ms and is dropped; released at 1300 it is announced here and then stopped and
        // transcribed below.
        if (m_pending) {
            const std::int64_t hold = elapsed_ms(*m_pending, at_ms);
            if (hold < k_minimum_hold_ms) {
                log::info(k_hotkey_log_target, fmt::runtime(k_too_short_log), hold, k_minimum_hold_ms);
                stop_recording_discard(m_app);
                m_app.emit(k_recording_too_short_event, nullptr);
                m_pending.reset();
                m_hold_start.reset();
                return;
            }
            // A take cancelled while the press was pending (Escape) has
            // nothing left to announce.
            end_pending_by_time();
        }
        m_pending.reset();
        m_hold_start.reset();
        log::trace(k_hotkey_log_target, "key released");
        // In Toggle mode the take runs on after the key is let go, until the next press.
        if (load_settings(m_state).recording_mode == config::RecordingMode::Toggle) return;
        if (recording()) {
            log::info(k_hotkey_log_target, "{}", k_released_log);
            stop_and_transcribe_async(m_app);
        }
    }

    void escape() {
        // An open prompt takes the Escape for itself: a take running at the same time continues,
        // and a further Escape is needed to cancel it. Focus goes back to the window that prompt()
        // remembered.
        if (auto prompt = lib::visible_window(m_app, lib::k_rewrite_prompt_label)) {
            log::info(k_hotkey_log_target, "{}", k_escape_prompt_log);
            lib::hide_window(*prompt);
            lib::restore_focus_after_panel(m_app, take_slot(rewrite_prompt_return()));
            return;
        }
        if (recording()) {
            log::info(k_hotkey_log_target, "{}", k_escape_cancel_log);
            // While a press is pending, m_pending stays set here; the timeout or the release then
            // finds no take and clears press_pending without announcing anything.
            cancel_recording_from_hotkey(m_app);
        }
    }

    void other_key() {
        // Toggle presses and manual starts do not set m_hold_start, so typing during their takes
        // does not cancel them.
        if (!m_hold_start || !recording()) return;
        const std::int64_t into_hold = elapsed_ms(*m_hold_start, clock::monotonic_ms());
        // With a press at 1000, a key handled at 1999 cancels the take and one at 2000 leaves it
        // alone. Keys during the pending phase have already made run() discard the take.
        if (into_hold < k_cancel_window_ms) {
            log::info(k_hotkey_log_target, fmt::runtime(k_other_key_cancel_log), into_hold);
            m_hold_start.reset();
            cancel_recording_from_hotkey(m_app);
        } else {
            log::info(k_hotkey_log_target, fmt::runtime(k_other_key_kept_log), into_hold);
        }
    }

    void repaste() {
        log::info(k_hotkey_log_target, fmt::runtime(k_repaste_log), combo_log_label(ComboAction::Repaste));
        if (auto pasted = injector::linux::repaste_last(); !pasted)
            log::warn(k_hotkey_log_target, fmt::runtime(k_repaste_failed_log), pasted.error());
        else
            lib::play_cue(m_app, "done");
    }

    void rewrite() {
        log::info(k_hotkey_log_target, fmt::runtime(k_rewrite_log), combo_log_label(ComboAction::Rewrite));
        // Read before the event goes out and the thread starts, so that a window they bring up is
        // not mistaken for the target.
        auto target = win::frontmost_window_key();
        m_app.emit(k_recording_processing_event, nullptr);
        // The token is a view into the stored key, which must outlive it.
        const std::string api_key = stored_api_key(m_state);
        const auto token = auth::session_token_of(api_key);
        // handle skips the session check while a take is recording, so the token can be absent
        // here.
        if (!token) {
            log::warn(k_hotkey_log_target, "{}", k_rewrite_signed_out_log);
            lib::play_cue(m_app, "error");
            return;
        }
        // The token is copied into a string of its own because the thread outlives this call, and
        // with it the stored key that the view points into.
        spawn_detached_thread([app = m_app, client = m_state.http_client, token = std::string(*token),
                               target = std::move(target)]() mutable {
            rewrite_flow(std::move(app), std::move(client), std::move(token), std::move(target));
        });
    }

    void prompt() {
        log::info(k_hotkey_log_target, fmt::runtime(k_prompt_log), combo_log_label(ComboAction::Prompt));
        // Must be set before the flow opens the prompt, which could then be the frontmost window
        // itself; escape() uses this value to return the focus.
        rewrite_prompt_return().set(win::frontmost_window_key());
        spawn_detached_thread([app = m_app]() mutable { open_rewrite_prompt_flow(std::move(app)); });
    }

    void translate() {
        log::info(k_hotkey_log_target, fmt::runtime(k_translate_log), combo_log_label(ComboAction::Translate));
        translate_preview_return().set(win::frontmost_window_key());
        spawn_detached_thread(
            [app = m_app, api_key = stored_api_key(m_state), client = m_state.http_client]() mutable {
                translate_flow(std::move(app), std::move(api_key), std::move(client));
            });
    }

    void manual_start() {
        // The combination works as a switch in either mode: the first use starts a take, the next
        // one transcribes it. No stamp is set, so there is no minimum hold and the take is
        // announced at once.
        if (recording()) {
            log::info(k_hotkey_log_target, "{}", k_manual_stop_log);
            stop_and_transcribe_async(m_app);
            return;
        }
        if (auto started = m_state.capture->start_recording(); !started) {
            log::error(k_hotkey_log_target, fmt::runtime(k_manual_start_failed_log), started.error());
            m_app.emit(k_recording_error_event, Json(transcription_error_message(started.error())));
            return;
        }
        clear_take_context(m_state);
        announce_recording_started(m_app);
    }

    AppHandle m_app;
    // Must stay declared after m_app: members are initialised in declaration order, and this
    // reference is obtained through m_app.
    lib::AppState& m_state;
    // The stamp of a push-to-talk press whose take runs but is not yet announced.
    std::optional<std::int64_t> m_pending;
    // The stamp of the push-to-talk press whose take runs, for the cancel window.
    std::optional<std::int64_t> m_hold_start;
};

}  // namespace

TranscriptionStarter install_transcription_starter(TranscriptionStarter starter) {
    auto& slot = starter_slot();
    std::lock_guard lock(slot.mutex);
    // Swapping under the lock means that the caller gets exactly the starter it replaced and can
    // put it back later.
    return std::exchange(slot.starter, std::move(starter));
}

std::string combo_log_label(ComboAction action) {
    // The slot is read at each call, so the log names the combination as it is set now, which may
    // differ from the one that was pressed if it was changed in between.
    const auto combo = listener::combo_in_slot(action);
    return combo ? listener::key_label(*combo) : std::string(k_combo_label_fallback);
}

void hotkey_event_loop(StampedReceiver events, AppHandle app) {
    HotkeyLoop loop(std::move(app));
    loop.run(events);
}

void announce_recording_started(const AppHandle& app) {
    auto& state = app.state<lib::AppState>();
    state.press_pending = false;
    // Set for manual starts too, since they also come through here; start_recording_from_frontend
    // sets it to false.
    state.started_by_hotkey = true;
    lib::mute_speaker_for_dictation(state);
    lib::set_tray_recording_state(app, true);
    lib::play_cue(app, "start");
    app.emit(k_recording_started_event, nullptr);
    spawn_focus_snapshot(app);
}

void stop_and_transcribe_async(const AppHandle& app) {
    auto& state = app.state<lib::AppState>();
    // exchange sets the flag and answers its old value in one step, so of two threads stopping at
    // once just one sees false and goes on.
    if (state.stop_in_progress.exchange(true)) {
        log::info(k_hotkey_log_target, "{}", k_duplicate_stop_log);
        return;
    }
    lib::restore_speaker_mute(state);
    TakeResult take = state.capture->stop_take();
    log::trace(k_hotkey_log_target, "take stopped");
    // A failed stop does not end the flow: the error is turned into the user's message and handed
    // on in place of the samples.
    if (!take) take = fail(transcription_error_message(take.error()));
    // Cleared as soon as the capture has stopped, not when the transcription is done, so a new
    // take can be stopped while the last one is still being processed.
    state.stop_in_progress = false;
    app.emit(k_recording_processing_event, nullptr);
    start_transcription(app, std::move(take));
}

void cancel_recording_from_hotkey(const AppHandle& app) {
    auto& state = app.state<lib::AppState>();
    (void)state.capture->stop_recording();
    close_stream_unless_always_on(state);
    state.stop_in_progress = false;
    lib::restore_speaker_mute(state);
    lib::set_tray_recording_state(app, false);
    lib::play_cue(app, "cancel");
    app.emit(k_transcription_silenced_event, Json(k_cancelled_payload));
}

void stop_recording_discard(const AppHandle& app) {
    auto& state = app.state<lib::AppState>();
    // No announcement will follow for this take, so the flag that announce_recording_started would
    // have cleared is cleared here.
    state.press_pending = false;
    (void)state.capture->stop_recording();
    close_stream_unless_always_on(state);
}

Status start_recording_from_frontend(const AppHandle& app, lib::AppState& state) {
    log::info(k_hotkey_log_target, fmt::runtime(k_cmd_start_log), frontmost_app_name());
    // Checked before the microphone is touched, so a signed-out start opens nothing; the error
    // goes back to the caller instead of raising the sign-in prompt.
    if (auto token = auth::require_session_token(state); !token) return fail(token.error());
    auto started = state.capture->start_recording();
    if (!started) {
        log::warn(k_hotkey_log_target, fmt::runtime(k_cmd_start_failed_log), started.error());
        // The hotkey paths emit an error event at this point; this one records diagnostics and
        // returns the error. The time comes from now_ms, not from the monotonic clock used for the
        // hold rules.
        slots::record_diagnostics({.kind = std::string(k_start_diag_kind),
                                   .title = fmt::format(fmt::runtime(k_start_diag_title), started.error()),
                                   .top_frame = std::string(k_start_diag_place),
                                   .message = started.error(),
                                   .time_ms = clock::now_ms()});
        return started;
    }
    log::info(k_hotkey_log_target, "{}", k_cmd_start_succeeded_log);
    clear_take_context(state);
    // The rest mirrors announce_recording_started, except that no "recording-started" is emitted:
    // the front end learns of the start from the command's answer.
    state.started_by_hotkey = false;
    lib::mute_speaker_for_dictation(state);
    lib::set_tray_recording_state(app, true);
    lib::play_cue(app, "start");
    spawn_focus_snapshot(app);
    return {};
}

Status cancel_recording(const AppHandle& app, lib::AppState& state) {
    // A take whose stream is still starting can be cancelled too.
    if (!state.capture || !state.capture->take_claimed()) return fail(std::string(k_not_recording));
    log::info(k_hotkey_log_target, "{}", k_cmd_cancel_log);
    (void)state.capture->stop_recording();
    close_stream_unless_always_on(state);
    state.stop_in_progress.exchange(false);
    lib::restore_speaker_mute(state);
    lib::set_tray_recording_state(app, false);
    lib::play_cue(app, "cancel");
    // The payload is null here, whereas a cancel from the hotkey sends "cancelled", so listeners
    // can tell the two apart.
    app.emit(k_transcription_silenced_event, nullptr);
    return {};
}

void register_hotkey_flow_commands() {
    auto answer_of = [](const Status& status) { return status ? Answer::ok(nullptr) : Answer::error(status.error()); };
    // answer_of is captured by value because the registered handlers are called after this
    // function has returned.
    lib::register_command("start_recording", [answer_of](lib::CommandCall& call) {
        return answer_of(start_recording_from_frontend(call.app(), call.state<lib::AppState>()));
    });
    lib::register_command("cancel_recording", [answer_of](lib::CommandCall& call) {
        return answer_of(cancel_recording(call.app(), call.state<lib::AppState>()));
    });
    register_rewrite_flow_commands();
}

}  // namespace vesk_lib::hotkey
