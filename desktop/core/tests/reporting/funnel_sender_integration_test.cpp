// The first-use funnel's events sent to the service double: who may send,
// what the request carries, how failures are logged, and that the first
// external dictation is counted once whether or not its event can be sent.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "reporting/funnel.h"
#include "slots/slots.h"
#include "support/account_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace {

using namespace vesk_lib;
using vesk_test::eventually;
using vesk_test::Reply;

// Runs the funnel's events through the installed sender to a service double. An event is logged in
// any case, but a request to /events follows only if usage counts are on and a session exists.
// Requests arrive some time after the call, so the tests wait for the request count to grow before
// they look at the last one. The marker for the first external dictation is stored independently
// of sending, and it keeps a later call from reporting again.
class FunnelSender : public vesk_test::AccountFixture {
protected:
    void SetUp() override {
        AccountFixture::SetUp();
        funnel::install_funnel_sender();
    }
    // The slot is reached through a global accessor and would outlast this fixture, so it is
    // emptied before the account state behind it is torn down.
    void TearDown() override {
        slots::slots().send_funnel_event = nullptr;
        AccountFixture::TearDown();
    }
    // Loads the whole record and saves it back with one field changed, so the session's fields
    // stay as they were.
    void usage_counts(bool on) {
        auto saved = on_db([&](db::Connection& c) {
            auto cfg = config::load_app_config(c);
            cfg.usage_counts = on;
            return config::save_app_config(c, cfg);
        });
        ASSERT_TRUE(saved) << saved.error();
    }
    void sign_out() {
        auto cleared = auth::clear_session(*state);
        ASSERT_TRUE(cleared) << cleared.error();
    }
};

TEST_F(FunnelSender, SendsOnlyWithUsageCountsAndASession) {
    struct Case {
        const char* name;
        bool signed_in;
        bool counts;
        const char* event;
        std::optional<std::string> bucket;
        std::optional<std::string> body;  // none: nothing is sent
    };
    // The bucket is left out of the body when there is none, rather than sent as null. The last
    // two rows each lack one of the two conditions, which shows that neither is enough alone.
    const Case cases[] = {
        {"first dictation", true, true, "first_external_dictation", "lt3m",
         R"({"bucket":"lt3m","event":"first_external_dictation"})"},
        {"sign-in", true, true, "signin_completed", std::nullopt, R"({"event":"signin_completed"})"},
        {"usage counts off", true, false, "signin_completed", std::nullopt, std::nullopt},
        {"signed out", false, true, "first_external_dictation", "lt1m", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The double keeps its count across rows, so a row is judged by the growth from here.
        const auto before = service.count("/events");
        if (c.signed_in) {
            sign_in("tok-1");
        } else {
            sign_out();
        }
        usage_counts(c.counts);
        vesk_test::LogCapture logs;

        // The answer says whether the event was taken for sending, not that it arrived; arrival is
        // waited for below.
        const bool took = track_funnel_event(app(), c.event, c.bucket);

        // Expected for events that are not sent as well; a missing bucket is written as a dash.
        EXPECT_TRUE(logs.contains(std::string("[fr] event=") + c.event + " bucket=" + c.bucket.value_or("-")));
        EXPECT_EQ(took, c.body.has_value());
        if (!c.body) {
            EXPECT_EQ(service.count("/events"), before) << "nothing is started when it is not taken";
            continue;
        }
        ASSERT_TRUE(eventually([&] { return service.count("/events") == before + 1; }));
        const auto sent = service.requests("/events").back();
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.header("Authorization"), "Bearer tok-1");
        EXPECT_EQ(sent.header("Content-Type"), "application/json");
        EXPECT_EQ(sent.body, *c.body);
    }
}

TEST_F(FunnelSender, AFailedRequestIsLoggedAndNotSentAgain) {
    struct Case {
        const char* name;
        Reply reply;
        std::optional<std::string> warning;
    };
    // A status without a known phrase is still logged with its number. For a dropped connection
    // the table holds just the start of the line, since the error text after it is not compared.
    const Case cases[] = {
        {"taken", Reply::json(200, "{}"), std::nullopt},
        {"refused", Reply::error(404, "not_found"), "[fr] /events answered 404 Not Found"},
        {"a status without a phrase", Reply::json(599, "{}"), "[fr] /events answered 599 <unknown status code>"},
        {"no answer", Reply::dropped(), "[fr] /events failed: "},
    };
    sign_in("tok-1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vesk_test::LogCapture logs;
        // A dropped connection is tried once more by the client.
        service.queue("/events", c.reply.drop ? 2 : 1, c.reply);
        // Called directly instead of through the slot. The log is read right after it, so the
        // request has to be finished when this returns.
        post_funnel_event(state->http_client, "tok-1", R"({"event":"signin_completed"})");
        if (c.warning) {
            EXPECT_TRUE(logs.contains(*c.warning));
        } else {
            EXPECT_TRUE(logs.matching("[fr] /events").empty());
        }
    }
}

TEST_F(FunnelSender, TheFirstExternalDictationIsCountedOnceWhetherOrNotItsEventCanBeSent) {
    // Looks at the presence of the marker row, not at its value.
    const auto marked = [this] { return stored(config::k_key_fr_first_external_done).has_value(); };
    struct Case {
        const char* name;
        bool counts;
        bool signed_in;
        bool sent;
    };
    const Case cases[] = {
        {"usage counts off", false, true, false},
        {"signed out", true, false, false},
        {"counts on and a session", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the marker of the previous row would end the report before it reached the
        // conditions under test.
        ASSERT_TRUE(on_db([](db::Connection& conn) {
            return conn.execute_batch("DELETE FROM config WHERE key = 'fr_first_external_done'").has_value();
        }));
        // 100'000 ms lie between 60'000 and 180'000, hence lt3m below. That leaves a slow run 80
        // seconds before the bucket would change.
        store(config::k_key_fr_first_launch_ms, std::to_string(clock::now_ms() - 100'000));
        usage_counts(c.counts);
        if (c.signed_in)
            sign_in("tok-1");
        else
            sign_out();
        const std::size_t sent_before = service.count("/events");
        vesk_test::LogCapture logs;
        funnel::report_first_external_dictation(app(), *state);
        EXPECT_TRUE(marked()) << "counted before anything is known about sending";
        // The bucket is worked out and logged in all three rows, including those where sending is
        // not possible.
        EXPECT_EQ(logs.matching("[fr] event=first_external_dictation bucket=lt3m").size(), 1u);
        if (c.sent) {
            ASSERT_TRUE(eventually([&] { return service.count("/events") == sent_before + 1; }));
            EXPECT_EQ(service.requests("/events").back().body, R"({"bucket":"lt3m","event":"first_external_dictation"})");
        }

        // Later dictations, even once sending is allowed, neither log nor send it.
        usage_counts(true);
        sign_in("tok-1");
        // Usage counts and a session are both in place now, so the stored marker is what holds
        // this call back.
        funnel::report_first_external_dictation(app(), *state);
        // This capture was opened before the first report, so one line in total means that the
        // second call added none.
        EXPECT_EQ(logs.matching("[fr] event=").size(), 1u);
        EXPECT_EQ(service.count("/events"), sent_before + (c.sent ? 1u : 0u));
    }
}

}  // namespace
