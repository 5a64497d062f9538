#pragma once
// The dictation retry queue's worker: takes whose transcription failed for
// a reason that may pass (no network, a time-out, the service unreachable
// or busy, the month's quota used up) wait in dictation_retries; the worker
// sends them again one at a time while somebody is signed in, backs off
// after each failure that may pass, gives up on the others, and puts each
// transcript into the history.
// Every take that leaves the queue because of an answer from the service is
// announced with "history-changed".
//
// Threading: retry_worker runs on one thread of its own for the life of the
// process (start_retry_worker); a pass blocks for its request. Each database
// step takes the config.db lock for that step only, except that the history
// row and the queue row change in one hold of it after a send; the secret
// store is asked about the account before that hold. "history-changed" is
// emitted after it is released. Waits go through the clock seam.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app/state.h"
#include "shell/app.h"
#include "util/text.h"

namespace vesk_lib::hotkey {

inline constexpr std::string_view k_retry_log_target = "vesk_lib";
inline constexpr const char* k_event_history_changed = "history-changed";

// The pause between rounds of passes; the first pass comes this long after the start.
inline constexpr std::chrono::milliseconds k_retry_pause{30'000};
// A failure message in the give-up line is cut to this many characters.
inline constexpr std::size_t k_given_up_chars = 80;

inline constexpr std::string_view k_retry_released_log = "[retry] {} take(s) cut off by the last exit, to send again";
inline constexpr std::string_view k_retry_store_log = "[retry] {}";
inline constexpr std::string_view k_retry_take_gone_log = "[retry] the saved take is gone, dropped";
inline constexpr std::string_view k_retry_transcribed_log = "[retry] saved take transcribed, in History: {}";
inline constexpr std::string_view k_retry_update_failed_log = "[retry] queue update failed: {}";
inline constexpr std::string_view k_retry_given_up_log = "[retry] refused, given up: {}";
inline constexpr std::string_view k_retry_later_error = "retry later: ";

// What ends a pass: the pause, or the next pass at once (a row left the queue).
enum class RetryPassEnd { Pause, NextPass };

// The translation pair of a row's `translate` text, split at its first "->".
std::optional<std::pair<std::string, std::string>> retry_translation_pair(const std::optional<std::string>& translate);

using text::first_characters;

// The start: makes takes left in flight by the last exit due again.
void release_in_flight_takes(lib::AppState& state);

// One pass: the oldest due take is sent and its row deleted, moved back or
// left alone.
RetryPassEnd run_retry_pass(const vesk::shell::AppHandle& app);

// The start, then forever: the pause, then passes until one ends in the
// pause. Returns when `stop` is requested (within about 250 ms).
void retry_worker(const vesk::shell::AppHandle& app, std::stop_token stop = {});

// retry_worker on a thread of its own; destroying the answer stops and joins it.
std::jthread start_retry_worker(const vesk::shell::AppHandle& app);

}  // namespace vesk_lib::hotkey
