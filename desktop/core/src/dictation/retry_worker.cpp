/*
 * Sends saved takes to the transcription service again and settles what becomes of each queue row.
 * A pass needs a session token and a due row, reads the audio from the row's path, sends it with
 * the current settings, then deletes the row, moves it back or leaves it alone. Its answer steers
 * retry_worker: NextPass runs another pass at once, Pause sleeps first. Takes left in flight are
 * released once, before the first wait. The queue, history and settings share one database
 * connection, and the lock on it is not held while a request runs.
 */
#include "dictation/retry_worker.h"

#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "api/provider.h"
#include "dictation/service_requests.h"
#include "session/session.h"
#include "config/queues.h"
#include "config/settings.h"
#include "failures/failure_messages.h"
#include "dictation/pipeline.h"
#include "dictation/cleanup.h"
#include "surfaces/translation.h"
#include "logging.h"
#include "util/clock.h"
#include "util/file_write.h"
#include "util/text.h"
#include "util/thread_entry.h"

namespace vesk_lib::hotkey {
namespace {

using vesk::shell::AppHandle;

constexpr std::string_view k_pair_separator = "->";

// The store words a failed back-off its own way; the worker reports it as
// a later try that could not be written.
std::string later_error(const std::string& store_error) {
    // Everything up to the first ": " is replaced by the worker's own prefix, so "x: disk full"
    // becomes "retry later: disk full". An error without a colon is kept whole behind the prefix.
    const auto colon = store_error.find(": ");
    return std::string(k_retry_later_error) +
           (colon == std::string::npos ? store_error : store_error.substr(colon + 2));
}

bool is_blank_retry_text(std::string_view text) { return text::trim_unicode(text).empty(); }

}  // namespace

std::optional<std::pair<std::string, std::string>> retry_translation_pair(const std::optional<std::string>& translate) {
    if (!translate) return std::nullopt;
    // "de->en" gives {"de", "en"} and "a->b->c" gives {"a", "b->c"}; neither half is checked for
    // being empty. Text without the separator gives no pair, and the take is then sent as a plain
    // transcription.
    const auto at = translate->find(k_pair_separator);
    if (at == std::string::npos) return std::nullopt;
    return std::pair{translate->substr(0, at), translate->substr(at + k_pair_separator.size())};
}

void release_in_flight_takes(lib::AppState& state) {
    const auto released = state.with_db([](db::Connection& conn) { return config::release_in_flight_retries(conn); });
    if (!released)
        log::warn(k_retry_log_target, fmt::runtime(k_retry_store_log), released.error());
    else if (*released > 0)
        log::info(k_retry_log_target, fmt::runtime(k_retry_released_log), *released);
}

RetryPassEnd run_retry_pass(const AppHandle& app) {
    auto& state = app.state<lib::AppState>();
    // Asked for before the queue is read, so no row is touched while nobody is signed in. The same
    // token later ties the transcript to its account.
    const auto token = auth::require_session_token(state);
    if (!token) return RetryPassEnd::Pause;

    const auto row =
        state.with_db([](db::Connection& conn) { return config::next_due_retry(conn, clock::now_ms()); });
    if (!row) return RetryPassEnd::Pause;

    auto audio = files::read_whole(row->path);
    // Both the result and the value inside it must be there before there is audio to send.
    // Otherwise the row goes and the next due take gets its turn at once.
    if (!audio || !*audio) {
        log::info(k_retry_log_target, "{}", k_retry_take_gone_log);
        state.with_db([&](db::Connection& conn) { (void)config::delete_retry(conn, row->path); });
        return RetryPassEnd::NextPass;
    }

    const auto settings = state.with_db([](db::Connection& conn) { return config::load_app_config(conn); });
    const auto pair = retry_translation_pair(row->translate);
    // The rules and glossary of the moment of the send, not of the recording.
    auto context = api::build_glossary_context(state);

    api::TranscribeArgs args;
    args.audio.assign((*audio)->begin(), (*audio)->end());
    args.gpu_endpoint = settings.gpu_endpoint;
    args.token = *token;
    args.corrections = std::move(context.rules);
    args.glossary = std::move(context.glossary);
    // "auto" is not passed on as a language; the field stays unset.
    if (settings.language != "auto") args.language = settings.language;
    if (pair) {
        args.translate_from = pair->first;
        args.translate_to = pair->second;
    }
    args.languages = settings.languages;
    args.provider = api::gpu_direct_selected(settings.dictation_provider, settings.gpu_endpoint)
                        ? api::DictationProvider::GpuDirect
                        : api::DictationProvider::PlinoxApi;
    args.cleanup = settings.auto_cleanup;

    api::TranscribeFailure failure;
    auto transcript = api::provider::transcribe(state.http_client, std::move(args), &failure);

    if (transcript) {
        const std::string final_text = non_blank_or(sanitize_transcript(transcript->text), transcript->raw);
        // A transcript of nothing but blanks counts as success with nothing to keep: its row is
        // deleted and no history row is written.
        const bool keeps_text = !is_blank_retry_text(transcript->raw) && !is_blank_retry_text(final_text);
        // The history row and the queue row change in one hold of the lock
        // and one transaction; the account is checked with the lock
        // released (a keyring call).
        bool unsaved = false;
        auto finish_rows = [&](db::Connection& conn, bool same) {
            if (keeps_text) {
                std::optional<std::string> label;
                // A failed translation still saves its text, but without the pair's label.
                if (pair && !transcript->translation_failed)
                    label = lib::translate_pair_label(pair->first, pair->second);
                const HistoryRecord record{label,          final_text,      transcript->raw, transcript->language,
                                           row->duration_ms, std::filesystem::path(row->path)};
                const bool saved = persist_history_row(conn, same, record).has_value();
                log::info(k_retry_log_target, fmt::runtime(k_retry_transcribed_log), saved);
                // The row could not be written (a full disk): the take is the
                // only copy of its text, so it stays queued and is sent again.
                if (same && !saved) {
                    unsaved = true;
                    if (auto moved = config::back_off_retry(conn, row->path, clock::now_ms()); !moved)
                        log::warn(k_retry_log_target, fmt::runtime(k_retry_update_failed_log),
                                  later_error(moved.error()));
                    // Leaves before the delete below, which would lose the take just moved back.
                    return;
                }
            }
            if (auto deleted = config::delete_retry(conn, row->path); !deleted)
                log::warn(k_retry_log_target, fmt::runtime(k_retry_update_failed_log), deleted.error());
        };
        bool committed = false;
        auto finish = [&](db::Connection& conn, bool same) {
            // Both flags are set inside this callback and read after it, when the lock has been
            // released.
            committed = in_one_transaction(conn, [&] { finish_rows(conn, same); });
        };
        // Only text that goes into the history needs the account check; a blank take just has its
        // row deleted, so it skips that call.
        if (keeps_text)
            auth::with_account_of(state, *token, finish);
        else
            state.with_db([&](db::Connection& conn) { finish(conn, false); });
        // The take is still queued and nothing was added to the history, so there is no change to
        // announce.
        if (unsaved) return RetryPassEnd::Pause;
        app.emit(k_event_history_changed, nullptr);
        // Rows that could not be written leave the take queued for a later
        // pass, not for this one to send again at once.
        return committed ? RetryPassEnd::NextPass : RetryPassEnd::Pause;
    }

    // From here until the row has changed, the queue changes in one step for
    // every other user of the connection.
    std::unique_lock lock(state.config_mutex);
    // The lock is already held here, so the connection is used directly and not through with_db.
    db::Connection& conn = state.config.conn;

    const std::string message = transcription_failure_message(transcript.error(), failure);
    // SignInFirst leaves the row as it is, KeepForLater gives it a later try, and GiveUp leaves
    // the switch for the delete below.
    switch (failed_take(failure, message)) {
        case FailedTake::SignInFirst: return RetryPassEnd::Pause;
        case FailedTake::KeepForLater:
            if (auto moved = config::back_off_retry(conn, row->path, clock::now_ms()); !moved)
                log::warn(k_retry_log_target, fmt::runtime(k_retry_update_failed_log), later_error(moved.error()));
            return RetryPassEnd::Pause;
        case FailedTake::GiveUp: break;
    }
    log::warn(k_retry_log_target, fmt::runtime(k_retry_given_up_log), first_characters(message, k_given_up_chars));
    if (auto deleted = config::delete_retry(conn, row->path); !deleted)
        log::warn(k_retry_log_target, fmt::runtime(k_retry_update_failed_log), deleted.error());
    // Released before the event, so that a listener reading the history does not find the lock
    // still held by this pass.
    lock.unlock();
    app.emit(k_event_history_changed, nullptr);
    return RetryPassEnd::NextPass;
}

void retry_worker(const AppHandle& app, std::stop_token stop) {
    release_in_flight_takes(app.state<lib::AppState>());
    while (clock::sleep_unless_stopped(k_retry_pause, stop)) {
        // With three due takes that all go through, three passes answer NextPass and a fourth
        // finds no row and answers Pause. The stop is checked between passes, so a long queue
        // delays the exit by no more than the pass under way.
        while (!stop.stop_requested() && run_retry_pass(app) == RetryPassEnd::NextPass) {
        }
    }
}

std::jthread start_retry_worker(const AppHandle& app) {
    // The handle is captured by value because the thread outlives this call; the stop token comes
    // from the jthread itself.
    return std::jthread(threads::guarded_entry([app](std::stop_token stop) { retry_worker(app, std::move(stop)); }));
}

}  // namespace vesk_lib::hotkey
