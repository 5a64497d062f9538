/*
 * Reads the window in front and turns it into what a take needs: a window key, the program's names
 * and title, and a tone instruction. focus_snapshot_thread stores the key and the context in
 * AppState, with correction_snapshot run between the two stores; clear_take_context empties the
 * same two members and so has to run before the snapshot of the new take. Apart from that,
 * focus_watch_thread drives a FocusWatch, which hands windows of other programs to a callback.
 * remember_external_window has that callback's signature and keeps the key for
 * win::last_external_app.
 */
#include "windows/focus_context.h"

#include <utility>

#include <fmt/format.h>

#include "logging.h"
#include "platform/window_system.h"
#include "util/clock.h"
#include "util/text.h"
#include "windows/desktop_functions.h"

namespace vesk_lib::hotkey {
namespace {

// A case-sensitive substring search, so the text must already be lower case, and "mail" is also
// found in "gmail".
bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
    for (auto needle : needles)
        if (haystack.find(needle) != std::string_view::npos) return true;
    return false;
}

// Executables whose application key is not their own name.
std::string app_key_of(const std::string& exe) {
    // tone_for_app searches for "outlook" and "vscode"; the bare names "olk" and "code" contain
    // none of its needles and would end at the neutral tone.
    if (exe == "olk") return "outlook";
    if (exe == "code") return "vscode";
    return exe;
}

}  // namespace

std::string frontmost_app_name() {
    auto info = win::foreground_window_info();
    if (!info || info->exe_name.empty()) return std::string(k_unknown_app);
    return info->exe_name;
}

lib::ScreenContext app_key_for_process() {
    auto info = win::foreground_window_info();
    if (!info) return {};
    return lib::ScreenContext{
        .app = app_key_of(info->exe_name),
        .process = info->exe_name,
        .window_title = info->title,
        .field_text = {},
    };
}

std::string_view tone_for_app(const lib::ScreenContext& context) {
    const std::string_view app = context.app;
    if (contains_any(app, {"slack", "discord", "telegram", "whatsapp", "messages"})) return k_tone_messaging;
    if (contains_any(app, {"mail", "outlook", "thunderbird", "superhuman", "spark"})) return k_tone_email;
    if (contains_any(app, {"vscode", "visual-studio", "xcode", "jetbrains", "intellij", "iterm", "warp", "alacritty",
                           "kitty"}))
        return k_tone_code;
    // "docs." is the host-name fragment of web office suites' document
    // services, as a web app installed from one is named.
    if (contains_any(app, {"notion", "obsidian", "pages", "word", "docs.", "bear", "notes"})) return k_tone_documents;
    if (contains_any(app, {"chrome", "safari", "firefox", "arc", "brave", "edge"})) {
        const auto title = text::to_lower_unicode(context.window_title);
        // The first match wins: a browser title such as "mail-client · GitHub" gets the mail tone,
        // because mail is tried before the developer sites.
        if (contains_any(title, {"gmail", "outlook", "mail"})) return k_tone_browser_mail;
        if (contains_any(title, {"slack", "discord", "whatsapp"})) return k_tone_browser_chat;
        if (contains_any(title, {"github", "gitlab", "stackoverflow"})) return k_tone_browser_dev;
        return k_tone_browser;
    }
    return k_tone_neutral;
}

void focus_snapshot_thread(const vesk::shell::AppHandle& app) {
    auto& state = app.state<lib::AppState>();
    state.focus_window_key.set(win::frontmost_window_key());
    correction_snapshot(state);
    state.last_screen_context.set(app_key_for_process());
}

void clear_take_context(lib::AppState& state) {
    state.focus_window_key.set(std::nullopt);
    state.last_screen_context.set(std::nullopt);
}

void correction_snapshot(lib::AppState& state) {
    // The exchange empties the member under its lock, so a snapshot is judged once and is gone
    // even when a check below rejects it.
    auto snapshot = state.pending_correction->with(
        [](std::optional<lib::CorrectionSnapshot>& pending) { return std::exchange(pending, std::nullopt); });
    if (!snapshot) return;

    const std::int64_t elapsed_ms = clock::monotonic_ms() - snapshot->taken_at_ms;
    // Exactly 300,000 ms still passes; 301,900 ms is too old and is logged as 301 s.
    if (elapsed_ms > std::chrono::milliseconds(k_correction_max_age).count()) {
        log::info(k_focus_log_target, fmt::runtime(k_correction_too_old), elapsed_ms / 1000);
        return;
    }
    const auto current = win::frontmost_window_key();
    if (snapshot->window_key.empty() || !current || *current != snapshot->window_key) {
        log::info(k_focus_log_target, fmt::runtime(k_correction_moved),
                  snapshot->window_key.empty() ? k_no_window_key : std::string_view(snapshot->window_key),
                  current ? std::string_view(*current) : k_no_window_key);
        return;
    }
    log::info(k_focus_log_target, "{}", k_correction_unreadable);
}

FocusWatch::FocusWatch(std::string own_key, WindowCallback callback)
    : m_own_key(std::move(own_key)), m_callback(std::move(callback)) {}

void FocusWatch::poll() {
    auto info = win::foreground_window_info();
    if (!info) return;
    // With 7 foreign and 9 our own, the polls 7, 7, 9, 7 call back on the first and the last: our
    // window also moves m_last_seen, whereas a poll without a window leaves it alone.
    if (info->window != m_last_seen && !win::is_own_window(*info)) m_callback(m_own_key, win::window_key(info->window));
    m_last_seen = info->window;
}

void focus_watch_thread(const std::string& own_key, WindowCallback callback, std::stop_token stop) {
    FocusWatch watch(own_key, std::move(callback));
    // Made before the first look, so no change after it is missed.
    const auto windows = vesk::platform::window_system();
    const auto changes = windows ? windows->watch_foreground() : nullptr;
    const auto next = [&] {
        return changes ? changes->wait_for_change(stop) : clock::sleep_unless_stopped(k_focus_poll_interval, stop);
    };
    // The body runs before the first wait, so there is one look even if the stop was already
    // requested; a false answer from next ends the loop.
    do {
        watch.poll();
    } while (next());
}

void remember_external_window(const std::string& own_key, const std::string& window_key) {
    if (window_key.empty() || window_key == own_key) return;
    win::set_last_external_app(window_key);
}

}  // namespace vesk_lib::hotkey
