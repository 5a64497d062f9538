// The pure rules of the service client: Retry-After, the provider switch,
// the request time-out, the header escaping and the bearer-token rule.
#include <gtest/gtest.h>

#include "api/service.h"
#include "api/provider.h"

using namespace vesk_lib::api;

namespace {

// Functions are called directly with fixed values and compared with written-out results, without a
// service double. Together they cover the decisions around a request: where it goes, how long it
// may take, which headers it carries, whether the token goes along and how a wait asked for by the
// service is read. The base address test uses the process environment, so it clears its variable
// at the start and the end.
TEST(RetryAfterSecs, ReadsOnlyPlainSeconds) {
    struct Case {
        const char* value;
        std::optional<std::uint64_t> expected;
    };
    // The largest unsigned 64-bit number is still read, and one more gives nothing instead of
    // wrapping round. Blanks around the digits and a single plus are accepted; a fraction, a unit
    // or a date is not.
    const Case cases[] = {
        {"  120  ", 120},
        {"\t7\t", 7},
        {"+5", 5},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"+", std::nullopt},
        {"++5", std::nullopt},
        {"5 s", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"12\x7f", std::nullopt},
        {"1\xc3\xa9", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(retry_after_value(c.value), c.expected) << '"' << c.value << '"';
}

TEST(RetryAfterSecs, TakesTheFirstHeaderOfAnyCase) {
    Response r;
    EXPECT_EQ(retry_after_secs(r), std::nullopt);
    r.headers = {{"retry-after", "3"}, {"Retry-After", "9"}};
    EXPECT_EQ(retry_after_secs(r), 3u);
    // The first header of that name decides even when it is unreadable: "soon" gives nothing, and
    // the 9 behind it is not tried.
    r.headers = {{"Retry-After", "soon"}, {"Retry-After", "9"}};
    EXPECT_EQ(retry_after_secs(r), std::nullopt);
}

TEST(ApiProviderSwitch, GpuDirectNeedsExactProviderAndNonBlankEndpoint) {
    struct Case {
        const char* provider;
        const char* endpoint;
        bool expected;
    };
    // The provider must match exactly, including case and blanks. The endpoint is only checked for
    // being blank, and the ideographic space counts as blank there.
    const Case cases[] = {
        {"gpu_direct", "https://gpu.example", true},
        {"gpu_direct", "  https://gpu.example  ", true},
        {"gpu_direct", "   ", false},
        {"gpu_direct", "\xe3\x80\x80", false},  // ideographic space only
        {"gpu_direct", "", false},
        {"GPU_DIRECT", "https://gpu.example", false},
        {" gpu_direct", "https://gpu.example", false},
        {"plinox_api", "https://gpu.example", false},
    };
    for (auto& c : cases)
        EXPECT_EQ(gpu_direct_selected(c.provider, c.endpoint), c.expected) << c.provider << " / " << c.endpoint;
}

TEST(ApiBaseUrl, EnvironmentValueIsUsedUnchanged) {
    unsetenv("VESK_PLINOX_API_URL");
    EXPECT_EQ(api_base_url(), "https://api.vesk.app");
    setenv("VESK_PLINOX_API_URL", "http://127.0.0.1:9/", 1);
    EXPECT_EQ(api_base_url(), "http://127.0.0.1:9/");
    // Set but empty is still a value and gives an empty base. The default returns when the
    // variable is unset or, as with the lone byte ff below, not valid UTF-8.
    setenv("VESK_PLINOX_API_URL", "", 1);
    EXPECT_EQ(api_base_url(), "");
    setenv("VESK_PLINOX_API_URL", "http://\xff", 1);
    EXPECT_EQ(api_base_url(), "https://api.vesk.app");
    unsetenv("VESK_PLINOX_API_URL");
}

TEST(DictateTimeout, GrowsOneSecondPerTenThousandBytes) {
    // Thirty seconds plus one for each full 10,000 bytes: 9,999 adds nothing, and 250,000 adds 25
    // to make 55.
    EXPECT_EQ(proxy::dictate_timeout(0), std::chrono::seconds(30));
    EXPECT_EQ(proxy::dictate_timeout(9'999), std::chrono::seconds(30));
    EXPECT_EQ(proxy::dictate_timeout(10'000), std::chrono::seconds(31));
    EXPECT_EQ(proxy::dictate_timeout(250'000), std::chrono::seconds(55));
}

TEST(DictateHeaders, EscapesNonAsciiAsUtf16Units) {
    // A character beyond 16 bits takes two escapes, a surrogate pair, as the second case shows.
    // The delete character 7f is escaped although it is ASCII, while the quotes of the JSON stay
    // as they are.
    EXPECT_EQ(proxy::escape_header_json("{\"t\":\"caf\xc3\xa9\"}"), "{\"t\":\"caf\\u00e9\"}");
    EXPECT_EQ(proxy::escape_header_json("\xf0\x9f\x98\x80"), "\\ud83d\\ude00");
    EXPECT_EQ(proxy::escape_header_json("a\x7f"), "a\\u007f");
}

TEST(DictateHeaders, PlainFieldsWithNonAsciiGetNoHeader) {
    // The literal is split because the a of "ais" is a hex digit and would otherwise be read as
    // part of the \xa7 escape.
    EXPECT_EQ(proxy::header_name_for_field("plinox_translate_to", "fran\xc3\xa7" "ais"), std::nullopt);
    EXPECT_EQ(proxy::header_name_for_field("plinox_translate_to", "fr"), (Header{"X-Plinox-Translate-To", "fr"}));
    // This field gets no header even when its value is plain ASCII.
    EXPECT_EQ(proxy::header_name_for_field("plinox_languages", "en,de"), std::nullopt);
}

TEST(GpuBearerRule, OnlyHttpsOrLoopback) {
    struct Case {
        const char* url;
        bool expected;
    };
    // Over plain http the whole 127 range counts as loopback, but a host name that merely begins
    // with 127 does not, nor does a private address such as 10.0.0.2. An address without a scheme
    // is refused.
    const Case cases[] = {
        {"https://gpu.example/v1/audio/transcriptions", true},
        {"HTTPS://gpu.example/x", true},
        {"http://127.0.0.1:8000/v1/audio/transcriptions", true},
        {"http://127.3.4.5/x", true},
        {"http://localhost:8000/x", true},
        {"http://[::1]:8000/x", true},
        {"http://gpu.lan:8000/x", false},
        {"http://127.example.com/x", false},
        {"http://10.0.0.2/x", false},
        {"gpu.lan/x", false},
    };
    for (auto& c : cases) EXPECT_EQ(provider::bearer_allowed(c.url), c.expected) << c.url;
}

TEST(GpuEndpointUrl, TrailingSlashesGoAndAPathStays) {
    EXPECT_EQ(provider::gpu_url("http://h:1"), "http://h:1/v1/audio/transcriptions");
    EXPECT_EQ(provider::gpu_url("http://h:1///"), "http://h:1/v1/audio/transcriptions");
    EXPECT_EQ(provider::gpu_url("http://h:1/base/"), "http://h:1/base/v1/audio/transcriptions");
}

}  // namespace
