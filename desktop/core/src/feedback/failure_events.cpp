#include "feedback/failure_events.h"

#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "api/provider.h"
#include "reporting/diagnostics.h"
#include "feedback/diagnostics_queue.h"
#include "feedback/scrub.h"
#include "util/clock.h"

namespace vesk_lib::diagnostics {
namespace {

constexpr std::string_view k_request_kind = "request";
constexpr std::string_view k_error_kind = "error";
constexpr std::string_view k_js_error_kind = "js_error";
constexpr std::string_view k_webview_target_prefix = "webview";

const feedback::ScrubRule& id_segments() {
    static const feedback::ScrubRule rule =
        feedback::compile_rule(R"(/(?:[0-9A-Za-z_-]{20,}|[0-9a-fA-F-]{8,})(/|$))", "/:id$1", "id pattern compiles");
    return rule;
}

const feedback::ScrubRule& number_segments() {
    static const feedback::ScrubRule rule = feedback::compile_rule(R"(/\d+(/|$))", "/:n$1", "number pattern compiles");
    return rule;
}

// A content hash in a script bundle's file name, which changes every release.
const feedback::ScrubRule& bundle_hash() {
    static const feedback::ScrubRule rule =
        feedback::compile_rule(R"(-[A-Za-z0-9_]{6,}\.js)", ".js", "bundle pattern compiles");
    return rule;
}

// The clock already reads 0 before 1970.
std::uint64_t unix_now_ms() { return static_cast<std::uint64_t>(clock::now_ms()); }

}  // namespace

std::string request_path(std::string_view url) {
    std::string_view path = url;
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
        const auto rest = url.substr(scheme + 3);
        const auto slash = rest.find('/');
        path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
    path = path.substr(0, path.find_first_of("?#"));
    std::string out(path);
    // A match takes the "/" after its segment, so a neighbour is left for the second pass.
    for (int pass = 0; pass < 2; ++pass)
        out = feedback::replace_matches(number_segments(), feedback::replace_matches(id_segments(), out));
    return out;
}

void record_request_failure_event(const slots::RequestFailure& failure) {
    const auto path = request_path(failure.url);
    const auto status = failure.status ? std::to_string(*failure.status) : std::string("no answer");
    const auto elapsed = failure.duration ? fmt::format(" after {} ms", failure.duration->count()) : std::string();
    record_event(k_request_kind, fmt::format("{} {} → {}", failure.label, path, status), path,
                 fmt::format("{} {}: {}{}", failure.label, path, status, elapsed), true, unix_now_ms());
}

void record_log_error(const log::ErrorRecord& record) {
    // The record in the log's layout, so the title carries the date, time,
    // target and level; digit runs do not part equal errors in the merge.
    // The message keeps its own line breaks (the log file writes them as
    // "\n"), so the title is the record's first line.
    const auto time = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(record.time_ms));
    const auto line = fmt::format("[{:%Y-%m-%d}][{:%H:%M:%S}][{}][ERROR] {}", time, std::chrono::floor<std::chrono::seconds>(time),
                                  record.target, record.message);
    const auto kind = record.target.starts_with(k_webview_target_prefix) ? k_js_error_kind : k_error_kind;
    record_event(kind, line, feedback::replace_matches(bundle_hash(), record.target), line, true, unix_now_ms());
}

void install_failure_recorders() {
    slots::slots().record_request_failure = record_request_failure_event;
    api::set_request_failure_recorder([](std::string_view method, std::string_view url, std::optional<long> status,
                                         std::chrono::steady_clock::time_point start) {
        std::optional<std::uint16_t> code;
        if (status) code = static_cast<std::uint16_t>(*status);
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        record_request_failure(method, url, code, elapsed);
    });
    log::set_error_hook(record_log_error);
}

}  // namespace vesk_lib::diagnostics
