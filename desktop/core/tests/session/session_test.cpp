/*
 * Checks how a stored API key string is read as a signed-in session. One test takes the subject
 * out of a JWT payload, one splits the provider tag from the token behind it, and two cover the
 * auth state built from key, e-mail and cached profile and its JSON form. Most tests are tables of
 * input and wanted result, where an empty optional stands for a refused input.
 */
#include "session/session.h"

#include <gtest/gtest.h>

namespace {

using namespace vesk_lib::auth;

// Held as a std::string so the tables can build keys with + and substr.
const std::string k_tag(k_provider_tag);

TEST(JwtSubject, ReadsTheSubClaimOfThePayloadOrNothing) {
    struct Case {
        const char* what;
        std::string token;
        std::optional<std::string> want;
    };
    // The common payload eyJzdWIiOiJ1MSJ9 is 16 characters and decodes to the 12 bytes
    // {"sub":"u1"}. In the row with non-zero trailing bits, the last group In1 carries 18 bits for
    // two bytes, and the two left over are 01; the same text ending in In0 is accepted. The row of
    // impossible length has 17 characters, whose last one brings 6 bits, too few for a byte.
    const Case cases[] = {
        {"header, payload, signature", "h.eyJzdWIiOiJ1MSJ9.sig", "u1"},
        {"no second dot: payload runs to the end", "h.eyJzdWIiOiJ1MSJ9", "u1"},
        {"empty header", ".eyJzdWIiOiJ1MSJ9.sig", "u1"},
        {"only the segment after the first dot counts", "h.eyJzdWIiOiJ1MSJ9.eyJzdWIiOiJ4In0", "u1"},
        {"no dot at all", "eyJzdWIiOiJ1MSJ9", std::nullopt},
        {"empty payload", "h..sig", std::nullopt},
        {"trailing padding is trimmed", "h.eyJzdWIiOiJhIn0=.sig", "a"},
        {"double padding is trimmed", "h.eyJzdWIiOjQyfQ==.s", std::nullopt /* decodes, but sub is a number */},
        {"double padding on a string sub", "h.eyJzdWIiOiJhYjEyIn0==.s", "ab12"},
        {"padding inside the payload", "h.eyJzdWIi=OiJ1MSJ9.sig", std::nullopt},
        {"'-' of the url alphabet", "h.eyJzdWIiOiAidT8-fiJ9.s", "u?>~"},
        {"'+' of the standard alphabet", "h.eyJzdWIiOiAidT8+fiJ9.s", std::nullopt},
        {"'_' of the url alphabet", "h.eyJzdWIiOiAieD8_In0.s", "x??"},
        {"'/' of the standard alphabet", "h.eyJzdWIiOiAieD8/In0.s", std::nullopt},
        {"non-zero trailing bits", "h.eyJzdWIiOiJhIn1.s", std::nullopt},
        {"impossible length", "h.eyJzdWIiOiJ1MSJ9e.s", std::nullopt},
        {"white space", "h.eyJzdWIiOiJ1M SJ9.s", std::nullopt},
        {"not JSON", "h.bm90IGpzb24.s", std::nullopt},
        {"sub is a number", "h.eyJzdWIiOjQyfQ.s", std::nullopt},
        {"sub is empty", "h.eyJzdWIiOiIifQ.s", std::nullopt},
        {"sub is null", "h.eyJzdWIiOm51bGx9.s", std::nullopt},
        {"no sub member", "h.eyJuYW1lIjoieCJ9.s", std::nullopt},
        {"payload is an array", "h.WyJzdWIiXQ.s", std::nullopt},
        {"payload is a string", "h.InUxIg.s", std::nullopt},
        {"UTF-8 subject", "h.eyJzdWIiOiLDqSJ9.s", "\xc3\xa9"},
        {"invalid UTF-8 in the JSON", "h.eyJzdWIiOiL_In0.s", std::nullopt},
        {"empty token", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Whole optionals are compared, so an empty sub has to give no value rather than an empty
        // string.
        EXPECT_EQ(jwt_subject(c.token), c.want);
    }
}

TEST(SessionForm, NeedsTheExactTagAndAtLeastOneTokenByte) {
    struct Case {
        std::string api_key;
        std::optional<std::string> token;
    };
    // The tag alone has no token byte and is refused. Behind the tag the token is taken as it
    // stands: a.b.c comes back with its dots.
    const Case cases[] = {
        {"", std::nullopt},
        {k_tag, std::nullopt},
        {k_tag.substr(0, 5), std::nullopt},
        {k_tag + "x", "x"},
        {k_tag + "a.b.c", "a.b.c"},
        {"VSK_S_abc", std::nullopt},
        {"x" + k_tag + "abc", std::nullopt},
        {"sk-0123456789abcdef", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.api_key);
        // Both functions have to agree on each key, so the one optional serves as the wanted
        // answer for the two of them.
        EXPECT_EQ(in_session_form(c.api_key), c.token.has_value());
        auto got = session_token_of(c.api_key);
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.token);
    }
}

TEST(AuthState, FollowsTheStoredSessionNotTheCachedProfile) {
    const AccountProfile profile{.name = "Ann", .plan = "pro", .words_left = 1200};
    struct Case {
        const char* what;
        std::string api_key;
        std::string email;
        AuthState want;
    };
    // Rows wanting {} expect the default state, so neither the e-mail nor the profile may show
    // through without a session. An empty e-mail leaves the field unset.
    const Case cases[] = {
        {"signed in", k_tag + "tok", "ann@example.com",
         {.signed_in = true, .email = "ann@example.com", .name = "Ann", .plan = "pro", .words_left = 1200}},
        {"signed in without e-mail", k_tag + "tok", "",
         {.signed_in = true, .name = "Ann", .plan = "pro", .words_left = 1200}},
        {"a one-byte token is a session", k_tag + "t", "", {.signed_in = true, .name = "Ann", .plan = "pro", .words_left = 1200}},
        {"signed out with a cached profile", "", "ann@example.com", {}},
        {"the tag alone is signed out", k_tag, "ann@example.com", {}},
        {"an old activation key is signed out", "sk-legacy", "ann@example.com", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(build_auth_state(c.api_key, c.email, profile), c.want);
    }
}

// The dumped text is compared as a whole, which fixes key order as well as values. Zero words left
// has to stay 0 and not turn into null, and 4294967295, the largest 32-bit unsigned value, must
// not wrap or become negative.
TEST(AuthState, JsonKeepsEveryKeyInOrderWithNulls) {
    EXPECT_EQ(auth_state_json(AuthState{}).dump(),
              R"({"signed_in":false,"email":null,"name":null,"plan":null,"words_left":null})");
    EXPECT_EQ(auth_state_json({.signed_in = true, .email = "a@b.c", .words_left = 0}).dump(),
              R"({"signed_in":true,"email":"a@b.c","name":null,"plan":null,"words_left":0})");
    EXPECT_EQ(auth_state_json({.signed_in = true, .name = "N", .plan = "free", .words_left = 4294967295u}).dump(),
              R"({"signed_in":true,"email":null,"name":"N","plan":"free","words_left":4294967295})");
}

}  // namespace
