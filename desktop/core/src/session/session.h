#pragma once
// The stored session and the sign-in state: who is signed in, the token that
// requests to the service carry, and the in-memory record that the browser
// sign-in and the account requests share.
//
// Where the session lives. The value every reader works with is api_key in
// its session form: the 6-byte provider tag followed by the session token.
// That value is written whole to disk only where no keyring answers (below):
// the api_key row of config.db holds "" (signed out) or the tag alone, and the token sits in the
// platform's secret store (vesk::platform::secret_store()) under
// k_session_secret_key. groq_api_key holds the account's e-mail. On a
// desktop without a keyring (the secret store keeps nothing) the row holds
// the whole session value instead, in config.db (0600), until a later
// start finds a keyring and moves the token there.
//
// The token is read from the secret store once and then kept in memory:
// the store is asked again at the next start, after a write that failed,
// or when another store is installed, and a read that fails leaves the
// token known before. A store that cannot tell (none on this desktop, a
// locked or silent keyring) never counts as holding no token.
//
// Rule for the rest of the system: whoever needs the session or api_key
// goes through this header.
//   - a request that needs the token calls require_session_token;
//   - code that must not apply a late answer to another account applies it
//     inside with_account_of (or calls same_account or require_session_token
//     again just before applying it);
//   - code that reads api_key from AppConfig (the settings screen, had_account,
//     diagnostics that test "signed in") loads with load_session_config, never
//     config::load_app_config, whose api_key is only the tag;
//   - code that saves a whole AppConfig it loaded with load_session_config
//     saves it with save_session_config, never config::save_app_config, which
//     would write the token into config.db. A record loaded with
//     config::load_app_config (api_key the tag alone) may be saved with either;
//   - code that empties api_key to sign out (the account wipe) saves through
//     save_session_config or calls clear_session; clear_session on a
//     connection is followed by finish_clearing_session once the config.db
//     lock is released, so the token leaves the secret store too.
// The token is never logged and never put into a diagnostics context.
//
// Threading: every function is safe from any thread. Those that take the
// AppState or the application handle take the config.db lock themselves
// and never ask the secret store (another process, which may take seconds
// to answer or prompt for a locked keyring) while they hold it; those that
// take a connection expect the caller to hold it and never ask the secret
// store. The SIGN_IN_STATE lock (sign_in_state()) is never held together
// with it. Lock order: the writers of the session (save_session,
// save_session_if_current, save_session_config, finish_clearing_session,
// apply_session_at_start) hold a lock of their own (SESSION_WRITE, inside
// session.cpp) across their keyring call and their config.db writes, and
// take the config.db lock inside it, never the other way round.
//
//   auto token = auth::require_session_token(state);
//   if (!token) return fail(token.error());            // "auth-required"
//   headers.push_back("Authorization: Bearer " + *token);

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "db/sqlite.h"
#include "app/state.h"
#include "shell/app.h"
#include "util/result.h"

