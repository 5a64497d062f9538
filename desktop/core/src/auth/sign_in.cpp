/*
 * Signs the user in through a browser page: the start request sends only the hash of a fresh
 * random secret, the service answers a ticket and an address to open, and a polling thread then
 * presents the secret itself until the attempt is settled. Starts, cancels and polling threads
 * meet in the shared sign-in state, whose generation number tells whose attempt is current. A
 * polling thread whose number is outdated leaves quietly. A completed answer is stored before
 * anything announces it, because the account request that follows reads the stored token.
 */
#include "auth/sign_in.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "api/service.h"
#include "app/dispatcher.h"
#include "app/state.h"
#include "auth/refresher.h"
#include "auth/session_store.h"
#include "session/session.h"
#include "reporting/funnel.h"
#include "logging.h"
#include "shell/runtime.h"
#include "util/clock.h"

namespace vesk_lib::auth {
namespace {

using vesk::shell::AppHandle;
constexpr auto T = k_sign_in_log_target;

// getrandom may deliver fewer bytes than asked, so the loop asks for the rest from where the last
// call stopped. A signal before any byte arrived (EINTR) is retried; another error ends the fill,
// and `out` may then be partly written.
Status getrandom_fill(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::strerror(errno));
        }
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

// The mutex covers replacing and copying `source`, not running it.
struct RandomSlot {
    std::mutex mutex;
    RandomSource source = getrandom_fill;
};
// A function-local static is built on first use, under the language's own guard, so callers need
// no set-up order.
RandomSlot& random_slot() {
    static RandomSlot slot;
    return slot;
}

// A JSON member that counts as present: a string of at least one character.
std::optional<std::string> present_text(const Json& body, const char* key) {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find(key);
    if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

// "code" has two uses in answers: this fixed marker, or the ticket's own code on a successful
// start. Callers therefore test for the marker before they read anything else.
bool says_update_required(const Json& body) {
    if (!body.is_object()) return false;
    auto it = body.find("code");
    return it != body.end() && it->is_string() && it->get_ref<const std::string&>() == k_update_required_code;
}

// The number is a snapshot, so a long step needs a fresh reading afterwards.
std::uint64_t current_generation() {
    return sign_in_state().with([](SignInState& s) { return s.generation; });
}

// Polling becomes `to`; every other phase stays.
void leave_polling(SignInPhase to) {
    // Test and change happen inside one `with`, so a phase set meanwhile by a completed or
    // cancelled sign-in is not overwritten.
    sign_in_state().with([to](SignInState& s) {
        if (s.phase == SignInPhase::Polling) s.phase = to;
    });
}

void emit_auth_error(const AppHandle& app, AuthErrorKind kind, std::string_view message) {
    Json payload = Json::object();
    payload["kind"] = auth_status_code(kind);
    payload["message"] = std::string(message);
    // Keys in the documented order ("kind" before "message"), which is also byte order.
    app.emit(std::string(k_auth_error_event), payload);
}

api::Request json_post(const std::string& base, std::string_view path, const Json& body) {
    api::Request request;
    request.method = "POST";
    request.url = base + std::string(path);
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body.dump();
    return request;
}

// Unparsable text becomes null, which fails the object checks of the readers instead of throwing
// on the polling thread. A body that is literally `null` reads the same.
Json body_json(const api::Response& response) {
    Json parsed = Json::parse(response.body, nullptr, /*allow_exceptions=*/false);
    return parsed.is_discarded() ? Json(nullptr) : parsed;
}

// The reading of one pass: expired past the deadline without a request,
// offline without an answer, else what the answer says.
PollAnswer poll_once(const PollTask& task, std::int64_t deadline_ms) {
    // The monotonic clock keeps the deadline independent of changes to the system time. A pass
    // exactly at the deadline still sends its request.
    if (clock::monotonic_ms() > deadline_ms) return PollFailed{AuthErrorKind::Expired};
    Json body = Json::object();
    body["poll_secret"] = task.secret;
    body["ticket_id"] = task.ticket_id;
    auto answer = task.client.send(json_post(task.base_url, k_path_auth_poll, body));
    if (!answer) return PollFailed{AuthErrorKind::Offline};
    return parse_auth_poll_answer(static_cast<std::uint16_t>(answer->status), body_json(*answer));
}

// Runs on the polling thread, which ends afterwards. If storing fails, the phase goes back to Idle
// and the user sees a server error, although the service had accepted the sign-in.
void complete_sign_in(const PollTask& task, const PollComplete& done) {
    const AppHandle& app = task.app;
    if (auto stored = store_session(app, done.token, done.email); !stored) {
        log::error(T, "{}{}", k_store_failed_prefix, stored.error());
        leave_polling(SignInPhase::Idle);
        emit_auth_error(app, AuthErrorKind::Server, k_msg_server);
        return;
    }
    leave_polling(SignInPhase::Completed);
    log::info(T, "{}", k_signed_in_log);
    track_funnel_event(app, k_funnel_signin_completed, std::nullopt);
    emit_auth_changed(app);
    // Blocks for one request, so the main window comes forward only after the account details were
    // fetched or that failed. It needs the token stored above.
    refresh_account_info(app);
    if (auto main = app.window("main")) {
        main->show();
        main->set_focus();
    }
}

}  // namespace

// An unknown or empty provider falls back to e-mail. The constant is returned rather than the
// argument, so the view does not depend on the caller's string.
std::string_view provider_text(std::string_view provider) {
    if (provider == k_provider_google) return k_provider_google;
    if (provider == k_provider_apple) return k_provider_apple;
    return k_provider_email;
}

// Appends to what `out` already holds, high half of each byte first: 0x3F gives "3f" and 0x05
// gives "05", so every byte takes two characters.
void append_hex_bytes(std::span<const std::uint8_t> bytes, std::string& out) {
    constexpr char k_digits[] = "0123456789abcdef";
    out.reserve(out.size() + bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(k_digits[b >> 4]);
        out.push_back(k_digits[b & 0x0F]);
    }
}

std::string sha256_hex(std::string_view bytes) {
    std::uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string out;
    append_hex_bytes(digest, out);
    return out;
}

// Answers the source that was installed before, so that a caller can put it back later.
RandomSource install_random_source(RandomSource source) {
    std::lock_guard lock(random_slot().mutex);
    std::swap(random_slot().source, source);
    return source;
}

Result<std::string> poll_secret_text() {
    RandomSource source;
    {
        // The source is copied under the lock and called after its release, so a slow source holds
        // up nobody and one that installs another source does not deadlock.
        std::lock_guard lock(random_slot().mutex);
        source = random_slot().source;
    }
    std::uint8_t bytes[k_poll_secret_bytes];
    if (auto filled = source(bytes); !filled) return fail(std::string(k_no_random_source) + filled.error());
    std::string out;
    append_hex_bytes(bytes, out);
    // sodium_memzero is not optimised away as a plain memset of a dying array could be. The hex
    // text in `out` lives on with the caller.
    sodium_memzero(bytes, sizeof(bytes));
    return out;
}

Json auth_status_code(AuthErrorKind kind) {
    switch (kind) {
        case AuthErrorKind::Offline: return "offline";
        case AuthErrorKind::Expired: return "expired";
        case AuthErrorKind::Denied: return "denied";
        case AuthErrorKind::Server: return "server";
        case AuthErrorKind::UpdateRequired: return std::string(k_update_required_code);
    }
    // Reached only by a value outside the named kinds, which is treated as a server error.
    return "server";
}

std::string_view kind_log_name(AuthErrorKind kind) {
    switch (kind) {
        case AuthErrorKind::Offline: return "Offline";
        case AuthErrorKind::Expired: return "Expired";
        case AuthErrorKind::Denied: return "Denied";
        case AuthErrorKind::Server: return "Server";
        case AuthErrorKind::UpdateRequired: return "UpdateRequired";
    }
    return "Server";
}

// The Offline text is the one for polling; start_sign_in substitutes its own for a start that got
// no usable connection.
std::string_view kind_message(AuthErrorKind kind) {
    switch (kind) {
        case AuthErrorKind::Offline: return k_msg_poll_offline;
        case AuthErrorKind::Expired: return k_msg_expired;
        case AuthErrorKind::Denied: return k_msg_denied;
        case AuthErrorKind::Server: return k_msg_server;
        case AuthErrorKind::UpdateRequired: return k_msg_update_required;
    }
    return k_msg_server;
}

// Plain http passes only when the service itself is reached over http; with an https service, an
// http page is refused. The scheme comparison is case-sensitive, and an address that is nothing
// but the scheme fails too.
bool is_web_address(std::string_view url, std::string_view service_base) {
    std::size_t scheme = 0;
    if (url.starts_with(k_https_scheme))
        scheme = k_https_scheme.size();
    else if (url.starts_with(k_http_scheme) && service_base.starts_with(k_http_scheme))
        scheme = k_http_scheme.size();
    else
        return false;
    if (url.size() == scheme) return false;
    for (char c : url) {
        // Without the cast, a platform with signed char would see bytes from 0x80 up as negative
        // and refuse them as control characters.
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) return false;
    }
    return true;
}

