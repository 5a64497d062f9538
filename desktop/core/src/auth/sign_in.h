#pragma once
// Browser sign-in with a polled ticket. The core takes no credentials: it
// makes a fresh poll secret, asks the service for a ticket with only the
// secret's SHA-256, opens the service's sign-in page in the system browser
// and then asks the service every 2 s, with the secret itself, whether the
// user has finished there. The session token that comes back is kept with
// store_session (the secret store, never config.db).
//
//   auto answer = auth::start_sign_in(app, "google");   // {"code", "url"} or a message
//   auth::cancel_sign_in(app);                           // the pending one never completes
//
// Every start and every cancel raises the generation of SIGN_IN_STATE; a
// poll task whose generation moved ends without a word, so the newest start
// always wins and a cancelled sign-in can never complete later.
//
// Secrets: the poll secret lives only in the start and its poll task and is
// sent only in the body of POST /auth/poll; neither it, its hash, the ticket
// id nor the session token is ever logged.
//
// Threading: start_sign_in blocks for its request (a runtime worker runs
// it, as every asynchronous command); the poll task runs on a thread of the
// runtime's own and sleeps through the clock seam. cancel_sign_in is quick
// and safe from any thread. The SIGN_IN_STATE lock is held only for a few
// instructions, never across a request, a sleep or an emission.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "api/http.h"
#include "shell/app.h"
#include "util/json.h"
#include "util/result.h"

