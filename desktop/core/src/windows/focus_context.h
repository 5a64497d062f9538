#pragma once
// Tone and focus context of a dictation: which window had the focus when a
// recording was announced (to bring it back before pasting), what kind of
// application it is (the tone sent with the take), the check of a pending
// correction, and the active-window watcher that remembers the last window
// of another program.
//
// Threading: every function is safe from any thread. The snapshot runs on a
// short-lived thread per announced recording; the watcher runs on the
// thread "active-window" until the exit stops it. Each AppState member
// is locked only to copy or replace its value; no two locks are nested.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/state.h"
#include "shell/app.h"

namespace vesk_lib::hotkey {

inline constexpr std::string_view k_focus_log_target = "vesk_lib::hotkey::focus";

inline constexpr std::string_view k_unknown_app = "<unknown>";

inline constexpr std::string_view k_tone_messaging = "casual and concise — the user is typing in a messaging app";
inline constexpr std::string_view k_tone_email = "professional and properly formatted — the user is composing an email";
inline constexpr std::string_view k_tone_code =
    "plain text with minimal formatting — the user is in a code editor or terminal";
inline constexpr std::string_view k_tone_documents =
    "clear and well-structured — the user is writing in a document or notes app";
inline constexpr std::string_view k_tone_browser_mail =
    "professional and properly formatted — the user is composing an email in the browser";
inline constexpr std::string_view k_tone_browser_chat = "casual and concise — the user is in a web messaging app";
inline constexpr std::string_view k_tone_browser_dev = "technical and precise — the user is on a developer platform";
inline constexpr std::string_view k_tone_browser = "neutral tone — the user is in a web browser";
inline constexpr std::string_view k_tone_neutral = "neutral tone";

// A snapshot of a paste older than this teaches nothing any more.
inline constexpr std::chrono::seconds k_correction_max_age{300};
inline constexpr std::string_view k_correction_too_old = "[correction] snapshot too old ({}s), skipping";
inline constexpr std::string_view k_correction_moved = "[correction] the paste went to {}, the focus is now in {} — skipping";
inline constexpr std::string_view k_correction_unreadable = "[correction] can't read focused field — skipping";
// How a missing window key reads in the line above.
inline constexpr std::string_view k_no_window_key = "none";

// Where the desktop announces no changes of the window in front, the
// watcher looks four times a second.
inline constexpr std::chrono::milliseconds k_focus_poll_interval{250};

// The executable name of the window in front, for log lines; "<unknown>"
// without one or when its name cannot be read.
std::string frontmost_app_name();

// The ScreenContext of the window in front; four empty strings without one.
lib::ScreenContext app_key_for_process();

// One of the nine tone instructions for the application.
std::string_view tone_for_app(const lib::ScreenContext& context);

// Records the window in front and its context in AppState, checking the
// pending correction in between. The body of the thread started for every
// announced recording.
void focus_snapshot_thread(const vesk::shell::AppHandle& app);

// Empties the focus window and the screen context of the last take. Called
// when a take starts: a take stopped before its own snapshot has run then
// goes without either, instead of with those of the take before it.
void clear_take_context(lib::AppState& state);

// Takes the pending correction snapshot, if any, and logs why no correction
// is learned from it.
void correction_snapshot(lib::AppState& state);

// Called with the own key and the key of a window of another program that
// came to the front.
using WindowCallback = std::function<void(const std::string& own_key, const std::string& window_key)>;

// The watcher's rule, one poll at a time: the callback hears of another
// program's window when it differs from the window seen on the last poll
// that found one, whoever owned that.
class FocusWatch {
public:
    FocusWatch(std::string own_key, WindowCallback callback);
    void poll();

private:
    std::string m_own_key;
    WindowCallback m_callback;
    std::optional<std::int64_t> m_last_seen;
};

// Looks with FocusWatch at the start and at every change the window
// system announces (every 250 ms where it announces none) until a stop is
// requested.
void focus_watch_thread(const std::string& own_key, WindowCallback callback, std::stop_token stop);

// Keeps the key as the last external window unless it is empty or the own key.
void remember_external_window(const std::string& own_key, const std::string& window_key);

}  // namespace vesk_lib::hotkey
