// The pure parts of the browser sign-in: the digest and hex form of the
// poll secret, the provider text, the reading of the start and poll
// answers, and which page addresses may reach the browser.

#include "auth/sign_in.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/json.h"

namespace {

using namespace vesk_lib;
using namespace vesk_lib::auth;

constexpr const char* k_https_base = "https://api.vesk.test";
constexpr const char* k_http_base = "http://127.0.0.1:8080";

// Published SHA-256 vectors are compared as text, so the digest and its spelling are checked
// together: 32 bytes become 64 lower-case digits.
TEST(SignInDigest, Sha256OfKnownVectorsAsLowercaseHex) {
    struct Case {
        std::string input;
        std::string digest;
    };
    // The inputs differ in how they fill the 64-byte blocks of SHA-256. The empty text is padding
    // alone and "abc" fits one block. The last has 56 bytes, and with the 9 bytes that padding
    // needs at least it comes to 65, so the length spills into a second block.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(sha256_hex(c.input), c.digest);
    }
}

TEST(SignInDigest, HexKeepsLeadingZerosAndAppends) {
    // The text starts non-empty to show that append_hex_bytes adds to what is there; a version
    // that cleared its output would lose the "x:".
    std::string out = "x:";
    // Three of these bytes have a zero high half. Written without padding they would read
    // "0fa0ff9", which is shorter and can no longer be split into bytes; with two digits each they
    // read "000fa0ff09".
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x09};
    append_hex_bytes(bytes, out);
    EXPECT_EQ(out, "x:000fa0ff09");
}

// Sixty-four hex digits carry 32 bytes. The digits must be lower case, because the secret is
// handled as text and a digest of "AB" differs from one of "ab".
TEST(SignInSecret, IsSixtyFourHexDigitsAndNewEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        auto secret = poll_secret_text();
        // The result holds either a secret or an error, so it is checked before the lines below
        // dereference it.
        ASSERT_TRUE(secret) << secret.error();
        ASSERT_EQ(secret->size(), 64u);
        EXPECT_EQ(secret->find_first_not_of("0123456789abcdef"), std::string::npos) << *secret;
        seen.insert(*secret);
    }
    // The set drops duplicates, so a size of 4 after four rounds means that no two secrets were
    // equal.
    EXPECT_EQ(seen.size(), 4u);
}

TEST(SignInSecret, AFailingRandomSourceIsNamedInTheError) {
    // Installing a source hands back the one it replaces. That one is kept, because the source is
    // shared by the whole process and later tests need it again.
    auto before = install_random_source([](std::span<std::uint8_t>) -> Status { return fail("entropy pool gone"); });
    auto secret = poll_secret_text();
    // Restored before the assertions: a failing ASSERT leaves the test at once and would otherwise
    // leave the broken source in place.
    install_random_source(std::move(before));
    ASSERT_FALSE(secret);
    // poll_secret_text puts its own words in front and keeps the source's text, so the cause stays
    // readable.
    EXPECT_EQ(secret.error(), "no secure random source: entropy pool gone");
}

// The comparison is exact, with no trimming and no folding of case. Whatever is not "google" or
// "apple" is sent as "email", including the empty text and "google " with its trailing space.
TEST(SignInProvider, OnlyExactGoogleAndApplePassThrough) {
    const std::pair<std::string, std::string> cases[] = {
        {"google", "google"}, {"apple", "apple"}, {"email", "email"}, {"Google", "email"},
        {"APPLE", "email"},   {"", "email"},      {"github", "email"}, {"google ", "email"},
    };
    for (const auto& [given, sent] : cases) {
        SCOPED_TRACE(given);
        EXPECT_EQ(provider_text(given), sent);
    }
}

