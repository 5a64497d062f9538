#pragma once
// What the user is told when a dictation fails, and the notices after one
// that succeeded:
//  - transcription_error_message turns a technical error text (service
//    codes, HTTP statuses, transport and capture errors) into the sentence
//    the user sees, or into "auth-required" for a missing or refused sign-in;
//  - request_error_message and transcription_failure_message do the same
//    for a request whose ending is known, deciding the status rules from
//    the answer alone;
//  - is_saved_take_message tells whether a sentence promises that the
//    recording is saved and sent again, and failed_take what becomes of a
//    saved take whose transcription failed (the retry queue keys on it);
//    unsaved_take_message takes the promise back out of such a sentence
//    when the take could not be kept after all (a full disk);
//  - take_store_notice gives, once, the notice about a dictionary or a
//    settings database that could not be opened or read;
//  - foreground_window_labels lists this application's windows in front.
//
// Threading: the message functions, is_saved_take_message and failed_take are pure.
// take_store_notice is safe from any thread; it takes the dictionary store
// lock and then, after releasing it, the config.db lock, never both at once,
// and of concurrent callers only one receives a given notice.
// foreground_window_labels queries the shell's windows, which waits for the
// main thread when called from another one: never call it while the main
// thread waits for the caller.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "api/provider.h"
#include "api/service.h"
#include "dictionary/store.h"

namespace vesk::shell {
class AppHandle;
}
namespace vesk_lib::config {
struct ConfigStore;
}
namespace vesk_lib::lib {
struct AppState;
}

namespace vesk_lib::hotkey {

inline constexpr std::string_view k_msg_too_short =
    "That recording was too short — hold the key for at least half a second.";
inline constexpr std::string_view k_msg_rate_limited = "Too many requests. Wait a few seconds and try again.";
inline constexpr std::string_view k_msg_daily_limit =
    "You've reached today's usage limit (200 dictations). It resets at midnight (UTC).";
inline constexpr std::string_view k_msg_auth_required = api::k_auth_required;
inline constexpr std::string_view k_msg_service_busy =
    "The transcription service is temporarily busy. Try again in a few seconds.";
inline constexpr std::string_view k_msg_offline =
    "No internet connection. The recording is saved and is sent again when you are back online; the text then "
    "appears in History.";
inline constexpr std::string_view k_msg_timed_out =
    "Connection timed out. The recording is saved and is sent again shortly; the text then appears in History.";
inline constexpr std::string_view k_msg_unreachable =
    "Vesk could not reach its server. The recording is saved and is sent again when the connection is back; the "
    "text then appears in History.";
inline constexpr std::string_view k_msg_session_changed =
    "Your sign-in changed while this recording was sent. The recording is saved and is sent again; the text then "
    "appears in History.";
inline constexpr std::string_view k_msg_no_microphone =
    "No microphone detected. Plug one in or pick a default in System Settings → Sound → Input.";
inline constexpr std::string_view k_msg_microphone_denied =
    "Microphone access denied. Open System Settings → Privacy & Security → Microphone and enable Vesk.";
inline constexpr std::string_view k_msg_no_audio =
    "No audio was captured. Try again — make sure you hold the key while speaking.";
inline constexpr std::string_view k_msg_no_speech = "No speech detected in the recording.";

// Replaces the promise of a saved-take sentence when the take could not be
// kept for sending again.
inline constexpr std::string_view k_msg_take_not_saved =
    "The recording could not be saved on this computer and is not sent again.";

inline constexpr std::string_view k_notice_dictionary_unavailable =
    "Your dictionary could not be opened. Your rules are not applied and changes cannot be saved until Vesk is "
    "restarted and can open it.";
inline constexpr std::string_view k_notice_dictionary_unreadable =
    "Your dictionary could not be read, so this dictation was sent without your rules.";
inline constexpr std::string_view k_notice_dictionary_rows_skipped =
    "Part of your dictionary could not be read and is skipped. Your other rules still work.";
inline constexpr std::string_view k_notice_settings_in_memory =
    "Your settings could not be opened. Vesk is running on defaults, and changes, your sign-in and history are not "
    "kept after a restart.";

// The user text for an error text: a fixed sentence, "auth-required", or the
// input unchanged when no rule matches. Rules are tried in a fixed order and
// the first match wins. They never read what names an address: the
// " for url (…)" of a transport error, nor that address's host, host and
// port, or "port N" wherever else the text names them, so the digits of an
// address never decide the message.
std::string transcription_error_message(std::string error);

// The user text for a request that got no answer (the refresher's, the
// account request's). Without an answer there is no status: the sign-in and
// busy rules never match, so a refused connection to a port holding 401 is
// no sign-out. The other rules read the description without the request's
// address.
std::string request_error_message(const api::HttpError& error);

// The user text for a failed transcription. The sign-in and busy rules go
// by its answer alone, never by words or digits of the text: "auth-required"
// only for a 401 of the service itself (a GPU endpoint's 401 is that
// server's error), the busy sentence for a status that the request's own
// retry rule tries again and for 502. The other rules read the text as
// transcription_error_message does, without the request's address.
std::string transcription_failure_message(std::string error, const api::TranscribeFailure& failure);

// True exactly for the five sentences that promise the take is saved and
// sent again (byte for byte).
bool is_saved_take_message(std::string_view text);

// The sentence without its promise that the recording is saved ("The
// recording is saved…", "This recording is saved."), which gives way to
// k_msg_take_not_saved; a sentence without the promise unchanged.
std::string unsaved_take_message(std::string message);

// What becomes of a saved take whose transcription failed with `message`
// (transcription_failure_message of that failure).
enum class FailedTake {
    // The service refused the session: nothing is sent until a sign-in.
    SignInFirst,
    // The failure may pass: the take stays queued and is sent again later.
    // Besides the saved-take messages: a status the request's retry rule
    // tries again (a 429's rate-limit message included), the monthly quota,
    // whose sentence says the recording is saved, and a GPU endpoint's 401.
    KeepForLater,
    // Sending it again would get the same answer.
    GiveUp,
};
FailedTake failed_take(const api::TranscribeFailure& failure, std::string_view message);

// What the dictionary store keeps for its notices (dictionary/store.h).
using dictionary::store::DictionaryNoticeState;
using dictionary::store::DictionaryReadFailure;

// The dictionary's pending notice, if any; marks it given. The caller holds
// the dictionary store's lock.
std::optional<std::string> take_dictionary_notice(DictionaryNoticeState& state);

// The settings notice when config.db runs on its in-memory fallback and the
// notice was not given yet; marks it given. The caller holds the config.db lock.
std::optional<std::string> take_settings_notice(config::ConfigStore& store);

// The one pending store notice for the end of a dictation, if any: the
// dictionary's first, else the settings'.
std::optional<std::string> take_store_notice(lib::AppState& state);

// The labels of this application's windows whose native window is the
// current foreground window; empty without a foreground window.
std::vector<std::string> foreground_window_labels(const vesk::shell::AppHandle& app);

}  // namespace vesk_lib::hotkey
