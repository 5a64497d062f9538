// The start-up warm-up: one GET of "/health" and one log line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api_fixture.h"
#include "api/service.h"

using namespace vesk_lib::api;
using vesk_test::Reply;

namespace {

using WarmupTest = vesk_test::ApiTest;

TEST_F(WarmupTest, AnyAnswerIsAWarmConnection) {
    struct Case {
        int status;
        std::string line;
    };
    const Case cases[] = {
        {200, "[vesk_lib][INFO] [warmup] api.vesk.app TLS warm (status=200 OK)"},
        {503, "[vesk_lib][INFO] [warmup] api.vesk.app TLS warm (status=503 Service Unavailable)"},
    };
    // A 503 still logs at INFO, since any answer proves that the connection was made.
    for (auto& c : cases) {
        service.queue("/health", Reply::json(c.status, ""));
        api_warmup(client);
        EXPECT_TRUE(log.contains(c.line)) << c.status;
    }
    auto sent = service.requests("/health");
    // Two cases and two requests: the 503 is not tried again.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);
}

TEST_F(WarmupTest, FailuresOnlyWarn) {
    // With an empty address the URL is just "/health", without scheme or host, so building the
    // request fails and the call ends in a warning.
    setenv("VESK_PLINOX_API_URL", "", 1);
    api_warmup(client);
    EXPECT_TRUE(log.contains("[vesk_lib][WARN] [warmup] api.vesk.app TLS warmup failed: builder error for url (/health)"));

    // The path is appended as it stands, so a trailing slash in the address gives "//health".
    setenv("VESK_PLINOX_API_URL", (service.base_url() + "/").c_str(), 1);
    api_warmup(client);
    EXPECT_EQ(service.count("//health"), 1u);
}

}  // namespace
