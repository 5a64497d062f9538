/*
 * Sends the push, delete and pull requests of a sync and turns each outcome into a decoded record
 * or one line of error text. push_row picks the delete or the post step; those two and pull_page
 * build a URL, hand it to send_with_retry and decode the answer it returns. send_with_retry runs
 * the attempts and the waits between them, and on a 429 it moves the process-wide busy_until_ms
 * value, which makes later calls fail before they send anything. The caller's stop token is
 * checked before each attempt and during the waits, not while the client is sending.
 */
#include "api/sync_requests.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "api/body_text.h"
#include "api/service.h"
#include "slots/slots.h"
#include "util/clock.h"

namespace vesk_lib::api::sync {
namespace {

constexpr long k_status_too_many = 429;
constexpr long k_status_not_found = 404;
constexpr std::string_view k_json_type = "application/json";
// How often a retry wait looks at its stop request.
constexpr std::int64_t k_wait_slice_ms = 50;

// 429 is not listed because send_with_retry ends on it before asking here. A status outside the
// list, such as 404 or 501, is final on its first answer.
bool retried_status(long status) {
    switch (status) {
        case 408: case 425: case 500: case 502: case 503: case 504: return true;
        default: return false;
    }
}

// The connect test wins over the others: an error that reports both a failed connect and a
// time-out is not repeated.
bool retried_failure(const HttpError& error) {
    return !error.is_connect() && (error.is_timeout() || error.is_request());
}

// Waits on the clock seam, in slices when a stop may come; false when
// stopped meanwhile.
bool wait_unless_stopped(std::int64_t ms, const std::stop_token& stop) {
    // A token with no stop source behind it can never ask for a stop, so one long sleep is enough.
    if (!stop.stop_possible()) {
        clock::sleep_for(std::chrono::milliseconds(ms));
        return true;
    }
    // A 500 ms wait becomes ten slices of 50, so a stop is noticed after about one slice instead
    // of the whole wait.
    while (ms > 0) {
        if (stop.stop_requested()) return false;
        const auto slice = std::min(ms, k_wait_slice_ms);
        clock::sleep_for(std::chrono::milliseconds(slice));
        ms -= slice;
    }
    // Catches a stop that came during the last slice, after the loop's own check.
    return !stop.stop_requested();
}

// Every attempt goes to diagnostics, which keeps only those worth a look;
// a failure without an answer carries no status, even when a head came.
void report_attempt(std::string_view label, const HttpResult<Response>& answer, std::int64_t started_ms) {
    // started_ms must be a clock::monotonic_ms reading too; wall-clock time from now_ms would make
    // the difference meaningless.
    slots::RequestFailure report{std::string(label), {}, std::nullopt,
                                 std::chrono::milliseconds(clock::monotonic_ms() - started_ms)};
    if (answer) {
        report.url = answer->url;
        report.status = static_cast<std::uint16_t>(answer->status);
    } else {
        report.url = answer.error().url;
    }
    slots::record_request_failure(report);
}

std::string decode_failure() { return fmt::format(fmt::runtime(k_decode_text), k_kind_decode); }

// Only the id and deletion time come from the service; the other fields stay as the local row has
// them.
config::SnippetRow deleted_copy(const config::SnippetRow& row, const config::DeleteResponse& answer) {
    config::SnippetRow copy = row;
    copy.id = answer.id;
    copy.deleted_at = answer.deleted_at;
    return copy;
}

}  // namespace

std::atomic<std::int64_t>& busy_until_ms() {
    static std::atomic<std::int64_t> until{0};
    return until;
}

std::optional<std::int64_t> busy_seconds_left() {
    const std::int64_t remaining = busy_until_ms().load() - clock::now_ms();
    if (remaining <= 0) return std::nullopt;
    // Adding 999 rounds up: 1 ms left gives 1, 1000 gives 1 and 1001 gives 2, so an open window
    // never reads as 0 seconds.
    return (remaining + 999) / 1000;
}

std::uint64_t busy_window_seconds(std::optional<std::uint64_t> retry_after) {
    const std::uint64_t s = retry_after.value_or(k_default_busy_s);
    return s == 0 ? 1 : std::min(s, k_max_busy_s);
}

std::string encode_path_segment(std::string_view segment) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : segment) {
        // Without the cast a byte from 0x80 up could be negative where char is signed, and the
        // shift below would index outside k_hex.
        const auto b = static_cast<unsigned char>(c);
        const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                           b == '_' || b == '~';
        if (plain) {
            out.push_back(c);
        } else {
            out.push_back('%');
            // High half first, then low: '/' is 0x2F and becomes "%2F", so "a/b" turns into
            // "a%2Fb". A multi-byte UTF-8 character is encoded byte by byte.
            out.push_back(k_hex[b >> 4]);
            out.push_back(k_hex[b & 0x0F]);
        }
    }
    return out;
}

