// The first external dictation is counted once, against the first-launch
// stamp of config.db.
#include "reporting/funnel.h"

#include <gtest/gtest.h>

#include "config/settings.h"
#include "support/config_db.h"
#include "support/log_capture.h"

namespace {

using namespace vesk_lib;

// Checks how the time since the first launch becomes a coarse bucket and how the first external
// dictation is marked in config.db. stamp_first_launch stores the starting time;
// mark_first_external_dictation measures from it, writes a done marker and answers the bucket, or
// answers nothing if the marker exists, can't be written or the stamp can't be read. The tests
// pass the current time in, so the expected buckets are exact.
class FunnelTest : public vesk_test::ConfigDbTest {};

TEST(FunnelBucket, CoarseTimeSinceTheFirstLaunch) {
    struct Case {
        std::int64_t elapsed;
        const char* bucket;
    };
    // The limits belong to the upper bucket: 59'999 ms is still lt1m and 60'000 ms already lt3m. A
    // negative time, as after a clock was set back, falls into the lowest bucket.
    const Case cases[] = {
        {-5, "lt1m"},        {0, "lt1m"},          {59'999, "lt1m"},    {60'000, "lt3m"},
        {179'999, "lt3m"},   {180'000, "lt6m"},    {360'000, "lt15m"},  {899'999, "lt15m"},
        {900'000, "lt1h"},   {3'599'999, "lt1h"},  {3'600'000, "ge1h"}, {INT64_MAX, "ge1h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.elapsed);
        EXPECT_EQ(funnel::time_bucket(c.elapsed), c.bucket);
    }
}

TEST_F(FunnelTest, MarksTheFirstExternalDictationOnceWithItsBucket) {
    ASSERT_TRUE(config::set_value(conn(), config::k_key_fr_first_launch_ms, "1700000000000"));
    // 200'000 ms have passed since the stamp, between 180'000 and 360'000, hence lt6m.
    EXPECT_EQ(funnel::mark_first_external_dictation(conn(), 1'700'000'200'000), "lt6m");
    EXPECT_EQ(config::get_value(conn(), config::k_key_fr_first_external_done), "1");
    EXPECT_EQ(funnel::mark_first_external_dictation(conn(), 1'700'000'300'000), std::nullopt);
}

TEST_F(FunnelTest, TheFirstLaunchIsStampedOnceAndOnlyBeforeOnboarding) {
    funnel::stamp_first_launch(conn(), 1'700'000'000'000);
    funnel::stamp_first_launch(conn(), 1'700'000'999'000);
    EXPECT_EQ(config::get_value(conn(), config::k_key_fr_first_launch_ms), "1700000000000");

    // With the earlier stamp gone, a missing stamp below can be due to the onboarding flag alone.
    ASSERT_TRUE(conn().execute_batch("DELETE FROM config WHERE key LIKE 'fr_%'"));
    auto cfg = config::load_app_config(conn());
    cfg.onboarding_completed = true;
    ASSERT_TRUE(config::save_app_config(conn(), cfg));
    funnel::stamp_first_launch(conn(), 1'700'000'000'000);
    EXPECT_EQ(config::get_value(conn(), config::k_key_fr_first_launch_ms), std::nullopt);
}

TEST_F(FunnelTest, NothingIsMarkedWithoutAReadableFirstLaunchStamp) {
    struct Case {
        std::optional<std::string> stamp;
        std::optional<std::string> bucket;
    };
    // A stamp has to be a whole decimal number within 64 bits, with an optional sign. The one with
    // a plus equals the time passed in, so 0 ms have elapsed; with -1 it is 1'700'000'000'001 ms,
    // hence ge1h.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"soon", std::nullopt},
        {"", std::nullopt},
        {"+-5", std::nullopt},
        {"17e11", std::nullopt},
        {"99999999999999999999", std::nullopt},  // beyond 64 bits
        {"+1700000000000", "lt1m"},
        {"-1", "ge1h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stamp.value_or("<none>"));
        // Removes the marker along with the stamp, because a marker from one row would silence the
        // next.
        ASSERT_TRUE(conn().execute_batch("DELETE FROM config WHERE key LIKE 'fr_%'"));
        if (c.stamp) {
            ASSERT_TRUE(config::set_value(conn(), config::k_key_fr_first_launch_ms, *c.stamp));
        }
        EXPECT_EQ(funnel::mark_first_external_dictation(conn(), 1'700'000'000'000), c.bucket);
        EXPECT_EQ(config::get_value(conn(), config::k_key_fr_first_external_done).has_value(), c.bucket.has_value());
    }
}

TEST_F(FunnelTest, AnyStoredMarkerCountsAsDone) {
    ASSERT_TRUE(config::set_value(conn(), config::k_key_fr_first_launch_ms, "1700000000000"));
    ASSERT_TRUE(config::set_value(conn(), config::k_key_fr_first_external_done, "yes"));
    EXPECT_EQ(funnel::mark_first_external_dictation(conn(), 1'700'000'000'000), std::nullopt);
}

TEST_F(FunnelTest, AFailedMarkIsLoggedAndAnswersNothing) {
    vesk_test::LogCapture logs;
    ASSERT_TRUE(config::set_value(conn(), config::k_key_fr_first_launch_ms, "1700000000000"));
    // The trigger refuses the marker row alone. The stamp stays readable, so the failure comes
    // from the write and not from a missing bucket.
    ASSERT_TRUE(conn().execute_batch(
        "CREATE TRIGGER no_marker BEFORE INSERT ON config WHEN NEW.key = 'fr_first_external_done' "
        "BEGIN SELECT RAISE(ABORT, 'read-only'); END;"));
    EXPECT_EQ(funnel::mark_first_external_dictation(conn(), 1'700'000'000'000), std::nullopt);
    EXPECT_TRUE(logs.contains("[fr] could not mark the first external dictation: set_value fr_first_external_done"));
}

}  // namespace
