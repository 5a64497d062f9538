// Which requests the meetings proxy lets through to the service: the
// allow-list of routes and methods, the id pieces and the query characters.

#include "meetings/meetings_api.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using vesk_lib::meeting_window::classify_api_route;

const std::string k_mid = "01HZX3Q4ABCDEFGHJKMNPQRSTV";            // 26 letters and digits
const std::string k_uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";  // 36 hex digits and dashes

// One request as the caller would pass it, query included, with the verdict expected from the
// route check.
struct RouteCase {
    const char* method;
    std::string path;
    bool allowed;
};

TEST(MeetingsApiRoute, AllowsOnlyTheListedRoutesMethodsAndQueryCharacters) {
    // A method is tied to its exact route: POST passes on /meetings/<id>/voices/answer, where GET
    // is refused. Meeting ids are 26 letters or digits of either case, so 25, 27, or 26 with a
    // dash all fail. The longer ids need 36 characters, each a hex digit or a dash, but dash
    // positions are not checked: 18 letters A followed by 18 dashes pass. Neither id shape is
    // accepted in the other's place. In a query, "limit=20&cursor=abc_1" passes, while a dash, a
    // percent sign or a byte outside ASCII refuses the whole request. Matching is case-sensitive
    // for methods and route names.
    const RouteCase cases[] = {
        {"GET", "/meetings", true},
        {"GET", "/meetings?limit=20&cursor=abc_1", true},
        {"GET", "/meetings?", true},
        {"GET", "/meetings?limit=20&cursor=a-b", false},
        {"GET", "/meetings?q=caf\xc3\xa9", false},
        {"GET", "/meetings?q=a%20b", false},
        {"POST", "/meetings", false},
        {"get", "/meetings", false},
        {"PUT", "/meetings/" + k_mid, false},
        {"GET", "/Meetings", false},
        {"GET", "meetings", false},
        {"GET", "", false},
        {"GET", "/", false},
        {"GET", "//meetings", false},
        {"PATCH", "/meetings/" + k_mid, true},
        {"PATCH", "/meetings/" + std::string(26, 'z'), true},
        {"DELETE", "/meetings/" + k_mid, true},
        {"POST", "/meetings/" + k_mid, false},
        {"PATCH", "/meetings/" + k_mid.substr(1), false},
        {"PATCH", "/meetings/" + k_mid + "A", false},
        {"PATCH", "/meetings/" + k_mid.substr(1) + "-", false},
        {"GET", "/meetings/" + k_mid + "/", false},
        {"POST", "/meetings/" + k_mid + "/notes", true},
        {"GET", "/meetings/" + k_mid + "/voices", true},
        {"POST", "/meetings/" + k_mid + "/voices", true},
        {"GET", "/meetings/" + k_mid + "/transcript", true},
        {"POST", "/meetings/" + k_mid + "/voices/answer", true},
        {"GET", "/meetings/" + k_mid + "/voices/answer", false},
        {"GET", "/meetings/" + k_mid + "/notes/extra", false},
        {"GET", "/voices", true},
        {"DELETE", "/voices", true},
        {"POST", "/voices/undo", true},
        {"GET", "/voices/undo", false},
        {"DELETE", "/voices/" + k_uuid, true},
        {"PATCH", "/voices/" + std::string(18, 'A') + std::string(18, '-'), true},
        {"DELETE", "/voices/" + k_uuid.substr(1), false},
        {"DELETE", "/voices/" + k_uuid.substr(1) + "g", false},
        {"POST", "/voices/" + k_uuid + "/merge", true},
        {"GET", "/feedback", true},
        {"GET", "/feedback/" + k_uuid, true},
        {"POST", "/feedback/" + k_uuid + "/comments", true},
        {"GET", "/feedback/" + k_mid, false},
        {"GET", "/meetings/" + k_uuid, false},
        {"GET", "/glossary", false},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the printed method and path
    // identify the row that failed.
    for (const auto& c : cases)
        EXPECT_EQ(classify_api_route(c.method, c.path), c.allowed) << c.method << " " << c.path;
}

}  // namespace