namespace vesk_lib::auth {

// Sign-in lines go to the application's own target.
inline constexpr std::string_view k_sign_in_log_target = "vesk_lib";

inline constexpr std::string_view k_https_scheme = "https://";
inline constexpr std::string_view k_http_scheme = "http://";

inline constexpr std::string_view k_path_auth_start = "/auth/start";
inline constexpr std::string_view k_path_auth_poll = "/auth/poll";
inline constexpr std::string_view k_auth_error_event = "auth-error";
inline constexpr std::string_view k_update_required_code = "update_required";

// The pause before each poll request.
inline constexpr std::chrono::milliseconds k_poll_interval{2'000};
// How long a ticket is polled before the sign-in counts as expired.
inline constexpr std::chrono::milliseconds k_sign_in_deadline{660'000};
// Transient poll failures in a row before the user hears about them.
inline constexpr std::uint32_t k_offline_reports_from = 3;
// Random bytes of a poll secret; its text has twice as many hex digits.
inline constexpr std::size_t k_poll_secret_bytes = 32;

inline constexpr std::string_view k_provider_google = "google";
inline constexpr std::string_view k_provider_apple = "apple";
inline constexpr std::string_view k_provider_email = "email";

// Messages of the failure kinds.
inline constexpr std::string_view k_msg_poll_offline = "Can't reach Plinox. Checking again\u2026";
inline constexpr std::string_view k_msg_start_offline = "You're offline. Vesk needs the internet to sign in.";
inline constexpr std::string_view k_msg_expired = "That sign-in link expired. Start again.";
inline constexpr std::string_view k_msg_denied = "That sign-in could not be completed. Start again.";
inline constexpr std::string_view k_msg_server = "Something went wrong on our side. Start again.";
inline constexpr std::string_view k_msg_update_required =
    "This version of Vesk can no longer sign in. Please update Vesk.";
inline constexpr std::string_view k_no_random_source = "no secure random source: ";

// Log lines.
inline constexpr std::string_view k_sign_in_started_log = "[auth] sign-in started ({}), opening the browser";
inline constexpr std::string_view k_browser_failed_prefix = "[auth] could not open the browser: ";
inline constexpr std::string_view k_start_failed_prefix = "[auth] sign-in start failed: ";
inline constexpr std::string_view k_sign_in_ended_prefix = "[auth] sign-in ended: ";
inline constexpr std::string_view k_signed_in_log = "[auth] signed in";
inline constexpr std::string_view k_store_failed_prefix = "[auth] storing the session failed: ";
inline constexpr std::string_view k_sign_in_cancelled_log = "[auth] sign-in cancelled";
// The start answer named a page that is not an https address (http for a
// service on http); the address itself is not logged (it may carry the ticket).
inline constexpr std::string_view k_page_refused_log =
    "[auth] sign-in page refused: the service named an address that is not https";
// The cause of a failed opening, without the address.
inline constexpr std::string_view k_opener_failed_cause = "the system opener could not open the sign-in page";

inline constexpr std::string_view k_funnel_signin_completed = "signin_completed";

// ---- Texts and digests ----

// "google" and "apple" exactly as given; anything else (other letter case,
// empty) is "email".
std::string_view provider_text(std::string_view provider);

// Appends each byte as two lowercase hex digits, high nibble first.
void append_hex_bytes(std::span<const std::uint8_t> bytes, std::string& out);

// The SHA-256 digest of the bytes as 64 lowercase hex digits.
std::string sha256_hex(std::string_view bytes);

// 32 bytes of the system's secure random source as 64 lowercase hex digits,
// or "no secure random source: " + the cause.
Result<std::string> poll_secret_text();

// Fills the bytes from the secure random source (getrandom). Tests replace
// it to make the source fail; answers the one installed before.
using RandomSource = std::function<Status(std::span<std::uint8_t>)>;
RandomSource install_random_source(RandomSource source);

// ---- Failure kinds ----

enum class AuthErrorKind { Offline, Expired, Denied, Server, UpdateRequired };

// The "kind" of "auth-error": "offline", "expired", "denied", "server", "update_required".
Json auth_status_code(AuthErrorKind kind);
// "Offline", "Expired", "Denied", "Server", "UpdateRequired".
std::string_view kind_log_name(AuthErrorKind kind);
// The message of the kind as the poll task gives it (the start words offline
// as k_msg_start_offline).
std::string_view kind_message(AuthErrorKind kind);

// ---- The start ----

struct SignInTicket {
    std::string ticket_id;
    std::string code;
    std::string url;
    bool operator==(const SignInTicket&) const = default;
};

// Whether an address from the service may be opened in the browser: it
// begins with "https://" (exact, lower case), or with "http://" when the
// service's own base address does (a local service during development),
// has something after the scheme, and holds no blank or control character
// that an opener could read as the end of the address.
bool is_web_address(std::string_view url, std::string_view service_base);

// What the answer to POST /auth/start decides, in this order: no answer is
// offline; a body that is not JSON is server (whatever the status); "code"
// "update_required" is update required; 429 or 500 and above is offline; 200
// with "ticket_id", "code" and "url" present (non-empty strings) and "url"
// a web address for the service's base address is the ticket; anything else is server. `address_refused`
// marks a ticket refused for its address alone.
struct StartDecision {
    std::optional<SignInTicket> ticket;
    AuthErrorKind kind = AuthErrorKind::Server;
    bool address_refused = false;
};
StartDecision decide_start(const api::HttpResult<api::Response>& answer, std::string_view service_base);

// ---- The poll ----

struct PollPending {
    bool operator==(const PollPending&) const = default;
};
struct PollComplete {
    std::string token;
    std::string email;  // empty when the answer has none
    bool operator==(const PollComplete&) const = default;
};
struct PollFailed {
    AuthErrorKind kind;
    bool operator==(const PollFailed&) const = default;
};
using PollAnswer = std::variant<PollPending, PollComplete, PollFailed>;

// One /auth/poll answer: its status and its body as JSON (null when the
// body was not JSON). "code" "update_required" wins over every status; with
// 200 the "status" text decides (pending, complete with a non-empty token,
// else server); 403 denied, 404 expired, 429 and 500-599 offline, anything
// else server.
PollAnswer parse_auth_poll_answer(std::uint16_t status, const Json& answer);

// What a poll task owns. Nothing of it is shared.
struct PollTask {
    vesk::shell::AppHandle app;
    api::HttpClient client;
    std::string base_url;
    std::string ticket_id;
    std::string secret;
    std::uint64_t generation = 0;
};

// The poll loop: until completion, a terminal failure, the deadline or a
// moved generation. Returns early, quietly, when `stop` is requested (the
// runtime shuts down).
void poll_sign_in(PollTask task, std::stop_token stop);

// ---- The commands ----

// Body of "start_sign_in": {"code", "url"} in this order, or the message of
// the failure (after "auth-error" went out), or the random source's error.
Result<Json> start_sign_in(const vesk::shell::AppHandle& app, std::string_view provider);

// Body of "cancel_sign_in": raises the generation, polling becomes idle,
// "auth-changed" goes out.
void cancel_sign_in(const vesk::shell::AppHandle& app);

// Registers "start_sign_in" and "cancel_sign_in".
void register_sign_in_commands();

}  // namespace vesk_lib::auth
