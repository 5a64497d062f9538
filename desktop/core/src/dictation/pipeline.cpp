#include "dictation/pipeline.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <variant>

#include <fmt/format.h>

#include "api/provider.h"
#include "dictation/service_requests.h"
#include "audio/encoder.h"
#include "audio/live_take.h"
#include "audio/vad.h"
#include "session/expiry.h"
#include "session/session.h"
#include "dictation/spoken_commands.h"
#include "config/history.h"
#include "config/queues.h"
#include "config/settings.h"
#include "reporting/funnel.h"
#include "failures/failure_messages.h"
#include "windows/focus_context.h"
#include "dictation/rewrite_flows.h"
#include "dictation/cleanup.h"
#include "injector/insertion.h"
#include "surfaces/cues.h"
#include "app/dispatcher.h"
#include "app/process_flags.h"
#include "surfaces/speaker_mute.h"
#include "surfaces/translation.h"
#include "surfaces/tray_state.h"
#include "logging.h"
#include "recordings/recordings.h"
#include "shell/runtime.h"
#include "util/clock.h"
#include "util/detached_thread.h"
#include "util/free_memory.h"
#include "util/text.h"
#include "util/trace.h"
#include "util/unicode_class.h"
#include "windows/desktop_functions.h"

namespace vesk_lib::hotkey {

FifoPermit PIPELINE_PERMIT;

namespace {

using vesk::shell::AppHandle;
using vesk::shell::Json;

constexpr std::string_view T = k_pipeline_log_target;

constexpr std::string_view k_cue_stop = "stop";
constexpr std::string_view k_cue_done = "done";
constexpr std::string_view k_cue_error = "error";

constexpr std::string_view k_delete_retry_sql = "DELETE FROM dictation_retries WHERE path = ?1";
constexpr std::string_view k_retry_done_error = "retry done: {}";
constexpr std::string_view k_link_recording_sql = "UPDATE history SET recording = ?1 WHERE id = ?2";
constexpr std::string_view k_begin_rows_sql = "BEGIN IMMEDIATE";
constexpr std::string_view k_commit_rows_sql = "COMMIT";
constexpr std::string_view k_rollback_rows_sql = "ROLLBACK";
constexpr std::string_view k_rows_one_by_one_log = "[pipeline] the take's rows are written one by one: {}";
constexpr std::string_view k_rows_not_committed_log =
    "[pipeline] the take's rows were not written, it stays queued: {}";
constexpr std::string_view k_link_recording_error = "link recording: {}";

// The request's error text is kept in the take's details up to this many characters
// (not bytes, so no character is cut in two).
constexpr std::size_t k_error_detail_chars = 300;

constexpr std::string_view k_own_label_main = "main";
constexpr std::string_view k_own_label_meeting = "meeting";

void emit_null(const AppHandle& app, const char* event) { app.emit(event, nullptr); }
void emit_text(const AppHandle& app, const char* event, std::string_view text) {
    app.emit(event, Json(std::string(text)));
}

std::int64_t elapsed_since(std::int64_t start_ms) { return clock::monotonic_ms() - start_ms; }

// Some("de") or None, as the dictation line shows the request language.
std::string debug_optional(const std::optional<std::string>& value) {
    if (!value) return "None";
    std::string out = "Some(\"";
    for (char c : *value) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out += "\")";
    return out;
}

bool is_blank(std::string_view text) { return text::trim_unicode(text).empty(); }

// Sets the transcription-in-flight flag when it was clear, and clears it
// again at the end only in that case.
class InFlightFlag {
public:
    explicit InFlightFlag(std::atomic<bool>& flag) : m_flag(flag) {
        bool expected = false;
        m_owner = m_flag.compare_exchange_strong(expected, true);
    }
    ~InFlightFlag() {
        if (m_owner) m_flag.store(false);
    }
    InFlightFlag(const InFlightFlag&) = delete;
    InFlightFlag& operator=(const InFlightFlag&) = delete;

private:
    std::atomic<bool>& m_flag;
    bool m_owner = false;
};

// The working values the second half of a run goes on with.
struct Run {
    const AppHandle& app;
    lib::AppState& state;
    recordings::TakeUpload& take;
    std::int64_t start_ms = 0;
    std::int64_t request_ms = 0;
    std::optional<std::string> focus_window;
    bool started_by_hotkey = false;
    std::optional<std::string> screen_text;
    std::optional<std::filesystem::path> saved_path;
    std::optional<std::string> saved_path_text;
    std::int64_t duration_ms = 0;
    float peak = 0.0f;
    std::uint32_t voiced_ms = 0;
    std::string token;
    // Where a run tells its caller which token the service refused; null
    // when nobody asks.
    std::optional<std::string>* refused_token = nullptr;
};

Result<std::string> spoken_rewrite(Run& run, const command::Command& cmd) {
    run.take.set_outcome_reason(k_reason_spoken_command);
    delete_retry_row(run.saved_path_text, run.state);
    log::info(T, "[command] rewrite: {} chars selected, instruction {} chars", cmd.selection.size(),
              cmd.instruction.size());

    auto answer = api::request_rewrite(run.state, cmd.selection, cmd.instruction, run.screen_text);
    if (answer && same_words(*answer, cmd.selection)) {
        log::info(T, "[command] the rewrite equals the selection — nothing pasted");
        emit_null(run.app, k_event_rewrite_unchanged);
        return std::string();
    }
    if (answer && is_blank(*answer)) answer = fail(std::string(k_empty_answer));
    if (!answer) {
        log::warn(T, "[command] rewrite failed: {}", answer.error());
        emit_text(run.app, k_event_recording_error, k_rewrite_failed_notice);
        return std::string();
    }
    if (auto pasted = injector::linux::paste_text_into_focus(*answer); !pasted)
        return fail(transcription_error_message(pasted.error()));
    lib::play_cue(run.app, k_cue_done);
    emit_text(run.app, k_event_transcription_complete, "");
    log::info(T, "[command] rewrite pasted in {} ms", elapsed_since(run.start_ms));
    return std::move(*answer);
}

Result<std::string> insert_dictation(Run& run, const api::Transcription& transcript, const std::string& text) {
    // The label shows the pair as it is now, which may differ from the pair
    // sent with the request.
    std::optional<std::string> label;
    if (auto pair = api::translate_pair_slot().get()) label = lib::translate_pair_label(pair->first, pair->second);
    if (transcript.translation_failed) label.reset();

    const HistoryRecord record{label, text, transcript.raw, transcript.language, run.duration_ms, run.saved_path};
    // The row and the end of the take's retry row are one transaction: until
    // it commits the take stays queued, so a paste before it loses nothing
    // to a kill or to a write that fails.
    const auto keep_in_history = [&] {
        log::trace(T, "history row");
        const auto row = auth::with_account_of(run.state, run.token, [&](db::Connection& conn, bool same) {
            return persist_dictation(conn, same, record, run.saved_path_text);
        });
        if (row) run.take.set_history_row(*row);
        log::trace(T, "history row written");
    };

    if (lib::EXIT_HANDLED.load()) {
        keep_in_history();
        log::info(T, "{}", k_quitting_log);
        if (auto copied = injector::linux::set_clipboard_text(text); !copied)
            log::warn(T, "[pipeline] could not leave the text on the clipboard: {}", copied.error());
        return text;
    }

    const auto labels = foreground_window_labels(run.app);
    // The settings are read only when one of our windows is in front, the
    // one case they decide.
    const bool own = !labels.empty() && own_window_has_focus(labels, run.state.with_db([](db::Connection& conn) {
        return config::load_app_config(conn).onboarding_completed;
    }));
    log::trace(T, "own window checked");

    if (!own) {
        const std::string pasted = injector::linux::apply_insertion_spacing(injector::linux::last_insertion_char(), text);
        const Status done = injector::linux::paste_text_into_focus(pasted);
        log::trace(T, "pasted");
        if (done) injector::linux::remember_last_insertion(pasted);
        // After the paste, so the text does not wait for the disk.
        keep_in_history();
        if (!done) {
            run.take.set_outcome_reason(k_reason_paste_failed);
            return fail(transcription_error_message(done.error()));
        }

        const auto front = win::frontmost_window_key();
        if (!front || *front != win::own_app_id()) funnel::report_first_external_dictation(run.app, run.state);

        threads::spawn_detached(
            [app = run.app, text, pending = run.state.pending_correction]() mutable {
                injector::linux::paste_result_check(std::move(app), std::move(text), std::move(pending));
            },
            [](const std::system_error& e) { log::warn(T, "[pipeline] paste check not started: {}", e.what()); });
    } else {
        keep_in_history();
        log::info(T, "{}", k_own_window_log);
    }

    log::info(T, "[pipeline] complete in {} ms", elapsed_since(run.start_ms));
    log::trace(T, "complete");
    emit_text(run.app, k_event_transcription_complete, text);

    if (own) {
        if (auto left = injector::linux::emit_paste_result(run.app, text); !left)
            log::warn(T, "[pipeline] could not leave the text on the clipboard: {}", left.error());
    }

    if (transcript.translation_failed) {
        log::warn(T, "[pipeline] translation failed — pasted the untranslated text");
        emit_text(run.app, k_event_recording_error, k_translation_failed_notice);
    } else if (auto notice = take_store_notice(run.state)) {
        emit_text(run.app, k_event_recording_error, *notice);
    }
    return text;
}

// From the transcript to the text in the user's application.
Result<std::string> deliver(Run& run, const api::Transcription& transcript) {
    log::trace(T, "answer");
    run.take.set_text("raw_transcript", transcript.raw);
    if (transcript.language) run.take.set_text("detected_language", *transcript.language);
    log::info(T, "[pipeline] /dictate returned raw={}ch final={}ch in {} ms", transcript.raw.size(),
              transcript.text.size(), elapsed_since(run.request_ms));

    const std::string final_text = non_blank_or(sanitize_transcript(transcript.text), transcript.raw);
    if (final_text.find('<') != std::string::npos)
        log::warn(T, "[pipeline] sanitized output still contains '<' — possible prompt leak");
    run.take.set_text("final_text", final_text);

    if (is_blank(transcript.raw)) {
        log::warn(T, "[pipeline] Whisper returned empty text");
        run.take.set_outcome_reason(k_reason_empty_asr);
        delete_retry_row(run.saved_path_text, run.state);
        return fail(std::string(k_no_speech_detected));
    }
    if (is_hallucination(transcript.raw, run.peak, run.voiced_ms)) {
        log::warn(T, "[pipeline] Whisper hallucination filtered: {} chars (peak RMS {:.5f}, speech {}ms)",
                  transcript.raw.size(), run.peak, run.voiced_ms);
        emit_null(run.app, k_event_transcription_silenced);
        run.take.set_outcome_reason(k_reason_junk_guard);
        delete_retry_row(run.saved_path_text, run.state);
        return std::string();
    }

    log::trace(T, "answer read");
    const std::string app_now = frontmost_app_name();
    log::info(T, "[pipeline] injecting {} chars, {} newline(s) into focused app: {}", final_text.size(),
              std::count(final_text.begin(), final_text.end(), '\n'), app_now);

    // A take started from the front end left the focus in our window; give
    // it back to the window the user worked in. A hotkey take never moved it.
    if (!run.started_by_hotkey && run.focus_window) {
        const std::string current = win::frontmost_window_key().value_or("");
        if (current != *run.focus_window) {
            log::info(T, "[pipeline] re-activating {} (current: {})", *run.focus_window, current);
            (void)win::refocus_previous_window(*run.focus_window);
        }
    }

    const command::VoiceCommand decision = command::detect_voice_command(transcript.raw, final_text);
    if (const auto* dictation = std::get_if<command::Dictation>(&decision)) {
        if (is_blank(dictation->text)) {
            log::info(T, "[command] only the wake word was said → nothing to paste");
            run.take.set_outcome_reason(k_reason_wake_word_only);
            delete_retry_row(run.saved_path_text, run.state);
            emit_null(run.app, k_event_transcription_silenced);
            return std::string();
        }
        return insert_dictation(run, transcript, dictation->text);
    }
    if (const auto* cmd = std::get_if<command::Command>(&decision)) return spoken_rewrite(run, *cmd);

    log::info(T, "[command] instruction without a selection → notice, nothing pasted");
    run.take.set_outcome_reason(k_reason_command_without_selection);
    delete_retry_row(run.saved_path_text, run.state);
    emit_text(run.app, k_event_recording_error, k_select_first_notice);
    return std::string();
}

Result<std::string> request_failed(Run& run, const std::optional<std::string>& translation, const std::string& error,
                                   const api::TranscribeFailure& failure) {
    run.take.set_outcome_reason(k_reason_dictate_error);
    run.take.set_text("error", text::first_characters(error, k_error_detail_chars));
    std::string message = transcription_failure_message(error, failure);
    if (message == k_msg_auth_required) {
        // The refusal is about the token this run sent. When another one is
        // stored by now (a new sign-in, a refresh) or none is, it is not the
        // session in force that was refused: the take waits for it.
        auto now = auth::require_session_token(run.state);
        if (!now || *now != run.token) {
            log::info(T, "{}", k_refused_earlier_session_log);
            message = std::string(k_msg_session_changed);
        } else if (run.refused_token) {
            *run.refused_token = run.token;
        }
    }
    const bool keep = failed_take(failure, message) == FailedTake::KeepForLater;
    bool kept = false;
    if (run.saved_path_text) {
        const Status done = run.state.with_db([&](db::Connection& conn) {
            return keep ? config::queue_retry(conn, *run.saved_path_text, translation, run.duration_ms)
                        : config::delete_retry(conn, *run.saved_path_text);
        });
        if (!done)
            log::warn(T, fmt::runtime(k_retry_not_queued_log), done.error());
        else
            log::info(T, fmt::runtime(k_retry_queued_log), keep);
        kept = keep && done;
    }
    // A take that never reached the disk, or whose retry row could not be
    // written, is not sent again: the user is not told it is saved.
    if (keep && !kept) message = unsaved_take_message(std::move(message));
    return fail(std::move(message));
}

bool is_no_speech(const Result<std::string>& result) { return !result && result.error() == k_no_speech_detected; }

// A take on disk with its retry row, written before the run waits for its
// turn: from here on a run cut off at any point leaves the take to the
// retry queue. Empty for an empty take, or when the file could not be saved.
struct KeptTake {
    std::optional<std::filesystem::path> path;
    std::optional<std::string> path_text;
    // The take stream, the very bytes of the file: encoded while the take
    // was recorded, or else once here for the file and the request alike.
    Result<std::vector<std::uint8_t>> stream = fail(std::string());
    // The speech gate's values, when they were measured while recording.
    std::optional<audio::capture::TakeGate> gate;
};

// The stream the take got while it was recorded, closed now; none when the
// take had none or it cannot stand for these samples at this rate.
std::optional<audio::capture::FinishedTake> finish_live_take(lib::AppState& state, std::span<const float> samples,
                                                             std::uint32_t rate) {
    if (!state.capture) return std::nullopt;
    auto live = state.capture->claim_take_stream(samples);
    if (!live || live->sample_rate() != rate) return std::nullopt;
    auto done = live->finish();
    if (!done || done->samples != samples.size()) return std::nullopt;
    return std::move(*done);
}

KeptTake keep_take(const AppHandle& app, lib::AppState& state, std::span<const float> samples, std::uint32_t rate,
                   const std::optional<std::string>& translation, std::int64_t duration_ms) {
    KeptTake kept;
    if (samples.empty()) return kept;
    if (auto live = finish_live_take(state, samples, rate)) {
        kept.path = recordings::keep_live_take(app, *live);
        kept.gate = live->gate;
        kept.stream = std::move(live->stream);
    } else {
        kept.stream = audio::capture::encode_ogg_opus(samples, rate, 1);
        if (kept.stream)
            kept.path = recordings::save_take_stream(app, *kept.stream);
        else
            log::warn(recordings::k_log_target, fmt::runtime(recordings::k_encode_failed_log), kept.stream.error());
    }
    if (!kept.path) return kept;
    kept.path_text = recordings::lossy_path_text(*kept.path);
    const Status marked = state.with_db([&](db::Connection& conn) {
        return config::mark_retry_in_flight(conn, *kept.path_text, translation, duration_ms);
    });
    if (!marked) log::warn(T, "[retry] {}", marked.error());
    return kept;
}

// The retry row of a kept take whose request has not gone out: deleted when
// the run ends before the request (a quiet take, a failed encoding, a lost
// session); left alone once the request is out, whose outcome decides, or
// when the run is stopped while it waits, so the next start sends the take.
class UnsentRetryRow {
public:
    UnsentRetryRow(lib::AppState& state, const std::optional<std::string>& path_text)
        : m_state(state), m_path_text(path_text) {}
    ~UnsentRetryRow() {
        if (m_path_text) delete_retry_row(m_path_text, m_state);
    }
    UnsentRetryRow(const UnsentRetryRow&) = delete;
    UnsentRetryRow& operator=(const UnsentRetryRow&) = delete;
    void leave() { m_path_text.reset(); }

private:
    lib::AppState& m_state;
    std::optional<std::string> m_path_text;
};

void forget_kept_take(const KeptTake& kept) {
    if (!kept.path) return;
    std::error_code ec;
    std::filesystem::remove(*kept.path, ec);
}

// The stop of the command "stop_and_transcribe", as the take result its run gets.
TakeResult stop_take_for_command(lib::AppState& state) {
    state.stop_in_progress.exchange(true);
    TakeResult take = state.capture->stop_take();
    if (!take) take = fail(transcription_error_message(std::move(take.error())));
    state.stop_in_progress.exchange(false);
    return take;
}

Result<std::string> transcribe_for_command(const AppHandle& app, TakeResult take, RunTurn turn) {
    auto result = run_dictation_pipeline(app, std::move(take), std::move(turn));
    if (!result && !is_no_speech(result)) lib::play_cue(app, k_cue_error);
    return result;
}

vesk::shell::Answer command_answer(Result<std::string> result) {
    return result ? vesk::shell::Answer::ok(Json(std::move(*result)))
                  : vesk::shell::Answer::error(Json(std::move(result.error())));
}

}  // namespace

// ---- The permit ----

FifoPermit::Ticket FifoPermit::reserve() {
    std::lock_guard lock(m_mutex);
    return Ticket(this, m_next_ticket++);
}

FifoPermit::Hold FifoPermit::acquire() { return *reserve().wait(); }

std::optional<FifoPermit::Hold> FifoPermit::Ticket::wait(std::stop_token stop) {
    FifoPermit* owner = std::exchange(m_owner, nullptr);
    if (!owner) return std::nullopt;
    std::unique_lock lock(owner->m_mutex);
    owner->m_cv.wait(lock, stop, [&] { return owner->m_serving == m_number; });
    // A stop wins even over a turn that came at the same moment: the
    // program is ending and the run should not start its work now.
    if (!stop.stop_requested()) return Hold(owner);
    if (owner->m_serving == m_number)
        owner->advance_locked();
    else
        owner->m_given_up.insert(m_number);
    lock.unlock();
    owner->m_cv.notify_all();
    return std::nullopt;
}

void FifoPermit::Ticket::give_up() {
    FifoPermit* owner = std::exchange(m_owner, nullptr);
    if (!owner) return;
    {
        std::lock_guard lock(owner->m_mutex);
        if (owner->m_serving == m_number)
            owner->advance_locked();
        else
            owner->m_given_up.insert(m_number);
    }
    owner->m_cv.notify_all();
}

std::size_t FifoPermit::waiting() const {
    std::lock_guard lock(m_mutex);
    const std::uint64_t asked = m_next_ticket - m_serving - m_given_up.size();
    return asked == 0 ? 0 : static_cast<std::size_t>(asked - 1);
}

void FifoPermit::advance_locked() {
    ++m_serving;
    while (m_given_up.erase(m_serving) > 0) ++m_serving;
}

void FifoPermit::release_one() {
    {
        std::lock_guard lock(m_mutex);
        advance_locked();
    }
    m_cv.notify_all();
}

void FifoPermit::Hold::release() {
    if (m_owner) std::exchange(m_owner, nullptr)->release_one();
}

// ---- Helpers ----

float peak_level(std::span<const float> samples) {
    const std::size_t n = samples.size();
    if (n == 0) return 0.0f;
    const std::size_t window = std::min(n, k_peak_window);
    // A one-sample take has a step of 0: its only window is measured once.
    const std::size_t step = std::max<std::size_t>(window / 2, 1);
    float peak = 0.0f;
    for (std::size_t start = 0; start + window <= n; start += step) {
        float sum = 0.0f;
        for (std::size_t i = start; i < start + window; ++i) sum += samples[i] * samples[i];
        const float rms = std::sqrt(sum / static_cast<float>(window));
        peak = std::max(peak, rms);
    }
    return peak;
}

std::string non_blank_or(std::string_view text, std::string_view fallback) {
    if (!is_blank(text)) return std::string(text);
    return std::string(text::trim_unicode(fallback));
}

bool own_window_has_focus(const std::vector<std::string>& labels, bool onboarding_completed) {
    if (!onboarding_completed) return false;
    return std::any_of(labels.begin(), labels.end(),
                       [](const std::string& l) { return l == k_own_label_main || l == k_own_label_meeting; });
}

std::optional<std::int64_t> persist_history_row(db::Connection& conn, bool same_account, const HistoryRecord& record) {
    if (!same_account) {
        log::info(T, "{}", k_signed_out_meanwhile_log);
        return std::nullopt;
    }
    auto id = config::insert_history(conn, record.text, record.label);
    if (!id) {
        log::warn(T, "[pipeline] history persist failed: {}", id.error());
        return std::nullopt;
    }
    if (auto details = config::set_history_details(conn, *id, std::string(text::trim_unicode(record.raw)),
                                                   record.language, record.duration_ms);
        !details)
        log::warn(T, "[pipeline] history details failed: {}", details.error());
    if (record.recording) {
        auto linked = conn.execute(std::string(k_link_recording_sql), recordings::lossy_path_text(*record.recording), *id);
        if (!linked)
            log::warn(T, "[pipeline] recording link failed: {}",
                      fmt::format(fmt::runtime(k_link_recording_error), linked.error().message));
    }
    return *id;
}

bool in_one_transaction(db::Connection& conn, const std::function<void()>& body) {
    const auto began = conn.execute_batch(std::string(k_begin_rows_sql));
    if (!began) log::warn(T, fmt::runtime(k_rows_one_by_one_log), began.error().message);
    body();
    if (!began) return true;
    if (auto committed = conn.execute_batch(std::string(k_commit_rows_sql)); !committed) {
        log::warn(T, fmt::runtime(k_rows_not_committed_log), committed.error().message);
        (void)conn.execute_batch(std::string(k_rollback_rows_sql));
        return false;
    }
    return true;
}

std::optional<std::int64_t> persist_dictation(db::Connection& conn, bool same_account, const HistoryRecord& record,
                                              const std::optional<std::string>& saved_path_text) {
    std::optional<std::int64_t> id;
    const bool committed = in_one_transaction(conn, [&] {
        id = persist_history_row(conn, same_account, record);
        // A history row that could not be written leaves the take queued, to
        // be sent again; a take of an account signed out meanwhile is let go.
        if (saved_path_text && (id || !same_account)) {
            if (auto deleted = conn.execute(std::string(k_delete_retry_sql), *saved_path_text); !deleted)
                log::warn(T, "[retry] {}", fmt::format(fmt::runtime(k_retry_done_error), deleted.error().message));
        }
    });
    return committed ? id : std::nullopt;
}

void delete_retry_row(const std::optional<std::string>& saved_path_text, lib::AppState& state) {
    if (!saved_path_text) return;
    state.with_db([&](db::Connection& conn) {
        if (auto deleted = conn.execute(std::string(k_delete_retry_sql), *saved_path_text); !deleted)
            log::warn(T, "[retry] {}", fmt::format(fmt::runtime(k_retry_done_error), deleted.error().message));
    });
}

std::future<Result<api::GlossaryContext>> blocking_glossary_context(const AppHandle& app) {
    auto promise = std::make_shared<std::promise<Result<api::GlossaryContext>>>();
    auto answer = promise->get_future();
    app.runtime().spawn_blocking([promise, app] {
        try {
            promise->set_value(api::build_glossary_context(app.state<lib::AppState>()));
        } catch (const std::exception& e) {
            promise->set_value(fail(e.what()));
        } catch (...) {
            promise->set_value(fail("unknown failure"));
        }
    });
    return answer;
}

// ---- The run ----

void start_take_run(const AppHandle& app, std::function<void(RunTurn)> run) {
    struct Pending {
        std::function<void(RunTurn)> run;
        FifoPermit::Ticket place;
    };
    auto pending = std::make_shared<Pending>(Pending{std::move(run), PIPELINE_PERMIT.reserve()});
    const bool started = app.runtime().spawn_thread([pending](std::stop_token stop) {
        pending->run(RunTurn{std::move(pending->place), std::move(stop)});
        // The take's samples, its stream and the request were the run's
        // largest blocks, all freed by now: their pages go back to the
        // system instead of staying with the program until the next take.
        pending->run = nullptr;
        memory::return_free_memory();
    });
    if (started) return;
    // The runtime is shut down and the program is ending: the run still puts
    // the take on disk for the next start, here, and ends at its wait.
    std::stop_source ending;
    ending.request_stop();
    pending->run(RunTurn{std::move(pending->place), ending.get_token()});
}

namespace {

Result<std::string> run_pipeline(const AppHandle& app, TakeResult take, RunTurn turn,
                                 std::optional<std::string>* refused_token) {
    auto& state = app.state<lib::AppState>();
    lib::SpeakerMuteGuard mute_guard(app);
    const std::int64_t start_ms = clock::monotonic_ms();
    log::trace(T, "run started");

    // The window in front as the take's start found it: asking the window
    // system again would cost the release a few round trips for a log line.
    std::string front_app(k_unknown_app);
    state.last_screen_context.with([&](const std::optional<lib::ScreenContext>& ctx) {
        if (ctx && !ctx->process.empty()) front_app = ctx->process;
    });
    log::info(T, "[pipeline] start (frontmost app: {})", front_app);
    lib::set_tray_recording_state(app, false);
    lib::play_cue(app, k_cue_stop);

    if (!take) return fail(std::move(take.error()));
    const std::vector<float>& samples = *take;
    // Built on a thread of its own while the take goes to disk: it only
    // reads, so nothing of the take waits for it, and it is mostly ready by
    // the time the request needs it.
    auto glossary = blocking_glossary_context(app);

    // The take goes to disk before anything that could wait or fail: the
    // secret store, the turn, the glossary, the network. The pair is the one
    // active at the release, written with the row and sent with the request.
    const std::uint32_t rate = state.capture->sample_rate();
    const std::int64_t duration_ms =
        static_cast<std::int64_t>(samples.size()) * 1000 / static_cast<std::int64_t>(std::max<std::uint32_t>(rate, 1));
    const api::TranslatePair pair = api::translate_pair_slot().get();
    std::optional<std::string> translation;
    if (pair) translation = fmt::format("{}->{}", pair->first, pair->second);
    KeptTake kept = keep_take(app, state, samples, rate, translation, duration_ms);
    UnsentRetryRow unsent(state, kept.path_text);
    log::trace(T, "take kept");

    if (auto signed_in = auth::require_session_token(state); !signed_in) {
        // Nobody to send it for: a take without a session is not kept.
        forget_kept_take(kept);
        return fail(std::move(signed_in.error()));
    }
    log::info(T, "[pipeline] captured {} samples", samples.size());
    log::trace(T, "session read");

    std::optional<std::string> tone;
    std::optional<std::string> screen_text;
    state.last_screen_context.with([&](const std::optional<lib::ScreenContext>& ctx) {
        if (!ctx) return;
        tone = std::string(tone_for_app(*ctx));
        log::info(T, "[pipeline] screen context: app={}, tone={}, window_title={}ch, field_text={}ch", ctx->app, *tone,
                  ctx->window_title.size(), ctx->field_text.size());
        if (!ctx->field_text.empty()) screen_text = ctx->field_text;
    });

    const bool started_by_hotkey = state.started_by_hotkey.load();
    const std::optional<std::string> focus_window = state.focus_window_key.get();

    if (!turn.place) turn.place = PIPELINE_PERMIT.reserve();
    std::optional<FifoPermit::Hold> permit = turn.place.wait(turn.stop);
    if (!permit) {
        log::info(T, "{}", k_left_to_retry_log);
        unsent.leave();
        return std::string();
    }
    InFlightFlag in_flight(state.transcription_busy);
    log::trace(T, "turn taken");

    // Read once: what the stream, the provider and the request need, as they stand after the release.
    const auto request_settings =
        state.with_db([](db::Connection& conn) { return config::load_app_config(conn); });
    if (!request_settings.mic_always_on) {
        state.capture->close_stream_if_idle();
        log::info(T, "[pipeline] mic_always_on=false — stream closed");
    }
    log::trace(T, "settings read");

    if (samples.empty()) {
        log::warn(T, "[pipeline] empty audio buffer → too short");
        emit_null(app, k_event_transcription_silenced);
        emit_null(app, k_event_recording_too_short);
        return std::string();
    }

    const auto& saved = kept.path;
    recordings::TakeUpload record(app, saved);
    record.set_int("duration_ms", duration_ms);

    const float peak = kept.gate && kept.gate->peak ? *kept.gate->peak : peak_level(samples);
    log::info(T, "[pipeline] peak RMS: {:.5f}", peak);
    if (peak < k_silence_threshold) {
        log::warn(T, "[pipeline] silence detected (peak RMS {:.5f} < {}), skipping transcription", peak,
                  k_silence_threshold);
        emit_null(app, k_event_transcription_silenced);
        record.set_outcome_reason(k_reason_silence);
        return std::string();
    }

    const auto speech = kept.gate ? kept.gate->speech : audio::vad::detect_speech(samples, rate);
    log::info(T, "[pipeline] VAD: speech_frames={}/{} speech_duration={}ms has_speech={}", speech.voiced_frames,
              speech.frames, speech.voiced_ms, speech.has_speech);
    if (!speech.has_speech) {
        log::warn(T, "[pipeline] no speech detected ({}ms of speech-like audio, need ≥250ms), skipping",
                  speech.voiced_ms);
        emit_null(app, k_event_transcription_silenced);
        record.set_outcome_reason(k_reason_no_speech);
        return std::string();
    }

    log::info(T, "[pipeline] encoding Opus: {} Hz, {} ch", rate, 1);
    auto& encoded = kept.stream;
    if (!encoded) return fail(std::move(encoded.error()));
    // The samples, a run's largest block, stay until the run ends, after
    // the text is typed: unmapping a minute of them while the request was
    // built cost the release milliseconds, on this thread or on another.
    log::info(T, "[pipeline] Opus size: {} bytes", encoded->size());

    const bool gpu = api::gpu_direct_selected(request_settings.dictation_provider, request_settings.gpu_endpoint);

    auto token = auth::require_session_token(state);
    if (!token) return fail(std::move(token.error()));

    std::optional<std::string> language;
    if (request_settings.language != "auto") language = request_settings.language;

    Result<api::GlossaryContext> context = fail("");
    try {
        context = glossary.get();
    } catch (const std::future_error& e) {
        context = fail(e.what());
    }
    if (!context) return fail(fmt::format(fmt::runtime(k_context_panicked), context.error()));
    log::info(T, "[pipeline] glossary={} terms, dictionary={} corrections", context->glossary.size(),
              context->rules.size());
    log::trace(T, "glossary ready");

    const auto provider = gpu ? api::DictationProvider::GpuDirect : api::DictationProvider::PlinoxApi;
    log::info(T, "[pipeline] dictating via {} (cleanup={}, language={})", api::provider_name(provider),
              request_settings.auto_cleanup, debug_optional(language));

    const std::int64_t request_ms = clock::monotonic_ms();
    if (pair) {
        log::info(T, "[pipeline] translation active: {} → {}", pair->first, pair->second);
        record.set_text("translation_pair", *translation);
    }
    const std::optional<std::string>& saved_path_text = kept.path_text;

    api::TranscribeArgs args;
    // Moved, not copied: a copy of a minute's stream is fresh memory, and
    // touching it first cost the release a millisecond or two.
    args.audio = std::move(*encoded);
    args.gpu_endpoint = request_settings.gpu_endpoint;
    args.token = *token;
    args.corrections = std::move(context->rules);
    args.glossary = std::move(context->glossary);
    args.language = language;
    args.tone = tone;
    args.screen_text = screen_text;
    if (pair) {
        args.translate_from = pair->first;
        args.translate_to = pair->second;
    }
    args.languages = request_settings.languages;
    args.provider = provider;
    args.cleanup = request_settings.auto_cleanup;

    Run run{.app = app,
            .state = state,
            .take = record,
            .start_ms = start_ms,
            .request_ms = request_ms,
            .focus_window = focus_window,
            .started_by_hotkey = started_by_hotkey,
            .screen_text = screen_text,
            .saved_path = saved,
            .saved_path_text = saved_path_text,
            .duration_ms = duration_ms,
            .peak = peak,
            .voiced_ms = speech.voiced_ms,
            .token = *token,
            .refused_token = refused_token};

    // From here the request's outcome decides what becomes of the row.
    unsent.leave();
    api::TranscribeFailure failure;
    log::trace(T, "request made");
    auto transcript = api::provider::transcribe(state.http_client, std::move(args), &failure);
    if (!transcript) return request_failed(run, translation, transcript.error(), failure);
    return deliver(run, *transcript);
}

Result<std::string> cue_after(const AppHandle& app, Result<std::string> result) {
    if (!result && !is_no_speech(result)) lib::play_cue(app, k_cue_error);
    return result;
}

}  // namespace

Result<std::string> run_dictation_pipeline(const AppHandle& app, TakeResult take, RunTurn turn) {
    return run_pipeline(app, std::move(take), std::move(turn), nullptr);
}

Result<std::string> transcribe_and_cue(const AppHandle& app, TakeResult take, RunTurn turn) {
    return cue_after(app, run_dictation_pipeline(app, std::move(take), std::move(turn)));
}

void hotkey_transcription_task(const AppHandle& app, TakeResult take, RunTurn turn) {
    std::optional<std::string> refused;
    auto result = cue_after(app, run_pipeline(app, std::move(take), std::move(turn), &refused));
    if (result) return;
    if (result.error() == auth::k_auth_required) {
        log::warn(T, "{}", k_refused_not_signed_in_log);
        emit_text(app, k_event_recording_error, auth::k_sign_in_again_message);
        // Without a refused token the run found no session to send with.
        auth::end_expired_session(app, refused ? std::optional<std::string_view>(*refused) : std::nullopt);
        return;
    }
    log::error(T, fmt::runtime(k_transcription_failed_log), result.error());
    emit_text(app, k_event_recording_error, result.error());
}

void auto_stop_transcription_task(const AppHandle& app, TakeResult take, RunTurn turn) {
    auto result = transcribe_and_cue(app, std::move(take), std::move(turn));
    if (result) return;
    log::error(T, fmt::runtime(k_auto_stop_failed_log), result.error());
    emit_text(app, k_event_recording_error, result.error());
}

void spawn_hotkey_transcription(const AppHandle& app, TakeResult take) {
    start_take_run(app, [app, take = std::move(take)](RunTurn turn) mutable {
        hotkey_transcription_task(app, std::move(take), std::move(turn));
    });
}

void spawn_auto_stop_transcription(const AppHandle& app, TakeResult take) {
    start_take_run(app, [app, take = std::move(take)](RunTurn turn) mutable {
        auto_stop_transcription_task(app, std::move(take), std::move(turn));
    });
}

Result<std::string> stop_and_transcribe(const AppHandle& app) {
    return transcribe_for_command(app, stop_take_for_command(app.state<lib::AppState>()), {});
}

void register_pipeline_commands() {
    lib::register_command("stop_and_transcribe", [](lib::CommandCall& call) {
        log::info(T, "[cmd] stop_and_transcribe");
        const AppHandle& app = call.app();
        TakeResult take = stop_take_for_command(app.state<lib::AppState>());
        // The run answers from its own thread; this worker is free at once.
        start_take_run(app, [app, take = std::move(take), answer = call.defer_answer()](RunTurn turn) mutable {
            answer.send(command_answer(transcribe_for_command(app, std::move(take), std::move(turn))));
        });
        return vesk::shell::Answer::ok(nullptr);
    });
}

}  // namespace vesk_lib::hotkey
