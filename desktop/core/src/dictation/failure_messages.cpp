#include "dictation/failure_messages.h"

#include <array>
#include <mutex>
#include <span>

#include "config/store.h"
#include "app/state.h"
#include "shell/app.h"
#include "util/text.h"
#include "windows/desktop_functions.h"

namespace vesk_lib::hotkey {
namespace {

// Transport errors name the address they went to as " for url (<address>)",
// optionally followed by ": <cause>".
constexpr std::string_view k_address_open = " for url (";
constexpr std::string_view k_address_close_before_cause = "):";

enum class Where { Anywhere, OutsideAddress };

struct Rule {
    std::span<const std::string_view> any_of;
    // Matches also when every one of these occurs (rule of the microphone permission).
    std::span<const std::string_view> all_of;
    Where where;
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
    {k_too_short, {}, Where::Anywhere, k_msg_too_short},
    {k_rate_limit, {}, Where::Anywhere, k_msg_rate_limited},
    {k_daily_limit, {}, Where::Anywhere, k_msg_daily_limit},
    {k_unauthorized, {}, Where::OutsideAddress, k_msg_auth_required},
    {k_busy, {}, Where::OutsideAddress, k_msg_service_busy},
    {k_offline, {}, Where::Anywhere, k_msg_offline},
    {k_timeout, {}, Where::Anywhere, k_msg_timed_out},
    {k_unreachable, {}, Where::Anywhere, k_msg_unreachable},
    {k_no_device, {}, Where::Anywhere, k_msg_no_microphone},
    {k_denied_any, k_denied_all, Where::Anywhere, k_msg_microphone_denied},
    {k_no_audio, {}, Where::Anywhere, k_msg_no_audio},
    {k_no_speech, {}, Where::Anywhere, k_msg_no_speech},
};

constexpr std::array<std::string_view, 4> k_saved_take_messages = {
    k_msg_service_busy, k_msg_offline, k_msg_timed_out, k_msg_unreachable,
};

// The text without its " for url (…)" parts. An address ends at the first
// ")" that ends the text or is followed by ":" (the cause); without one it
// runs to the end.
std::string without_addresses(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t open = s.find(k_address_open, pos);
        if (open == std::string_view::npos) break;
        out.append(s.substr(pos, open - pos));
        const std::size_t inside = open + k_address_open.size();
        std::size_t close = s.find(k_address_close_before_cause, inside);
        if (close == std::string_view::npos && s.size() > inside && s.back() == ')') close = s.size() - 1;
        pos = close == std::string_view::npos ? s.size() : close + 1;
    }
    if (pos < s.size()) out.append(s.substr(pos));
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

// AppState does not carry the dictionary store yet, so there is no
// dictionary notice to give. With the store, this locks it and answers
// take_dictionary_notice of its notice state.
std::optional<std::string> dictionary_store_notice(lib::AppState&) { return std::nullopt; }

}  // namespace

std::string transcription_error_message(std::string error) {
    const std::string lower = text::to_lower_unicode(error);
    std::optional<std::string> outside;  // made on first use
    for (const auto& rule : k_rules) {
        std::string_view haystack = lower;
        if (rule.where == Where::OutsideAddress) {
            if (!outside) outside = without_addresses(lower);
            haystack = *outside;
        }
        if (matches(rule, haystack)) return std::string(rule.result);
    }
    return error;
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
