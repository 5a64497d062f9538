// The client's reading of an address's origin, which decides where a
// request may be redirected.
#include <gtest/gtest.h>

#include "api/http.h"

namespace {

using vesk_lib::api::same_origin;

// Pairs of addresses go through same_origin to fix that path and query do not count, and that a
// relative or empty address does not match a full one.
TEST(SameOrigin, SchemeHostAndPortDecideAfterNormalising) {
    // A port left out stands for the scheme's default, 443 for https and 80 for http, and letter
    // case is ignored in scheme and host. Hosts are compared whole, so a longer name that merely
    // begins with api.vesk.app is another origin.
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } const cases[] = {
        {"https://api.vesk.app/auth/me", "https://api.vesk.app/transcripts?since=0", true},
        {"https://api.vesk.app/x", "https://api.vesk.app:443/y", true},
        {"http://127.0.0.1/x", "http://127.0.0.1:80/y", true},
        {"https://API.Vesk.App/x", "HTTPS://api.vesk.app/y", true},
        {"http://[::1]:8080/x", "http://[::1]:8080/y", true},
        {"https://api.vesk.app/x", "http://api.vesk.app/x", false},
        {"https://api.vesk.app/x", "https://api.vesk.app:8443/x", false},
        {"https://api.vesk.app/x", "https://evil.example/x", false},
        {"https://api.vesk.app/x", "https://api.vesk.app.evil.example/x", false},
        {"http://127.0.0.1:4000/x", "http://localhost:4000/x", false},
        {"http://127.0.0.1:4000/x", "http://127.0.0.1:4001/x", false},
        {"https://api.vesk.app/x", "/relative", false},
        {"https://api.vesk.app/x", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        // Asked both ways round, because the answer must not depend on which address comes first.
        EXPECT_EQ(same_origin(c.a, c.b), c.same);
        EXPECT_EQ(same_origin(c.b, c.a), c.same);
    }
}

}  // namespace
