#include "failures/failure_messages.h"

#include <array>
#include <mutex>
#include <span>
#include <vector>

#include "api/http.h"
#include "config/store.h"
#include "app/state.h"
#include "shell/app.h"
#include "util/text.h"
#include "windows/desktop_functions.h"

namespace vesk_lib::hotkey {
namespace {

// Transport errors name the address they went to as " for url (<address>)",
// optionally followed by ": <cause>", and the cause may name its host and
// port again ("Failed to connect to 127.0.0.1 port 4011").
constexpr std::string_view k_address_open = " for url (";
constexpr std::string_view k_address_close_before_cause = "):";

// The sign-in and busy rules read an HTTP status; the others read words.
enum class Kind { Words, SignInStatus, BusyStatus };

struct Rule {
    std::span<const std::string_view> any_of;
    // Matches also when every one of these occurs (rule of the microphone permission).
    std::span<const std::string_view> all_of;
    Kind kind;
    std::string_view result;
};

constexpr std::string_view k_too_short[] = {"audio_too_short"};
constexpr std::string_view k_rate_limit[] = {"rate_limit", "rate limit"};
constexpr std::string_view k_daily_limit[] = {"daily usage limit"};
constexpr std::string_view k_unauthorized[] = {"unauthorized", "401"};
constexpr std::string_view k_busy[] = {"transcription failed", "502"};
constexpr std::string_view k_offline[] = {"dns error", "no such host", "could not resolve", "connection refused",
                                          "network is unreachable"};
constexpr std::string_view k_timeout[] = {"operation timed out", "timeout"};
constexpr std::string_view k_unreachable[] = {"error sending request"};
constexpr std::string_view k_no_device[] = {"no input device"};
constexpr std::string_view k_denied_any[] = {"default input config"};
constexpr std::string_view k_denied_all[] = {"permission", "microphone"};
constexpr std::string_view k_no_audio[] = {"no audio captured"};
constexpr std::string_view k_no_speech[] = {"no speech detected"};

// In this order: the first matching rule gives the message, so a time-out
// inside a send error reads as a time-out, and a DNS failure beats both.
constexpr Rule k_rules[] = {
    {k_too_short, {}, Kind::Words, k_msg_too_short},
    {k_rate_limit, {}, Kind::Words, k_msg_rate_limited},
    {k_daily_limit, {}, Kind::Words, k_msg_daily_limit},
    {k_unauthorized, {}, Kind::SignInStatus, k_msg_auth_required},
    {k_busy, {}, Kind::BusyStatus, k_msg_service_busy},
    {k_offline, {}, Kind::Words, k_msg_offline},
    {k_timeout, {}, Kind::Words, k_msg_timed_out},
    {k_unreachable, {}, Kind::Words, k_msg_unreachable},
    {k_no_device, {}, Kind::Words, k_msg_no_microphone},
    {k_denied_any, k_denied_all, Kind::Words, k_msg_microphone_denied},
    {k_no_audio, {}, Kind::Words, k_msg_no_audio},
    {k_no_speech, {}, Kind::Words, k_msg_no_speech},
};

constexpr long k_unauthorized_status = 401;
// A 502 comes from a gateway in front of the service and reads as busy even
// with a code that the retry rule gives up on.
constexpr long k_bad_gateway_status = 502;

constexpr std::array<std::string_view, 5> k_saved_take_messages = {
    k_msg_service_busy, k_msg_offline, k_msg_timed_out, k_msg_unreachable, k_msg_session_changed,
};

// How the two status rules are decided: from the text (outside its
// addresses), or from the request's answer alone, whatever the text says.
struct StatusRules {
    bool from_answer = false;
    bool sign_in = false;
    bool busy = false;
};

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

// Blanks every occurrence of `name` that stands on its own: not inside a
// longer name or number (a ":port" needs that only after it).
void blank_out(std::string& text, std::string_view name, bool bounded_before) {
    if (name.empty()) return;
    std::size_t at = 0;
    while ((at = text.find(name, at)) != std::string::npos) {
        const std::size_t after = at + name.size();
        const bool alone_before = !bounded_before || at == 0 || !name_char(text[at - 1]);
        const bool alone_after = after == text.size() || !name_char(text[after]);
        if (alone_before && alone_after) {
            text.replace(at, name.size(), name.size(), ' ');
            at = after;
        } else {
            ++at;
        }
    }
}

// Blanks wherever the text names the address again: its host with its
// port, the host alone, and the port as a transport cause words it.
void blank_out_address(std::string& text, std::string_view address) {
    const auto named = api::host_and_port(address);
    if (!named) return;
    if (!named->port.empty()) blank_out(text, named->host + ":" + named->port, true);
    blank_out(text, named->host, true);
    if (named->port.empty()) return;
    blank_out(text, "port " + named->port, true);
    blank_out(text, ":" + named->port, false);
}

// The lower-cased text without whatever names an address: each
// " for url (…)" stretch, and every other mention of those addresses or of
// `known` (the request's own, lower-cased). An address in parentheses ends
// at the first ")" that ends the text or is followed by ":" (the cause);
// without one it runs to the end.
std::string without_addresses(std::string_view s, std::string_view known) {
    std::string out;
    out.reserve(s.size());
    std::vector<std::string> addresses;
    if (!known.empty()) addresses.emplace_back(known);
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t open = s.find(k_address_open, pos);
        if (open == std::string_view::npos) break;
        out.append(s.substr(pos, open - pos));
        const std::size_t inside = open + k_address_open.size();
        std::size_t close = s.find(k_address_close_before_cause, inside);
        if (close == std::string_view::npos && s.size() > inside && s.back() == ')') close = s.size() - 1;
        const std::size_t end = close == std::string_view::npos ? s.size() : close;
        addresses.emplace_back(s.substr(inside, end - inside));
        pos = close == std::string_view::npos ? s.size() : close + 1;
    }
    if (pos < s.size()) out.append(s.substr(pos));
    for (const auto& address : addresses) {
        blank_out(out, address, false);
        blank_out_address(out, address);
    }
    return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

bool matches(const Rule& rule, std::string_view text) {
    for (auto needle : rule.any_of)
        if (contains(text, needle)) return true;
    if (rule.all_of.empty()) return false;
    for (auto needle : rule.all_of)
        if (!contains(text, needle)) return false;
    return true;
}

// Under the dictionary lock alone; it is released before the caller takes
// the config.db lock.
std::optional<std::string> dictionary_store_notice(lib::AppState& state) {
    return state.with_dictionary(
        [](dictionary::store::DictionaryStore& store) { return take_dictionary_notice(store); });
}

// The rules over the text without its addresses; `address` is the request's
// own, when known.
std::string message_for(std::string error, std::string_view address, const StatusRules& status) {
    const std::string outside = without_addresses(text::to_lower_unicode(error), text::to_lower_unicode(address));
    for (const auto& rule : k_rules) {
        bool matched = false;
        if (rule.kind == Kind::Words || !status.from_answer)
            matched = matches(rule, outside);
        else
            matched = rule.kind == Kind::SignInStatus ? status.sign_in : status.busy;
        if (matched) return std::string(rule.result);
    }
    return error;
}

}  // namespace

std::string transcription_error_message(std::string error) { return message_for(std::move(error), {}, {}); }

std::string request_error_message(const api::HttpError& error) {
    // Without a whole answer there is no status to go by.
    return message_for(error.describe(), error.url, {.from_answer = true});
}

std::string transcription_failure_message(std::string error, const api::TranscribeFailure& failure) {
    const bool answered = failure.status.has_value();
    const StatusRules status{
        .from_answer = true,
        .sign_in = answered && *failure.status == k_unauthorized_status &&
                   failure.source == api::TranscribeFailure::Source::Service,
        .busy = answered && (failure.may_pass || *failure.status == k_bad_gateway_status),
    };
    return message_for(std::move(error), failure.url, status);
}

FailedTake failed_take(const api::TranscribeFailure& failure, std::string_view message) {
    if (message == k_msg_auth_required) return FailedTake::SignInFirst;
    if (is_saved_take_message(message)) return FailedTake::KeepForLater;
    if (!failure.status) return FailedTake::GiveUp;
    // A refusal that says the recording is saved, a status the request's own
    // rule would try again, and the user's own server refusing the token
    // (its settings may be put right) all keep the take.
    const bool own_server_refused = failure.source == api::TranscribeFailure::Source::GpuEndpoint &&
                                    *failure.status == k_unauthorized_status;
    if (failure.quota || failure.may_pass || own_server_refused) return FailedTake::KeepForLater;
    return FailedTake::GiveUp;
}

std::string unsaved_take_message(std::string message) {
    for (std::string_view promise : {std::string_view(" The recording is saved"), std::string_view(" This recording is saved")}) {
        const std::size_t at = message.find(promise);
        if (at == std::string::npos) continue;
        message.resize(at + 1);
        message.append(k_msg_take_not_saved);
        return message;
    }
    return message;
}

bool is_saved_take_message(std::string_view text) {
    for (auto message : k_saved_take_messages)
        if (text == message) return true;
    return false;
}

std::optional<std::string> take_dictionary_notice(DictionaryNoticeState& state) {
    if (state.unavailable.load()) {
        if (!state.unavailable_notice_given.exchange(true)) return std::string(k_notice_dictionary_unavailable);
        return std::nullopt;
    }
    int expected = static_cast<int>(DictionaryReadFailure::FailedUnreported);
    if (state.read_failure.compare_exchange_strong(expected, static_cast<int>(DictionaryReadFailure::Reported)))
        return std::string(k_notice_dictionary_unreadable);
    if (state.skipped_rows.exchange(0) > 0) return std::string(k_notice_dictionary_rows_skipped);
    return std::nullopt;
}

std::optional<std::string> take_settings_notice(config::ConfigStore& store) {
    if (store.in_memory.load() && !store.notice_shown.exchange(true)) return std::string(k_notice_settings_in_memory);
    return std::nullopt;
}

std::optional<std::string> take_store_notice(lib::AppState& state) {
    if (auto notice = dictionary_store_notice(state)) return notice;
    std::lock_guard lock(state.config_mutex);
    return take_settings_notice(state.config);
}

std::vector<std::string> foreground_window_labels(const vesk::shell::AppHandle& app) {
    std::vector<std::string> labels;
    const auto front = win::foreground_window_info();
    if (!front) return labels;
    // A window another process has put up is none of ours: the main thread,
    // which may be busy drawing, is not asked.
    if (front->process_id != 0 && !win::is_own_window(*front)) return labels;
    for (const auto& label : app.window_labels()) {
        const auto window = app.window(label);
        if (!window) continue;
        const std::uint64_t handle = window->native_id();
        if (handle == 0) continue;  // not realised on the desktop (yet)
        if (static_cast<std::int64_t>(handle) == front->window) labels.push_back(label);
    }
    return labels;
}

}  // namespace vesk_lib::hotkey
