#pragma once
// The dictation pipeline: one finished take becomes text in the user's
// application. A run saves the take, drops empty, silent and speechless
// takes, encodes the rest, asks the speech service for the transcript (a
// failure of the network kind leaves the saved take in the retry queue),
// cleans the answer, recognises spoken commands, and pastes the text, or
// leaves it on the clipboard when one of our own windows is in front or the
// program is quitting. The history row is written after a paste (before
// the text is left on the clipboard), in one transaction with the end of the
// take's retry row: until it commits, the take stays queued.
//
// Entry points: hotkey_transcription_task (the hotkey thread's stop),
// auto_stop_transcription_task (the watchdog's stop at the length cap) and
// the command "stop_and_transcribe" (a click on the recording pill).
//
// Threading: a run is a blocking routine on a thread of its own
// (start_take_run, through spawn_hotkey_transcription,
// spawn_auto_stop_transcription and the command), never on the main thread,
// which the run waits for when it asks for window state, and never on a
// worker of the runtime, which a run waiting for its turn would hold. The
// early checks of two runs may overlap; from the wait for PIPELINE_PERMIT
// on, runs go one at a time in the order in which their takes were handed
// over. Before that wait the take is saved and its retry row written, so a
// take whose run is cut off (the program killed, or quitting while the run
// waits) is sent again at the next start. The glossary context is built on
// the runtime's blocking pool meanwhile. The config.db lock is taken for
// single operations only (persist_dictation counts as one) and never across
// a request, a wait or a question to the secret store; the locks of the
// focus members and of the translation pair only to copy them.
//
// Release on every ending, in this order: the take's upload record, the
// transcription-in-flight flag (only by the run that set it), the permit,
// the retry row of a saved take whose request never went out (deleted,
// unless the run was stopped while it waited), the speaker-mute guard.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/service.h"
#include "db/sqlite.h"
#include "app/state.h"
#include "shell/app.h"
#include "util/result.h"

namespace vesk_lib::hotkey {

inline constexpr std::string_view k_pipeline_log_target = "vesk_lib";

// A take whose loudest short window stays below this is silence.
inline constexpr float k_silence_threshold = 0.005f;
// Windows of 20 ms at 16 kHz, every 10 ms.
inline constexpr std::size_t k_peak_window = 320;

// Results and messages.
inline constexpr std::string_view k_no_speech_detected = "No speech detected";
inline constexpr std::string_view k_context_panicked = "context load panicked: {}";
inline constexpr std::string_view k_translation_failed_notice =
    "Translation failed — the original text was pasted instead.";
inline constexpr std::string_view k_select_first_notice = "Select the text first, then say the instruction.";
inline constexpr std::string_view k_rewrite_failed_notice = "Vesk could not rewrite the selection. Nothing was changed.";
inline constexpr std::string_view k_empty_answer = "empty answer";

// Events.
inline constexpr const char* k_event_transcription_silenced = "transcription-silenced";
inline constexpr const char* k_event_recording_too_short = "recording-too-short";
inline constexpr const char* k_event_recording_error = "recording-error";
inline constexpr const char* k_event_transcription_complete = "transcription-complete";
inline constexpr const char* k_event_rewrite_unchanged = "rewrite-unchanged";

// Outcome reasons of a take.
inline constexpr std::string_view k_reason_silence = "silence";
inline constexpr std::string_view k_reason_no_speech = "no_speech";
inline constexpr std::string_view k_reason_dictate_error = "dictate_error";
inline constexpr std::string_view k_reason_empty_asr = "empty_asr";
inline constexpr std::string_view k_reason_junk_guard = "junk_guard";
inline constexpr std::string_view k_reason_wake_word_only = "wake_word_only";
inline constexpr std::string_view k_reason_spoken_command = "spoken_command";
inline constexpr std::string_view k_reason_command_without_selection = "command_without_selection";
inline constexpr std::string_view k_reason_paste_failed = "paste_failed";

// Log lines that tell how a take ended.
inline constexpr std::string_view k_retry_queued_log = "[retry] take queued: {}";
inline constexpr std::string_view k_retry_not_queued_log = "[retry] take not queued: {}";
inline constexpr std::string_view k_signed_out_meanwhile_log = "[pipeline] signed out meanwhile: the take is not saved";
inline constexpr std::string_view k_quitting_log = "[pipeline] Vesk is quitting → saved to History and copied, not pasted";
inline constexpr std::string_view k_own_window_log = "[pipeline] Vesk's own window has the focus → copied, not pasted";
inline constexpr std::string_view k_refused_not_signed_in_log = "Transcription refused: not signed in";
inline constexpr std::string_view k_refused_earlier_session_log =
    "[pipeline] the service refused an earlier session → the take waits for the one stored now";
inline constexpr std::string_view k_transcription_failed_log = "Transcription failed: {}";
inline constexpr std::string_view k_auto_stop_failed_log = "[auto-stop] pipeline failed: {}";
inline constexpr std::string_view k_left_to_retry_log =
    "[pipeline] quitting before this take's turn: it stays saved and is sent at the next start";

// The take of a run: its mono samples at the capture's rate, or the error
// (already the user's message) of a stop that failed.
using TakeResult = Result<std::vector<float>>;

// A semaphore of one permit that hands it out in the order it was asked
// for: a waiter is never overtaken by a later one. A place in the line can
// be taken before the wait begins (a Ticket), so the order is that of the
// moments the places were taken; a place given up is skipped.
class FifoPermit {
public:
    class Hold {
    public:
        Hold() = default;
        explicit Hold(FifoPermit* owner) : m_owner(owner) {}
        ~Hold() { release(); }
        Hold(Hold&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)) {}
        Hold& operator=(Hold&& other) noexcept {
            if (this != &other) {
                release();
                m_owner = std::exchange(other.m_owner, nullptr);
            }
            return *this;
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        void release();

    private:
        FifoPermit* m_owner = nullptr;
    };