// The code "update_required" is looked at first and beats any status listed here, then the HTTP
// status decides, and the body's own status text counts only with 200.
TEST(SignInPoll, AnswersReadByStatusThenBody) {
    struct Case {
        const char* what;
        std::uint16_t status;
        const char* body;  // nullptr: not JSON
        PollAnswer want;
    };
    // Wraps an error kind as a complete answer, so failing rows compare against a whole PollAnswer
    // just as the pending and complete rows do.
    const auto failed = [](AuthErrorKind k) { return PollAnswer{PollFailed{k}}; };
    // The rows sit on both sides of each limit. 429, 500 and 599 read as Offline, while 600, 201
    // and 401 read as Server. A missing or mistyped e-mail still completes with an empty one, but
    // a missing or mistyped token is a Server failure. The update code is matched exactly, so
    // "Update_Required" changes nothing.
    const Case cases[] = {
        {"pending", 200, R"({"status":"pending"})", PollPending{}},
        {"complete with e-mail", 200, R"({"status":"complete","token":"t.k.n","email":"a@b.c"})",
         PollComplete{"t.k.n", "a@b.c"}},
        {"complete without e-mail", 200, R"({"status":"complete","token":"tok"})", PollComplete{"tok", ""}},
        {"e-mail not a string", 200, R"({"status":"complete","token":"tok","email":5})", PollComplete{"tok", ""}},
        {"complete, empty token", 200, R"({"status":"complete","token":""})", failed(AuthErrorKind::Server)},
        {"complete, token not a string", 200, R"({"status":"complete","token":7})", failed(AuthErrorKind::Server)},
        {"unknown status text", 200, R"({"status":"waiting"})", failed(AuthErrorKind::Server)},
        {"200 without status", 200, R"({"token":"tok"})", failed(AuthErrorKind::Server)},
        {"200, status not a string", 200, R"({"status":1})", failed(AuthErrorKind::Server)},
        {"200, body not JSON", 200, nullptr, failed(AuthErrorKind::Server)},
        {"denied", 403, R"({"status":"denied"})", failed(AuthErrorKind::Denied)},
        {"expired", 404, nullptr, failed(AuthErrorKind::Expired)},
        {"404 with a complete body: the token is read only with 200", 404,
         R"({"status":"complete","token":"tok"})", failed(AuthErrorKind::Expired)},
        {"rate limited", 429, R"({"status":"pending"})", failed(AuthErrorKind::Offline)},
        {"server error", 500, nullptr, failed(AuthErrorKind::Offline)},
        {"599", 599, R"({})", failed(AuthErrorKind::Offline)},
        {"600 is no server error", 600, R"({})", failed(AuthErrorKind::Server)},
        {"201", 201, R"({"status":"pending"})", failed(AuthErrorKind::Server)},
        {"401", 401, R"({"status":"pending"})", failed(AuthErrorKind::Server)},
        {"update required wins over 200", 200, R"({"status":"complete","token":"tok","code":"update_required"})",
         failed(AuthErrorKind::UpdateRequired)},
        {"update required wins over 404", 404, R"({"code":"update_required"})", failed(AuthErrorKind::UpdateRequired)},
        {"another code is no update", 200, R"({"status":"pending","code":"Update_Required"})", PollPending{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A body that was not JSON is handed over as a JSON null, so the parser must cope with a
        // value that has no fields to look up.
        const Json body = c.body ? Json::parse(c.body) : Json(nullptr);
        EXPECT_EQ(parse_auth_poll_answer(c.status, body), c.want);
    }
}

// Builds an answer that did arrive, whatever its status. A failed transfer is the other side of
// HttpResult and is written with std::unexpected in the table.
api::HttpResult<api::Response> http_answer(long status, std::string body) {
    api::Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// The order shows in rows that could fail twice. No answer is Offline. A body that is not JSON is
// Server even with 503, while 503 with JSON is Offline. The update code beats both 400 and a 200
// that looks like a ticket. The ticket's fields count only with 200.
TEST(SignInStart, DecisionsInTheirOrder) {
    const std::string ticket = R"({"ticket_id":"t1","code":"AB12","url":"https://vesk.test/s?c=AB12"})";
    struct Case {
        const char* what;
        api::HttpResult<api::Response> got;
        std::optional<AuthErrorKind> kind;  // none: a ticket
        // The last two members have defaults, so a row names them only where the page address or
        // the service's base matters.
        bool address_refused = false;
        const char* service_base = k_https_base;
    };
    // The same body is used twice below with different bases, so the differing outcome can come
    // only from the service address.
    const std::string http_page = R"({"ticket_id":"t1","code":"AB12","url":"http://127.0.0.1:8080/s"})";
    const Case cases[] = {
        {"a complete ticket", http_answer(200, ticket), std::nullopt},
        {"a plain-http page from a plain-http service", http_answer(200, http_page), std::nullopt, false, k_http_base},
        {"a plain-http page from an https service", http_answer(200, http_page), AuthErrorKind::Server, true},
        {"no answer", std::unexpected(api::HttpError{.kind = api::HttpError::Kind::Connect}), AuthErrorKind::Offline},
        {"503 with HTML", http_answer(503, "<html>busy</html>"), AuthErrorKind::Server},
        {"200 with HTML", http_answer(200, "<html>ok</html>"), AuthErrorKind::Server},
        {"503 with JSON", http_answer(503, R"({"error":"busy"})"), AuthErrorKind::Offline},
        {"429", http_answer(429, R"({})"), AuthErrorKind::Offline},
        {"400 asking for an update", http_answer(400, R"({"code":"update_required"})"), AuthErrorKind::UpdateRequired},
        {"an update asked for beside a ticket", http_answer(200, R"({"ticket_id":"t","code":"update_required","url":"https://x"})"),
         AuthErrorKind::UpdateRequired},
        {"201 with a complete ticket", http_answer(201, ticket), AuthErrorKind::Server},
        {"400", http_answer(400, R"({"error":"bad"})"), AuthErrorKind::Server},
        {"empty code", http_answer(200, R"({"ticket_id":"t1","code":"","url":"https://x/s"})"), AuthErrorKind::Server},
        {"no ticket id", http_answer(200, R"({"code":"AB","url":"https://x/s"})"), AuthErrorKind::Server},
        {"ticket id not a string", http_answer(200, R"({"ticket_id":3,"code":"AB","url":"https://x/s"})"),
         AuthErrorKind::Server},
        {"a JSON array", http_answer(200, R"([1])"), AuthErrorKind::Server},
        {"a script address", http_answer(200, R"({"ticket_id":"t1","code":"AB","url":"javascript:alert"})"),
         AuthErrorKind::Server, true},
        {"a file address", http_answer(200, R"({"ticket_id":"t1","code":"AB","url":"file:///etc/passwd"})"),
         AuthErrorKind::Server, true},
        {"upper-case scheme", http_answer(200, R"({"ticket_id":"t1","code":"AB","url":"HTTPS://x/s"})"),
         AuthErrorKind::Server, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const StartDecision d = decide_start(c.got, c.service_base);
        // A row without a kind expects a ticket. Its fields are compared with those in the body
        // that was sent, so a mixed-up field would show; reading c.got->body is allowed because
        // such rows hold an answer, not an error.
        if (!c.kind) {
            ASSERT_TRUE(d.ticket);
            const Json body = Json::parse(c.got->body);
            EXPECT_EQ(*d.ticket, (SignInTicket{body["ticket_id"].get<std::string>(), body["code"].get<std::string>(),
                                               body["url"].get<std::string>()}));
            continue;
        }
        EXPECT_FALSE(d.ticket);
        EXPECT_EQ(d.kind, *c.kind);
        // A refused address and a malformed ticket share the kind Server; this flag is what tells
        // them apart.
        EXPECT_EQ(d.address_refused, c.address_refused);
    }
}

TEST(SignInStart, OnlyWholeWebAddressesMayReachTheBrowser) {
    struct Case {
        const char* url;
        // Both columns belong to the same address, so a row shows at once whether the service's
        // own scheme makes a difference.
        bool for_https_service;
        bool for_http_service;
    };
    const Case cases[] = {
        {"https://vesk.test/sign-in?code=AB", true, true},
        // Plain http only for a local service during development.
        {"http://127.0.0.1:8080/sign-in", false, true},
        {"https://", false, false},
        {"http://", false, false},
        {"http:/x", false, false},
        {"HTTP://x/s", false, false},
        {"mailto:a@b.c", false, false},
        {"ms-settings:privacy", false, false},
        {"--help", false, false},
        {"https://x/a b", false, false},
        {"https://x/\n--new-window", false, false},
        {"https://x/\x7f", false, false},
        {"", false, false},
    };
    // Each address is judged against both bases, which also shows that an https page is fine for a
    // plain-http service.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_web_address(c.url, k_https_base), c.for_https_service);
        EXPECT_EQ(is_web_address(c.url, k_http_base), c.for_http_service);
    }
}

}  // namespace
