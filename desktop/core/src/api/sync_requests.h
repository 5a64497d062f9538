#pragma once
// The requests of the history sync: one routine that sends each of them
// with its attempts, the busy window a 429 answer opens, the reading of a
// failed answer as one line of text, and the three request steps (push,
// delete, pull) that the sync pass runs.
//
// Every request is synchronous over the shared client and may wait between
// its attempts: run it on a thread of its own or the blocking pool, never
// on the main thread. A stop request ends a request at its next wait.
//
// Threading: safe from any thread. The busy window is one process-wide
// value read and written with plain atomic loads and stores, so passes that
// overlap share it and the last 429 answer wins.

#include <atomic>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/http.h"
#include "config/snippet.h"
#include "util/result.h"

namespace vesk_lib::api::sync {

inline constexpr std::string_view k_label_push = "push";
inline constexpr std::string_view k_label_delete = "delete";
inline constexpr std::string_view k_label_pull = "pull";

inline constexpr std::string_view k_path_transcripts = "/transcripts";
// Rows asked for per pulled page.
inline constexpr std::uint32_t k_pull_limit = 200;

// Attempts per request; the waits between them double from the first.
inline constexpr int k_attempts = 3;
inline constexpr std::int64_t k_first_retry_wait_ms = 500;
// Busy window after a 429 without a usable Retry-After, and its ceiling.
inline constexpr std::uint64_t k_default_busy_s = 30;
inline constexpr std::uint64_t k_max_busy_s = 300;

inline constexpr std::string_view k_busy_text = "{}: server busy, next try in {} s";
inline constexpr std::string_view k_busy_answer_text = "{} 429: server busy, next try in {} s";
inline constexpr std::string_view k_transport_text = "{} transport: {}";
inline constexpr std::string_view k_failure_text = "{} {}: {}";
inline constexpr std::string_view k_decode_text = "decode: {}";
inline constexpr std::string_view k_stopped_text = "{}: stopped";

// SYNC_BUSY_UNTIL_MS: Unix milliseconds before which no sync request goes
// out; 0 at start, in memory only.
std::atomic<std::int64_t>& busy_until_ms();

// Whole seconds left of the busy window, rounded up; nothing once it passed.
std::optional<std::int64_t> busy_seconds_left();

// The busy window a 429 opens for its Retry-After seconds: 30 without one,
// 1 for 0, at most 300.
std::uint64_t busy_window_seconds(std::optional<std::uint64_t> retry_after);

// One request path segment: every byte but ASCII letters, digits, '-', '_'
// and '~' percent-encoded, so an id cannot add a segment, a query, a
// fragment or a dot segment to the path.
std::string encode_path_segment(std::string_view segment);

// Sends the request with up to three attempts. Answers the last answer of
// any status but 429, or a failure text: the busy window still open (no
// traffic), a 429 (the window opened), or a transport failure. A failure to
// connect is never repeated; a time-out or a failure while sending is, as
// are 408, 425, 500, 502, 503 and 504 answers. Every attempt is reported to
// diagnostics (slots::record_request_failure); a request the busy window
// keeps back reports nothing.
Result<Response> send_with_retry(std::string_view label, std::string_view method, const std::string& url,
                                 std::string_view token, const std::optional<std::string>& json_body,
                                 const HttpClient& client, std::stop_token stop = {});

// "{label} {status} {reason}: {body}", the body decoded by its charset.
std::string response_text(std::string_view label, const Response& response);

// ---- The request steps ----

// POST "/transcripts" with the row; answers the service's copy.
Result<config::SnippetRow> post_row(const HttpClient& client, std::string_view token, const config::SnippetRow& row,
                                    std::stop_token stop = {});
// DELETE "/transcripts/{id}"; answers the row with the service's id and
// deleted_at, or the row itself when the service no longer holds it (404).
Result<config::SnippetRow> delete_row(const HttpClient& client, std::string_view token,
                                      const config::SnippetRow& row, std::stop_token stop = {});
// GET "/transcripts?since={cursor}&limit=200".
Result<config::ListResponse> pull_page(const HttpClient& client, std::string_view token, std::int64_t cursor,
                                       std::stop_token stop = {});
// The delete step for a deleted row, else the push step.
Result<config::SnippetRow> push_row(const HttpClient& client, std::string_view token, const config::SnippetRow& row,
                                    std::stop_token stop = {});

}  // namespace vesk_lib::api::sync