// A decision returned without setting `kind` keeps its default, the server error. The order
// matters: the update marker wins over the status, so it is recognised even in a 4xx or 5xx
// answer.
StartDecision decide_start(const api::HttpResult<api::Response>& answer, std::string_view service_base) {
    StartDecision decision;
    if (!answer) {
        decision.kind = AuthErrorKind::Offline;
        return decision;
    }
    const Json body = body_json(*answer);
    if (body.is_null()) return decision;  // not JSON: server, whatever the status
    if (says_update_required(body)) {
        decision.kind = AuthErrorKind::UpdateRequired;
        return decision;
    }
    // An overloaded or failing service is reported like an unreachable one. A 400, or a 2xx other
    // than 200, falls through to the server error below.
    if (answer->status == 429 || answer->status >= 500) {
        decision.kind = AuthErrorKind::Offline;
        return decision;
    }
    if (answer->status != 200) return decision;
    auto ticket_id = present_text(body, "ticket_id");
    auto code = present_text(body, "code");
    auto url = present_text(body, "url");
    if (!ticket_id || !code || !url) return decision;
    if (!is_web_address(*url, service_base)) {
        // Lets start_sign_in log the refused page on a line of its own; the user still gets the
        // server error.
        decision.address_refused = true;
        return decision;
    }
    decision.ticket = SignInTicket{std::move(*ticket_id), std::move(*code), std::move(*url)};
    return decision;
}

