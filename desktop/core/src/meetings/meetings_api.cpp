/*
 * Checks a method and path against a fixed table of routes, sends the one request they describe
 * and turns its outcome into parsed JSON or a short error text. The check comes first, so a
 * refused route costs neither a session read nor a request. The path is matched piece by piece,
 * with ids judged by their shape alone. The command registered at the end passes the caller's
 * arguments through these steps and wraps the result as the dispatcher's answer.
 */
#include "meetings/meetings_api.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/http.h"
#include "api/provider.h"
#include "api/service.h"
#include "app/dispatcher.h"
#include "session/session.h"
#include "logging.h"
#include "meetings/meeting_window.h"

namespace vesk_lib::meeting_window {
namespace {

using vesk::shell::Answer;

constexpr std::string_view k_http_429 = "http_429";

// A piece of a route: a fixed word, or a meeting or voice/feedback id.
enum class PieceKind { Word, MeetingId, Uuid };
struct Piece {
    PieceKind kind = PieceKind::Word;
    std::string_view word;
};
constexpr Piece word(std::string_view w) { return {PieceKind::Word, w}; }
constexpr Piece k_mid{PieceKind::MeetingId, {}};
constexpr Piece k_uuid{PieceKind::Uuid, {}};

struct RouteRow {
    std::vector<Piece> pieces;  // after the leading empty piece
    std::vector<std::string_view> methods;
};

// Built on the first call and shared afterwards. A path fits at most one row: "undo" is not 36
// characters long, so "voices/undo" cannot also be read as a voice id. The lookup relies on this,
// since it checks the methods of the first fitting row alone; a new row must keep it true.
const std::vector<RouteRow>& allow_list() {
    static const std::vector<RouteRow> rows = {
        {{word("meetings")}, {"GET"}},
        {{word("meetings"), k_mid}, {"GET", "PATCH", "DELETE"}},
        {{word("meetings"), k_mid, word("notes")}, {"POST"}},
        {{word("meetings"), k_mid, word("voices")}, {"GET", "POST"}},
        {{word("meetings"), k_mid, word("transcript")}, {"GET"}},
        {{word("meetings"), k_mid, word("voices"), word("answer")}, {"POST"}},
        {{word("voices")}, {"GET", "DELETE"}},
        {{word("voices"), word("undo")}, {"POST"}},
        {{word("voices"), k_uuid}, {"PATCH", "DELETE"}},
        {{word("voices"), k_uuid, word("merge")}, {"POST"}},
        {{word("feedback")}, {"GET"}},
        {{word("feedback"), k_uuid}, {"GET"}},
        {{word("feedback"), k_uuid, word("comments")}, {"POST"}},
    };
    return rows;
}

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool piece_matches(const Piece& piece, std::string_view text) {
    switch (piece.kind) {
        case PieceKind::Word: return text == piece.word;
        // Any 26 letters and digits pass: the service decides whether such a meeting exists.
        case PieceKind::MeetingId: return text.size() == 26 && std::ranges::all_of(text, ascii_alnum);
        // Length and character set are the whole test, and the dashes count towards the 36. A
        // matching piece therefore cannot hold a "%", "." or "/".
        case PieceKind::Uuid:
            return text.size() == 36 && std::ranges::all_of(text, [](char c) { return ascii_hex(c) || c == '-'; });
    }
    // Reached only by a value outside the enumeration, which then matches nothing.
    return false;
}

// The pieces are views into the caller's text, which must outlive them. "/meetings/" gives "",
// "meetings" and "": the empty last piece is what keeps a trailing "/" from fitting a row.
std::vector<std::string_view> split_route(std::string_view route) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto at = route.find('/');
        pieces.push_back(route.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        route.remove_prefix(at + 1);
    }
}

// The method text as the request sends it; the allow-list admits no other.
std::string request_method(std::string_view method) {
    if (method == "DELETE" || method == "POST" || method == "PATCH") return std::string(method);
    return "GET";
}

Answer answer_of(Result<Json> result) {
    return result ? Answer::ok(std::move(*result)) : Answer::error(std::move(result.error()));
}

}  // namespace

bool classify_api_route(std::string_view method, std::string_view path) {
    const auto cut = path.find('?');
    const std::string_view route = path.substr(0, cut);
    // Adding 1 to npos wraps to 0, so without this test a path that has no "?" would be taken
    // whole as its own query.
    const std::string_view query = cut == std::string_view::npos ? std::string_view{} : path.substr(cut + 1);

    const auto pieces = split_route(route);
    // The leading "/" shows up as an empty first piece. "meetings" gives a single piece and
    // "x/meetings" a first piece with text, so both are refused here.
    if (pieces.size() < 2 || !pieces.front().empty()) return false;
    const auto rest = std::span(pieces).subspan(1);

    const auto row = std::ranges::find_if(allow_list(), [&](const RouteRow& r) {
        return r.pieces.size() == rest.size() &&
               std::ranges::equal(r.pieces, rest, [](const Piece& p, std::string_view t) { return piece_matches(p, t); });
    });
    if (row == allow_list().end()) return false;
    // The comparison is exact, so "get" is refused where "GET" passes.
    if (std::ranges::find(row->methods, method) == row->methods.end()) return false;
    return plain_query(query);
}

Result<Json> meetings_api(lib::AppState& state, std::string_view method, std::string_view path,
                          const std::optional<Json>& body) {
    if (!classify_api_route(method, path)) return fail(std::string(k_bad_route));
    auto token = auth::require_session_token(state);
    if (!token) return fail(std::string(auth::k_auth_required));

    api::Request request =
        api::authorized_request(request_method(method), api::api_base_url() + std::string(path), *token);
    // The body is serialised only when there is something to send, and the content type goes with
    // it.
    if (body && !body->is_null()) {
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = body->dump();
    }

    // A steady clock, so that a change of the system time during the request does not shift this
    // starting point.
    const auto start = std::chrono::steady_clock::now();
    auto answer = state.http_client.send(request);
    if (answer) api::record_request_outcome(method, answer->url, answer->status, start);
    else api::record_request_outcome(method, answer.error().url, answer.error().status, start);

    if (!answer) {
        log::warn(k_log_target, k_api_failed_log, method, answer.error().describe());
        return fail(std::string(k_offline));
    }
    // Only a successful answer is parsed. An error answer's body is not passed on; the caller gets
    // the status in the texts below.
    if (answer->ok()) {
        try {
            return Json::parse(answer->body);
        } catch (const Json::exception& e) {  // a number out of range too, not only bad syntax
            return fail(fmt::format(k_api_decode_error, e.what()));
        }
    }
    // A 429 with a readable wait of 30 seconds gives "http_429 retry_after=30", and one without
    // gives the bare code. A 401 answers with the same text as a missing session, so a screen
    // handles both in one place. A 500 falls through to "http_500".
    switch (answer->status) {
        case 429:
            if (auto seconds = api::retry_after_secs(*answer)) return fail(fmt::format(k_http_429_retry_after, *seconds));
            return fail(std::string(k_http_429));
        case 404: return fail(std::string(k_not_found));
        case 401: return fail(std::string(auth::k_auth_required));
        default: return fail(fmt::format(k_http_status_error, answer->status));
    }
}

void register_meetings_api_command() {
    lib::register_command("meetings_api", [](lib::CommandCall& call) {
        return answer_of(meetings_api(call.state<lib::AppState>(), call.text("method"), call.text("path"),
                                      call.json("body")));
    });
}

}  // namespace vesk_lib::meeting_window
