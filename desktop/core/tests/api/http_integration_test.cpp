// The client against the service double: which redirects it follows, and
// how a request fares on the way.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "api/api_fixture.h"
#include "api/http.h"

namespace {

using namespace vesk_lib::api;
using vesk_test::Reply;

// Each test makes the service answer /start with a redirect, sends a request there, and checks
// both the answer and the requests the two doubles recorded. The second double, other, stands for
// a foreign origin, and the default answers name their server, so a body shows who replied. A
// request keeps to its own origin unless its redirects field says AnyOrigin. A refused hop comes
// back as an HttpError of kind Redirect, not as the redirect answer itself.
const std::string k_start_path = "/start";
const std::string k_moved_path = "/moved";

class HttpRedirects : public vesk_test::ApiTest {
public:
    void SetUp() override {
        // The override replaces the base SetUp, so the base one has to be called by hand for the
        // shared fixture to be prepared.
        ApiTest::SetUp();
        service.set_default(k_moved_path, Reply::json(200, R"({"from":"service"})"));
        other.set_default(k_start_path, Reply::json(200, R"({"from":"other"})"));
        other.set_default(k_moved_path, Reply::json(200, R"({"from":"other"})"));
    }
    // The bearer is the same on each request, so a test can tell at the far end of a redirect
    // whether it was kept. Content-Type is added only together with a body.
    Request request(const std::string& method, std::optional<std::string> body = std::nullopt) {
        Request r = authorized_request(method, service.base_url() + k_start_path, "tok-1");
        if (body) {
            r.headers.push_back({"Content-Type", "application/json"});
            r.body = std::move(body);
        }
        return r;
    }
    // Spells the service's own address with an upper-case scheme, which must still count as the
    // same origin.
    std::string service_origin_upper() {
        return "HTTP://127.0.0.1:" + std::to_string(service.port());
    }