namespace vesk_lib::auth {

// ---- Texts ----

inline constexpr std::string_view k_log_target = "vesk_lib::auth";
// Prefixes every stored session token; compared byte for byte.
inline constexpr std::string_view k_provider_tag = "vsk_s_";
static_assert(k_provider_tag.size() == 6);
// The secret store key under which the token is kept.
inline constexpr std::string_view k_session_secret_key = "session";

inline constexpr std::string_view k_auth_required = "auth-required";
inline constexpr std::string_view k_auth_changed_event = "auth-changed";
inline constexpr std::string_view k_another_account_line =
    "[auth] another account signed in: the last one's data on this computer is forgotten";
inline constexpr std::string_view k_old_activation_cleared_line = "[auth] old activation cleared → signed out";
inline constexpr std::string_view k_clearing_failed_prefix = "[auth] clearing the old activation failed: ";
inline constexpr std::string_view k_owner_not_kept_prefix = "[auth] owner not kept: ";
inline constexpr std::string_view k_session_moved_line = "[auth] session moved from config.db to the secret store";
inline constexpr std::string_view k_session_not_moved_prefix = "[auth] session not moved to the secret store: ";
inline constexpr std::string_view k_secret_unreadable_prefix = "[auth] the session could not be read from the secret store: ";
inline constexpr std::string_view k_no_keyring_line = "[auth] the desktop has no keyring: the session is kept in config.db";
// Errors of the secret store as the session operations answer them.
inline constexpr std::string_view k_secret_error = "session secret: {}";
inline constexpr std::string_view k_no_secret_store = "no secret store installed";
inline constexpr std::string_view k_no_app_state = "store_session: the application state is not managed";

// ---- Session form ----

// api_key is longer than the tag and starts with it.
bool in_session_form(std::string_view api_key);
// The token of a value in session form (bytes after the tag), else nothing.
std::optional<std::string_view> session_token_of(std::string_view api_key);

// The "sub" claim of a JSON Web Token's payload: the segment after the first
// '.', trailing '=' removed, strict base64url, a JSON object whose "sub" is a
// non-empty string. Anything else has no subject. The signature is not checked.
std::optional<std::string> jwt_subject(std::string_view token);

// ---- The api_key accessors ----

// The api_key value as the rest of the system knows it, from the api_key
// row's text: the tag alone becomes tag + token when the secret store holds
// one as far as this process knows (still the tag alone when it holds none,
// or cannot be read and no token was known; a read failure is logged
// without the token). A full session value in config.db (an older version's,
// or one kept on a desktop without a keyring) is answered as it is. Must not
// be called under the config.db lock.
std::string reveal_api_key(std::string_view stored);

// config::load_app_config with api_key revealed: loaded under the config.db
// lock and revealed after releasing it.
config::AppConfig load_session_config(lib::AppState& state);

// config::save_app_config that keeps the token out of config.db. Takes the
// locks itself.
//   - api_key in session form: the token goes to the secret store first (a
//     failure answers "session secret: {cause}" and saves nothing), then the
//     record is saved with api_key = the tag; without a keyring the record is
//     saved with the whole session.
//   - api_key exactly the tag: saved as it is; the secret is left alone (a
//     record read with config::load_app_config looks like this).
//   - anything else ("" after a sign-out): the record is saved as it is, then
//     the stored token is removed ("session secret: {cause}" on failure).
// A save failure answers config::save_app_config's text unchanged.
Status save_session_config(lib::AppState& state, const config::AppConfig& config);

// ---- Sign-in state ----

struct AccountProfile {
    std::optional<std::string> name;
    std::optional<std::string> plan;
    std::optional<std::uint32_t> words_left;
    bool operator==(const AccountProfile&) const = default;
};

enum class SignInPhase { Idle, Polling, Completed };

struct SignInState {
    // Raised by each start and each cancel of a browser sign-in.
    std::uint64_t generation = 0;
    SignInPhase phase = SignInPhase::Idle;
    AccountProfile profile;
};

// SIGN_IN_STATE: the process-wide record behind its own lock. Hold it only
// while fields are read or written, never with the config.db lock.
lib::Guarded<SignInState>& sign_in_state();

// What the front end sees (command "auth_state", event "auth-changed").
struct AuthState {
    bool signed_in = false;
    std::optional<std::string> email;
    std::optional<std::string> name;
    std::optional<std::string> plan;
    std::optional<std::uint32_t> words_left;
    bool operator==(const AuthState&) const = default;
};

// {"signed_in", "email", "name", "plan", "words_left"} in this order, absent values null.
vesk::shell::Json auth_state_json(const AuthState& state);

// Signed in when api_key is in session form: the e-mail if non-empty and the
// profile's three fields. Otherwise the signed-out value, whatever the profile.
AuthState build_auth_state(std::string_view api_key, std::string_view email, const AccountProfile& profile);

// ---- Operations ----

// The stored token (without the tag), or "auth-required". Takes the
// config.db lock for the read only; logs and emits nothing.
Result<std::string> require_session_token(lib::AppState& state);

// What the stored session said about the account of a token captured
// earlier (without the tag), and the marks by which a later hold of the
// config.db lock tells whether the session has changed since.
struct AccountCheck {
    bool same = false;
    std::string stored;        // the api_key row as it was read
    std::uint64_t serial = 0;  // the secret's write count before it was read
};

// Whether the session stored now belongs to the account of `token`: the same
// text, or both have the same subject. Reads config.db under its lock and
// asks the secret store after releasing it. Never fails.
AccountCheck check_account(lib::AppState& state, std::string_view token);
bool same_account(lib::AppState& state, std::string_view token);

// Caller holds the config.db lock: true while the session is still the one
// the check read (neither the api_key row nor the secret was written since).
bool account_check_holds(db::Connection& conn, const AccountCheck& check);

// Runs body(conn, same) under the config.db lock, `same` telling whether
// the session stored at that moment belongs to the account of `token`. The
// secret store is asked with the lock released; when the session changes
// before the lock is taken again it is asked again, and after a few such
// changes the account counts as another one.
template <class F>
decltype(auto) with_account_of(lib::AppState& state, std::string_view token, F&& body) {
    constexpr int k_checks = 3;
    for (int n = 1;; ++n) {
        const AccountCheck check = check_account(state, token);
        std::lock_guard lock(state.config_mutex);
        const bool holds = account_check_holds(state.config.conn, check);
        if (holds || n == k_checks) return body(state.config.conn, holds && check.same);
    }
}

// Runs clear_session only while the stored token is still exactly `sent`:
// the token a refused request carried, or none for a request that went out
// without a session. A refusal that reaches us after the user signed in
// again (perhaps to another account) or a refresh renewed the token is about
// a session that is gone, and must not end the one stored now. Answers
// true once cleared, false (nothing changed) when another session or none is
// stored now, and the save's error when clearing failed. The secret store is
// asked with the config.db lock released; the clearing happens in one hold
// of the lock that first confirms the session did not change since.
Result<bool> clear_session_if_current(lib::AppState& state, std::optional<std::string_view> sent);

// Whether the account of a new token differs from the one whose data this
// computer holds: owner_user_id is set and the token has another subject.
// Takes the config.db lock itself.
bool another_account(lib::AppState& state, std::string_view token);

// The saving half of auth::store_session (auth/session_store.h), run once
// the account check has passed: owner_user_id takes the token's subject
// ("set_value {}: {}" on failure, and api_key is not written), the secret
// store keeps the token (with the config.db lock released) and the session
// is saved with the e-mail when one is given (without a keyring, the whole
// session goes to config.db, with k_no_keyring_line); then the
// session-stored hook runs. Takes the config.db lock itself.
Status save_session(lib::AppState& state, std::string_view token, const std::optional<std::string>& email);

// save_session for a renewed token, only while the stored token is still
// `sent` (the one the renewal was asked with): the check and each write are
// made in one hold of the config.db lock, so a sign-out or another sign-in
// that lands meanwhile is not undone. Answers false, storing nothing, when
// the session changed; otherwise save_session's answer.
Result<bool> save_session_if_current(lib::AppState& state, std::string_view sent, std::string_view token,
                                     const std::optional<std::string>& email);

// Empties api_key and groq_api_key in config.db. Caller holds the config.db
// lock; the token is taken out of the secret store by the
// finish_clearing_session that follows once the lock is released (readers
// see no session from the moment the row is empty). Leaves owner_user_id,
// had_account and SIGN_IN_STATE alone. Answers the save's error unchanged.
Status clear_session(db::Connection& conn);
// Removes the token a clear_session left in the secret store, unless a
// session was stored since ("session secret: {cause}" on failure; the next
// start drops a token left over). Must not be called under the config.db lock.
Status finish_clearing_session();
// Both: the config.db lock taken for the first only.
Status clear_session(lib::AppState& state);

// Body of the command "auth_state".
AuthState auth_state(lib::AppState& state);

// Emits "auth-changed" with auth_state() to every window; failures ignored.
void emit_auth_changed(const vesk::shell::AppHandle& app);

// Body of the command "had_account": the had_account flag, else an
// owner_user_id row (even empty), else a session in api_key. Takes the
// config.db lock for the reads; the secret store is asked after.
bool had_account(lib::AppState& state);

// The start-up rule, run by the setup sequence once config.db is open and
// before the background tasks: asks the secret store afresh; moves a full
// session found in config.db into the secret store (on a desktop without a
// keyring it stays there, with k_no_keyring_line); clears a leftover
// api_key that is not a session, or the tag alone when the store vouches
// that it holds no token (with the Info line), and drops a token the store
// keeps without a session in config.db; for a stored session sets the
// phase to completed and fills a missing owner_user_id from the token's
// subject. A secret store that cannot be read (none this run, locked, not
// answering) leaves everything as it is for the next start. The secret
// store is asked between holds of the config.db lock, and a write re-reads
// the api_key row first, leaving it alone when it changed in between.
void apply_session_at_start(lib::AppState& state);

// Registers the bodies of "auth_state" and "had_account".
void register_auth_commands();

// ---- Seams ----

// Run once after each successful save_session: the meeting uploader wakes
// on it. Answers the hook installed before.
std::function<void()> install_session_stored_hook(std::function<void()> hook);

}  // namespace vesk_lib::auth