// Unlike decide_start, this lets the status speak when the body is not JSON: a 503 with an HTML
// page is Offline here, so polling goes on.
PollAnswer parse_auth_poll_answer(std::uint16_t status, const Json& answer) {
    if (says_update_required(answer)) return PollFailed{AuthErrorKind::UpdateRequired};
    if (status == 200) {
        if (!answer.is_object()) return PollFailed{AuthErrorKind::Server};
        auto it = answer.find("status");
        if (it == answer.end() || !it->is_string()) return PollFailed{AuthErrorKind::Server};
        const auto& text = it->get_ref<const std::string&>();
        if (text == "pending") return PollPending{};
        if (text != "complete") return PollFailed{AuthErrorKind::Server};
        auto token = present_text(answer, "token");
        if (!token) return PollFailed{AuthErrorKind::Server};
        std::string email;
        // Only the token is required. A missing or non-string e-mail becomes an empty one and the
        // sign-in still completes.
        if (auto e = answer.find("email"); e != answer.end() && e->is_string()) email = e->get<std::string>();
        return PollComplete{std::move(*token), std::move(email)};
    }
    if (status == 403) return PollFailed{AuthErrorKind::Denied};
    if (status == 404) return PollFailed{AuthErrorKind::Expired};
    // Offline is the one failure poll_sign_in retries; the others end the attempt.
    if (status == 429 || (status >= 500 && status <= 599)) return PollFailed{AuthErrorKind::Offline};
    return PollFailed{AuthErrorKind::Server};
}

// Returns without any event when stopped or outdated, since whoever caused that reports it.
void poll_sign_in(PollTask task, std::stop_token stop) {
    std::uint32_t transient = 0;
    const std::int64_t deadline_ms = clock::monotonic_ms() + k_sign_in_deadline.count();
    for (;;) {
        // The pause comes first, so the first request goes out one interval after the thread
        // starts.
        if (!clock::sleep_unless_stopped(k_poll_interval, stop)) return;
        if (current_generation() != task.generation) return;

        const PollAnswer reading = poll_once(task, deadline_ms);
        // A start or a cancel while the request ran: even a complete answer is dropped.
        if (current_generation() != task.generation) return;

        if (std::holds_alternative<PollPending>(reading)) {
            // Only failures in a row count, so one pending answer starts the count afresh.
            transient = 0;
            continue;
        }
        if (const auto* done = std::get_if<PollComplete>(&reading)) {
            complete_sign_in(task, *done);
            return;
        }
        const AuthErrorKind kind = std::get<PollFailed>(reading).kind;
        if (kind == AuthErrorKind::Offline) {
            // The count stops at the threshold, so it cannot wrap, and each further offline pass
            // reports again. Polling continues meanwhile; a service that stays away ends in
            // Expired once the deadline has passed.
            if (transient < k_offline_reports_from) ++transient;
            if (transient >= k_offline_reports_from) emit_auth_error(task.app, kind, k_msg_poll_offline);
            continue;
        }
        log::info(T, "{}{}", k_sign_in_ended_prefix, kind_log_name(kind));
        leave_polling(SignInPhase::Idle);
        emit_auth_error(task.app, kind, kind_message(kind));
        emit_auth_changed(task.app);
        return;
    }
}