Result<Response> send_with_retry(std::string_view label, std::string_view method, const std::string& url,
                                 std::string_view token, const std::optional<std::string>& json_body,
                                 const HttpClient& client, std::stop_token stop) {
    if (auto left = busy_seconds_left()) return fail(fmt::format(fmt::runtime(k_busy_text), label, *left));

    for (int attempt = 1;; ++attempt) {
        if (stop.stop_requested()) return fail(fmt::format(fmt::runtime(k_stopped_text), label));
        // Built anew for each attempt, so a repeat carries one Content-Type header and the full
        // body again.
        Request request = authorized_request(std::string(method), url, token);
        if (json_body) {
            request.headers.push_back({"Content-Type", std::string(k_json_type)});
            request.body = *json_body;
        }
        const std::int64_t started_ms = clock::monotonic_ms();
        auto answer = client.send(request);
        report_attempt(label, answer, started_ms);
        const bool last = attempt == k_attempts;

        if (answer) {
            // Tested before the retry rule, so a 429 ends the call on whichever attempt it
            // arrives.
            if (answer->status == k_status_too_many) {
                const std::uint64_t s = busy_window_seconds(retry_after_secs(*answer));
                busy_until_ms().store(clock::now_ms() + static_cast<std::int64_t>(s) * 1000);
                return fail(fmt::format(fmt::runtime(k_busy_answer_text), label, s));
            }
            // A 503 on the third attempt is returned as an answer, not as a failure, so callers
            // still have to check ok().
            if (last || !retried_status(answer->status)) return std::move(*answer);
        } else if (last || !retried_failure(answer.error())) {
            return fail(fmt::format(fmt::runtime(k_transport_text), label, answer.error().describe()));
        }
        // The shift doubles the wait: 500 ms after the first attempt, 1000 after the second. The
        // third never gets here, because last has returned by then.
        if (!wait_unless_stopped(k_first_retry_wait_ms << (attempt - 1), stop))
            return fail(fmt::format(fmt::runtime(k_stopped_text), label));
    }
}

std::string response_text(std::string_view label, const Response& response) {
    const auto type = response.header("Content-Type");
    const std::string body =
        decode_body_text(response.body, type ? std::optional<std::string_view>(*type) : std::nullopt);
    return fmt::format(fmt::runtime(k_failure_text), label, status_text(response.status), body);
}

Result<config::SnippetRow> post_row(const HttpClient& client, std::string_view token, const config::SnippetRow& row,
                                    std::stop_token stop) {
    auto answer = send_with_retry(k_label_push, "POST", api_base_url() + std::string(k_path_transcripts), token,
                                  config::serialize_snippet_row(row), client, stop);
    if (!answer) return fail(answer.error());
    if (!answer->ok()) return fail(response_text(k_label_push, *answer));
    auto copy = config::read_snippet_row(answer->body);
    if (!copy) return fail(decode_failure());
    return std::move(*copy);
}

Result<config::SnippetRow> delete_row(const HttpClient& client, std::string_view token,
                                      const config::SnippetRow& row, std::stop_token stop) {
    const std::string url = api_base_url() + std::string(k_path_transcripts) + "/" + encode_path_segment(row.id);
    auto answer = send_with_retry(k_label_delete, "DELETE", url, token, std::nullopt, client, stop);
    if (!answer) return fail(answer.error());
    // Has to come before the ok() test, which would turn a 404 into a failure although the row is
    // already gone from the service.
    if (answer->status == k_status_not_found) return row;
    if (!answer->ok()) return fail(response_text(k_label_delete, *answer));
    auto deleted = config::read_delete_response(answer->body);
    if (!deleted) return fail(decode_failure());
    return deleted_copy(row, *deleted);
}

Result<config::ListResponse> pull_page(const HttpClient& client, std::string_view token, std::int64_t cursor,
                                       std::stop_token stop) {
    // Fetches one page and leaves moving the cursor to the caller. With cursor 42 the query is
    // "?since=42&limit=200".
    const std::string url = fmt::format("{}{}?since={}&limit={}", api_base_url(), k_path_transcripts, cursor,
                                        k_pull_limit);
    auto answer = send_with_retry(k_label_pull, "GET", url, token, std::nullopt, client, stop);
    if (!answer) return fail(answer.error());
    if (!answer->ok()) return fail(response_text(k_label_pull, *answer));
    auto page = config::read_list_response(answer->body);
    if (!page) return fail(decode_failure());
    return std::move(*page);
}

Result<config::SnippetRow> push_row(const HttpClient& client, std::string_view token, const config::SnippetRow& row,
                                    std::stop_token stop) {
    if (row.deleted_at) return delete_row(client, token, row, stop);
    return post_row(client, token, row, stop);
}

}  // namespace vesk_lib::api::sync