    // A place in the line. Destroyed without a wait, or with a wait that
    // was stopped, it is given up and the line moves on past it.
    class Ticket {
    public:
        Ticket() = default;
        ~Ticket() { give_up(); }
        Ticket(Ticket&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr)), m_number(other.m_number) {}
        Ticket& operator=(Ticket&& other) noexcept {
            if (this != &other) {
                give_up();
                m_owner = std::exchange(other.m_owner, nullptr);
                m_number = other.m_number;
            }
            return *this;
        }
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;

        // Holds a place that has not been waited for or given up yet.
        explicit operator bool() const { return m_owner != nullptr; }
        // Blocks until every earlier place has had and returned the permit;
        // nothing, and the place is given up, once `stop` is asked first.
        std::optional<Hold> wait(std::stop_token stop = {});

    private:
        friend class FifoPermit;
        Ticket(FifoPermit* owner, std::uint64_t number) : m_owner(owner), m_number(number) {}
        void give_up();

        FifoPermit* m_owner = nullptr;
        std::uint64_t m_number = 0;
    };

    // Takes the next place in the line without waiting.
    Ticket reserve();
    // Takes a place and waits for its turn.
    Hold acquire();
    // Places still waiting for their turn (the one being served not counted).
    std::size_t waiting() const;

private:
    void release_one();
    // Ends the turn of the place being served and skips those given up.
    void advance_locked();

    mutable std::mutex m_mutex;
    std::condition_variable_any m_cv;
    std::uint64_t m_next_ticket = 0;
    std::uint64_t m_serving = 0;
    std::set<std::uint64_t> m_given_up;
};

// Serialises pipeline runs from their early checks on.
extern FifoPermit PIPELINE_PERMIT;

// A run's place in the line for PIPELINE_PERMIT, taken when its take was
// handed over, and what ends its wait early (the runtime shutting down).
// A run without a place takes one when it reaches the wait.
struct RunTurn {
    FifoPermit::Ticket place;
    std::stop_token stop;
};

// Takes the next place in the line for PIPELINE_PERMIT now, then runs `run`
// with it on a thread of the runtime's own (Runtime::spawn_thread), so that
// the run's waits hold no worker of the runtime. Once the runtime is shut
// down, `run` runs on the calling thread with its wait already stopped, so
// the take is still saved for the next start.
void start_take_run(const vesk::shell::AppHandle& app, std::function<void(RunTurn)> run);