Result<Json> start_sign_in(const AppHandle& app, std::string_view provider) {
    const std::string_view mapped = provider_text(provider);
    // Drawn before the generation moves, so a failing random source leaves an attempt that is
    // already polling undisturbed.
    auto secret = poll_secret_text();
    if (!secret) return fail(std::move(secret.error()));

    // Raising and reading are one step, so two starts at once get different numbers. If the first
    // holds 4 and the second makes it 5, the first one's thread finds 5 at its next check and
    // leaves. A Completed phase stays, so a new attempt does not make a signed-in user look signed
    // out.
    const std::uint64_t generation = sign_in_state().with([](SignInState& s) {
        ++s.generation;
        if (s.phase != SignInPhase::Completed) s.phase = SignInPhase::Polling;
        return s.generation;
    });

    auto& state = app.state<lib::AppState>();
    api::HttpClient client = state.http_client;
    const std::string base = api::api_base_url();

    Json body = Json::object();
    body["poll_secret_hash"] = sha256_hex(*secret);
    body["provider"] = std::string(mapped);
    const StartDecision decision = decide_start(client.send(json_post(base, k_path_auth_start, body)), base);

    if (!decision.ticket) {
        // If a newer start has taken over, Polling belongs to that one and must stay.
        if (current_generation() == generation) leave_polling(SignInPhase::Idle);
        if (decision.address_refused) log::warn(T, "{}", k_page_refused_log);
        log::warn(T, "{}{}", k_start_failed_prefix, kind_log_name(decision.kind));
        const std::string_view message =
            decision.kind == AuthErrorKind::Offline ? k_msg_start_offline : kind_message(decision.kind);
        emit_auth_error(app, decision.kind, message);
        return fail(std::string(message));
    }

    const SignInTicket& ticket = *decision.ticket;
    log::info(T, fmt::runtime(k_sign_in_started_log), mapped);
    // Not fatal: the answer below carries the address and the code, and polling starts regardless.
    if (!app.open_external(ticket.url)) log::warn(T, "{}{}", k_browser_failed_prefix, k_opener_failed_cause);

    PollTask task{.app = app,
                  .client = std::move(client),
                  .base_url = base,
                  .ticket_id = ticket.ticket_id,
                  .secret = std::move(*secret),
                  .generation = generation};
    // The lambda is mutable so that the task, with its secret, can be moved out rather than
    // copied.
    app.runtime().spawn_thread(
        [task = std::move(task)](std::stop_token stop) mutable { poll_sign_in(std::move(task), std::move(stop)); });

    Json answer = Json::object();
    answer["code"] = ticket.code;
    answer["url"] = ticket.url;
    return answer;
}

// Does not wait for the polling thread, which notices the new generation at its next check. A
// cancel during the start request works too: the thread started afterwards leaves at its first
// check. A Completed phase is kept, so cancelling never signs anyone out.
void cancel_sign_in(const AppHandle& app) {
    sign_in_state().with([](SignInState& s) {
        ++s.generation;
        if (s.phase == SignInPhase::Polling) s.phase = SignInPhase::Idle;
    });
    log::info(T, "{}", k_sign_in_cancelled_log);
    emit_auth_changed(app);
}

void register_sign_in_commands() {
    using vesk::shell::Answer;
    // A start refused after its request reaches the caller as this error and also as the auth
    // error event; a failed random source gives only this error.
    lib::register_command("start_sign_in", [](lib::CommandCall& call) {
        auto answer = start_sign_in(call.app(), call.text("provider"));
        return answer ? Answer::ok(std::move(*answer)) : Answer::error(answer.error());
    });
    lib::register_command("cancel_sign_in", [](lib::CommandCall& call) {
        cancel_sign_in(call.app());
        return Answer::ok(nullptr);
    });
}

}  // namespace vesk_lib::auth