    vesk_test::ServiceDouble other;
};

TEST_F(HttpRedirects, AnotherOriginIsARequestErrorAndIsNeverAsked) {
    struct Case {
        const char* what;
        std::string method;
        std::optional<std::string> body;
        int status;
        std::function<std::string()> location;
    };
    const auto elsewhere = [&] { return other.base_url() + k_start_path; };
    // The statuses differ in whether the next request would keep its method and body, yet each row
    // must fail alike. The last two rows aim at the service's own port and differ only in host
    // name or scheme: localhost is not treated as equal to 127.0.0.1.
    const Case cases[] = {
        {"a GET moved", "GET", std::nullopt, 302, elsewhere},
        {"a POST kept", "POST", R"({"a":1})", 307, elsewhere},
        {"a POST moved for good", "POST", R"({"a":1})", 308, elsewhere},
        {"a POST sent on as a GET", "POST", R"({"a":1})", 303, elsewhere},
        {"a DELETE", "DELETE", std::nullopt, 301, elsewhere},
        {"the same port on another host name",
         "GET", std::nullopt, 307, [&] { return "http://localhost:" + std::to_string(service.port()) + k_start_path; }},
        {"another scheme on the same host and port",
         "GET", std::nullopt, 307, [&] { return "https://127.0.0.1:" + std::to_string(service.port()) + k_start_path; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service.queue(k_start_path, Reply::redirect(c.location(), c.status));
        // The other double keeps its records through the whole loop, so each row compares with the
        // count taken just before it.
        const auto before = other.all_requests().size();
        const auto req = request(c.method, c.body);

        auto answer = client.send(req);

        ASSERT_FALSE(answer) << answer->body;
        EXPECT_EQ(answer.error().kind, HttpError::Kind::Redirect);
        // The redirect's own status, such as 302, is not reported as the status of the error. The
        // text names the address first asked, not the refused target.
        EXPECT_EQ(answer.error().status, std::nullopt);
        EXPECT_EQ(answer.error().describe(), std::string(k_kind_redirect) + " for url (" + req.url +
                                                 "): " + std::string(k_cross_origin_redirect));
        EXPECT_EQ(other.all_requests().size(), before);
    }
}

TEST_F(HttpRedirects, EveryHopIsChecked) {
    // The first hop stays within the origin and is followed, which the single request to /moved
    // shows; the second leaves it and is refused. Checking only the first redirect would let this
    // chain through.
    service.queue(k_start_path, Reply::redirect(k_moved_path));
    service.queue(k_moved_path, Reply::redirect(other.base_url() + k_moved_path));

    auto answer = client.send(request("GET"));

    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, HttpError::Kind::Redirect);
    EXPECT_EQ(service.count(k_moved_path), 1u);
    EXPECT_TRUE(other.all_requests().empty());
}

TEST_F(HttpRedirects, WithinTheOriginTheyAreFollowedAsBefore) {
    struct Case {
        const char* what;
        int status;
        std::function<std::string()> location;
        std::string method_after;
        std::string body_after;
    };
    const std::string body = R"({"a":1})";
    // 307 and 308 repeat the POST with its body, while 301, 302 and 303 turn it into a GET with an
    // empty body. The 308 row also shows that an upper-case scheme does not make another origin.
    const Case cases[] = {
        {"a relative 307 keeps the method and body", 307, [] { return k_moved_path; }, "POST", body},
        {"an absolute 308 in another case keeps them", 308, [&] { return service_origin_upper() + k_moved_path; }, "POST",
         body},
        {"a 303 asks again with GET", 303, [] { return k_moved_path; }, "GET", ""},
        {"a 302 asks again with GET", 302, [] { return k_moved_path; }, "GET", ""},
        {"a 301 asks again with GET", 301, [] { return k_moved_path; }, "GET", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service.queue(k_start_path, Reply::redirect(c.location(), c.status));
        const auto before = service.count(k_moved_path);

        auto answer = client.send(request("POST", body));

        ASSERT_TRUE(answer) << answer.error().describe();
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body, R"({"from":"service"})");
        EXPECT_EQ(answer->url, service.base_url() + k_moved_path);
        const auto moved = service.requests(k_moved_path);
        ASSERT_EQ(moved.size(), before + 1);
        // Records add up over the rows, so the last one belongs to this row.
        EXPECT_EQ(moved.back().method, c.method_after);
        EXPECT_EQ(moved.back().body, c.body_after);
        EXPECT_EQ(moved.back().header("Authorization"), "Bearer tok-1");
    }
    EXPECT_TRUE(other.all_requests().empty());
}

TEST_F(HttpRedirects, TooManyHopsWithinTheOriginStayTheLimitError) {
    // /moved now redirects to itself, so the chain has no end of its own. The hop from /start
    // already counts towards the limit and causes the first request to /moved; with a limit of n,
    // /moved is therefore asked n times before the next hop is refused.
    service.set_default(k_moved_path, Reply::redirect(k_moved_path));
    service.queue(k_start_path, Reply::redirect(k_moved_path));

    auto answer = client.send(request("GET"));

    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, HttpError::Kind::Redirect);
    EXPECT_NE(answer.error().cause.find("too many redirects"), std::string::npos) << answer.error().cause;
    EXPECT_EQ(service.count(k_moved_path), static_cast<std::size_t>(k_max_redirects));
}

TEST_F(HttpRedirects, ARequestOpenToAnyOriginFollowsWithoutItsBearer) {
    service.queue(k_start_path, Reply::redirect(other.base_url() + k_moved_path));
    auto req = request("GET");
    // The wider scope is a field of the single request, not a setting of the client. It allows the
    // hop but not the bearer, which is still left behind.
    req.redirects = RedirectScope::AnyOrigin;

    auto answer = client.send(req);

    ASSERT_TRUE(answer) << answer.error().describe();
    EXPECT_EQ(answer->body, R"({"from":"other"})");
    const auto forwarded = other.requests(k_moved_path);
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].header("Authorization"), std::nullopt);
}

}  // namespace
