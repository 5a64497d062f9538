// The running marker in a data folder: what a left marker adds to the
// diagnostics queue and what the new one holds.
#include "feedback/running_marker.h"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "feedback/diagnostics_queue.h"
#include "reporting/diagnostics_switch.h"
#include "support/config_db.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace vesk_lib;
using diagnostics::QueueLock;
namespace fs = std::filesystem;

// Checks renew_running_marker against a temporary folder and the diagnostics queue shared by the
// whole process. Each case sets the error-reports switch, empties the queue, leaves or removes a
// marker, and then renews it. The results are read from the queue, the saved diagnostics.json and
// the marker file. Because the queue and the switch outlive a test, the fixture resets the switch
// before and both afterwards.
class RunningMarker : public vesk_test::ConfigDbTest {
protected:
    void SetUp() override {
        ConfigDbTest::SetUp();
        diagnostics::reset_error_reports_for_tests();
        reports(true);
    }
    void TearDown() override {
        diagnostics::reset_queue_for_tests();
        diagnostics::reset_error_reports_for_tests();
        ConfigDbTest::TearDown();
    }
    // Storing the setting is followed by applying it from the same database, so the switch matches
    // the stored value before a case runs.
    void reports(bool on) {
        ASSERT_TRUE(config::set_value(conn(), config::k_key_error_reports, on ? "true" : "false"));
        diagnostics::apply_error_reports_setting(conn());
    }
    void empty_queue() {
        // The file goes first, since load_queue reads this folder and would bring back the event
        // an earlier case flushed there.
        fs::remove(dir / "diagnostics.json");
        QueueLock lock;
        diagnostics::load_queue(lock, dir.path());
    }
    // Returns a copy made under the lock, so callers can inspect the events after the lock is
    // released.
    static std::vector<diagnostics::Event> events() {
        QueueLock lock;
        return lock.events();
    }

    fs::path marker() const { return dir / "running.marker"; }

};

TEST_F(RunningMarker, ALeftMarkerIsQueuedWithItsTextAndReplaced) {
    struct Case {
        const char* name;
        bool reports_on;
        // No value means no marker file at all, which differs from an empty file.
        std::optional<std::string> left;
        std::optional<std::string> message;  // of the one event, none for no event
    };
    // An empty marker still counts as an unclean end and gives the bare prefix. Bytes that are not
    // UTF-8 queue nothing, as does a left marker while reports are off. The length 10 covers two
    // raw bytes and the eight of " started".
    const Case cases[] = {
        {"clean exit before", true, std::nullopt, std::nullopt},
        {"killed run", true, "1.10.17 started 1700000000000", "previous run: 1.10.17 started 1700000000000"},
        {"any text, trimmed", true, "\u00a0 half written\n", "previous run: half written"},
        {"empty", true, "", "previous run: "},
        {"not text", true, std::string("\xff\xfe started", 10), std::nullopt},
        {"killed run with reports off", false, "1.10.17 started 1700000000000", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reports(c.reports_on);
        empty_queue();
        fs::remove(marker());
        if (c.left) vesk_test::write_file(marker(), *c.left);

        // The time is passed in, so first_at and the new marker's text can be compared exactly.
        diagnostics::renew_running_marker(dir.path(), "1.10.18", 1'700'000'123'456);

        const auto queued = events();
        if (c.message) {
            ASSERT_EQ(queued.size(), 1u);
            EXPECT_EQ(queued[0].kind, "unclean_exit");
            EXPECT_EQ(queued[0].title, "Vesk ended without quitting (crash, force quit or shutdown)");
            EXPECT_EQ(queued[0].top_frame, "");
            EXPECT_EQ(queued[0].message, *c.message);
            EXPECT_EQ(queued[0].first_at, 1'700'000'123'456u);
            EXPECT_TRUE(queued[0].context["extra"]["meeting_id"].is_null());
            EXPECT_TRUE(queued[0].context["extra"]["dictation_id"].is_null());
            // The flush has to succeed before the file is read, or the check could run ahead of
            // the save.
            EXPECT_TRUE(diagnostics::flush_queue());
            EXPECT_NE(vesk_test::read_file(dir / "diagnostics.json").find(*c.message), std::string::npos)
                << "the event is saved as it is queued";
        } else {
            EXPECT_TRUE(queued.empty());
        }
        // Holds for every row: the new marker is written even when the old one was absent,
        // unreadable or not reported.
        EXPECT_EQ(vesk_test::read_file(marker()), "1.10.18 started 1700000123456");
    }
}

TEST_F(RunningMarker, AMarkerThatCannotBeWrittenIsLoggedAndTheStartGoesOn) {
    empty_queue();
    vesk_test::LogCapture logs;
    // This folder is never created, so the write fails; the call must still return and queue
    // nothing.
    const auto missing = dir / "gone";
    diagnostics::renew_running_marker(missing, "1.10.18", 5);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(logs.contains("[diagnostics] marker not written: ")) << "no folder to write it in";
}

}  // namespace