// The highest RMS over windows of min(n, 320) samples advancing by half a
// window; every window lies wholly inside the take; 0 for no samples.
float peak_level(std::span<const float> samples);

// The text when it holds anything besides Unicode white space, else the
// fallback trimmed at both ends.
std::string non_blank_or(std::string_view text, std::string_view fallback);

// True only after onboarding, with the main or the meeting window in front.
bool own_window_has_focus(const std::vector<std::string>& labels, bool onboarding_completed);

// What a dictation writes to the history.
struct HistoryRecord {
    std::optional<std::string> label;  // the translation label, e.g. "DE→EN"
    std::string text;                  // the text the user gets
    std::string raw;                   // the raw transcript
    std::optional<std::string> language;
    std::int64_t duration_ms = 0;
    std::optional<std::filesystem::path> recording;
};

// Writes the history row when the run's token still belongs to the stored
// account (`same_account`, as auth::with_account_of tells it): text and
// label, then the details (raw trimmed, language, duration) and the
// recording link; failures of the last two are logged and keep the row.
// None when signed out meanwhile or the insert failed. Caller holds the
// config.db lock.
std::optional<std::int64_t> persist_history_row(db::Connection& conn, bool same_account, const HistoryRecord& record);

// Runs body as one transaction of the connection: what it writes reaches
// the file together or not at all, so a process killed part way leaves no
// half of it (a take in History and still in the retry queue, which would
// send it again). False when the commit failed and the writes were rolled
// back; when no transaction can begin, body's statements are written one by
// one as they run. Caller holds the config.db lock.
bool in_one_transaction(db::Connection& conn, const std::function<void()>& body);

// persist_history_row, then the take's retry row is deleted whatever
// became of the history row, both in one transaction; none as well when
// that did not commit (the take stays in the queue). Caller holds the
// config.db lock.
std::optional<std::int64_t> persist_dictation(db::Connection& conn, bool same_account, const HistoryRecord& record,
                                              const std::optional<std::string>& saved_path_text);

// Deletes the take's retry row under the config.db lock; a failure is logged.
void delete_retry_row(const std::optional<std::string>& saved_path_text, lib::AppState& state);

// Builds the request context on the runtime's blocking pool. The answer is
// the error text when that task failed or never ran.
std::future<Result<api::GlossaryContext>> blocking_glossary_context(const vesk::shell::AppHandle& app);

// One run; the text inserted (or left on the clipboard), the rewritten text
// of a spoken rewrite, the empty text when nothing was inserted, or an
// error text. A run whose wait is stopped ends with the empty text and
// leaves its saved take to the retry queue.
Result<std::string> run_dictation_pipeline(const vesk::shell::AppHandle& app, TakeResult take, RunTurn turn = {});

// The run, then the cue "error" for an error other than "No speech detected".
Result<std::string> transcribe_and_cue(const vesk::shell::AppHandle& app, TakeResult take, RunTurn turn = {});

// The hotkey thread's task: reports an error with "recording-error"; a
// refused session becomes "Please sign in again." and ends the session, as
// long as the session stored is still the one the service refused.
void hotkey_transcription_task(const vesk::shell::AppHandle& app, TakeResult take, RunTurn turn = {});

// The watchdog's task after its stop at the length cap (WatchdogServices).
void auto_stop_transcription_task(const vesk::shell::AppHandle& app, TakeResult take, RunTurn turn = {});

// The hand-over of a stopped take: its task started with start_take_run,
// without waiting for it.
void spawn_hotkey_transcription(const vesk::shell::AppHandle& app, TakeResult take);
void spawn_auto_stop_transcription(const vesk::shell::AppHandle& app, TakeResult take);

// The body of the command "stop_and_transcribe": stops the take itself and
// runs the pipeline; errors are the command's answer, not events. The
// command stops the take on its worker and answers from the run's own
// thread (start_take_run).
Result<std::string> stop_and_transcribe(const vesk::shell::AppHandle& app);

// Attaches the body of "stop_and_transcribe" to the dispatcher.
void register_pipeline_commands();

}  // namespace vesk_lib::hotkey
