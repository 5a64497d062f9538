#pragma once
// The one door through which the meeting, voice and feedback screens reach
// the service: the command "meetings_api" checks the method and path
// against a fixed allow-list, sends the request with the session's bearer
// token and answers the service's JSON or a short error code. A request
// outside the allow-list never leaves the computer.
//
//   register_meetings_api_command();   // during the setup, before the event loop runs
//
// Threading: meetings_api blocks for its request, so it runs on a runtime
// worker; calls may overlap. The config.db lock is held only while the
// session is read, never across the request. classify_api_route is pure.

#include <optional>
#include <string_view>

#include "app/state.h"
#include "util/json.h"
#include "util/result.h"

namespace vesk_lib::meeting_window {

inline constexpr std::string_view k_bad_route = "bad_route";
inline constexpr std::string_view k_offline = "offline";
inline constexpr std::string_view k_not_found = "not_found";
inline constexpr std::string_view k_api_decode_error = "decode: {}";
inline constexpr std::string_view k_http_429_retry_after = "http_429 retry_after={}";
inline constexpr std::string_view k_http_status_error = "http_{}";
inline constexpr std::string_view k_api_failed_log = "[meetings] api {} failed: {}";

// Whether the method and path name a route of the allow-list. The path is
// cut at its first "?"; the route before it must match a row exactly (a
// trailing "/" matches none), and the query after it may hold only ASCII
// letters, digits, "&", "=" and "_".
bool classify_api_route(std::string_view method, std::string_view path);

// Sends one allowed request: the answer's JSON body on a 2xx answer, else
// "bad_route", "auth-required", "offline", "decode: {}", "not_found",
// "http_429 retry_after={}", "http_429" or "http_{status}". A body of none
// (or JSON null) sends no body. Only a request without an answer is logged.
Result<Json> meetings_api(lib::AppState& state, std::string_view method, std::string_view path,
                          const std::optional<Json>& body);

// Attaches "meetings_api" to the dispatcher.
void register_meetings_api_command();

}  // namespace vesk_lib::meeting_window
