// A run of the real application that is killed leaves its running marker,
// and the next start turns it into one "unclean_exit" diagnostics event in
// the saved queue, whose log tail holds neither the session token nor the
// signed-in e-mail. A start with error reports off keeps no event, yet
// writes its marker.
//
// The uploader's first pass runs as the task starts, and whether the
// application state exists by then depends on how busy the machine is; the
// service double defers every upload, so the queue file shows what would be
// sent whenever that pass comes.

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_session.h"
#include "config/settings.h"

using namespace std::chrono_literals;
using namespace vesk_e2e;

namespace {

constexpr auto k_email = "e2e@example.test";

class Diagnostics : public AppSession {
protected:
    fs::path data_file(const std::string& name) const { return db_path().parent_path() / name; }

    void error_reports(bool on) {
        auto opened = vesk_lib::config::open_app_db(db_path().string());
        ASSERT_TRUE(opened) << opened.error();
        ASSERT_TRUE(vesk_lib::config::set_value(opened->conn, vesk_lib::config::k_key_error_reports,
                                                on ? "true" : "false"));
    }

    nlohmann::json queued() const {
        const auto text = read_all(data_file("diagnostics.json"));
        return text.empty() ? nlohmann::json::array() : nlohmann::json::parse(text, nullptr, false);
    }

    std::vector<nlohmann::json> unclean_exits() const {
        std::vector<nlohmann::json> out;
        for (const auto& event : queued())
            if (event.value("kind", "") == "unclean_exit") out.push_back(event);
        return out;
    }
};

}  // namespace

TEST_F(Diagnostics, AKilledRunIsReportedOnceAtTheNextStartWithAScrubbedLog) {
    sign_in(vesk_lib::config::RecordingMode::PushToTalk);
    service.set_default("/diagnostics", vesk_test::Reply::json(503, R"({"error":"try later"})"));
    // A leftover of an earlier run with reports on, which a run with them off must not keep.
    {
        std::ofstream old(data_file("diagnostics.json"));
        old << R"([{"kind":"audio","title":"t","top_frame":"","message":"m","count":1,"first_at":1,"last_at":1,)"
            << R"("context":{},"log":""}])";
    }
    error_reports(false);
    launch();
    // The queue's writer saves within a second of the change.
    EXPECT_TRUE(eventually([&] { return queued() == nlohmann::json::array(); }, 30s))
        << "nothing is kept with the switch off: " << queued().dump();
    ASSERT_TRUE(fs::exists(data_file("running.marker"))) << "the marker is written whatever the switch says";
    const std::string killed_run = read_all(data_file("running.marker"));
    EXPECT_THAT(killed_run, ::testing::MatchesRegex("1\\.10\\.18 started [0-9]+"));
    app->signal(SIGKILL);
    ASSERT_NE(app->wait_exit(30s), -1);
    ASSERT_TRUE(fs::exists(data_file("running.marker"))) << "a killed run cannot remove it";

    // The next start recognises itself by its log lines, so the last run's
    // log makes way for lines that carried the session and the e-mail, as a
    // careless log line would.
    {
        std::ofstream log(log_file(), std::ios::trunc);
        log << "[auth] request with Authorization: Bearer " << k_session_token << "\n"
            << "[auth] signed in as " << k_email << "\n";
    }
    error_reports(true);
    const auto second_start = std::chrono::steady_clock::now();
    launch();
    EXPECT_TRUE(eventually([&] { return !unclean_exits().empty(); }, 30s));
    const auto reported = unclean_exits();
    ASSERT_EQ(reported.size(), 1u) << queued().dump() << "\n" << log_text();
    EXPECT_EQ(queued().size(), 1u) << queued().dump();
    EXPECT_EQ(reported[0]["message"], "previous run: " + killed_run);
    EXPECT_EQ(reported[0]["title"], "Vesk ended without quitting (crash, force quit or shutdown)");
    const std::string tail = reported[0]["log"];
    EXPECT_THAT(tail, ::testing::HasSubstr("[auth] signed in as ")) << "the tail is this log's";
    EXPECT_THAT(tail, ::testing::Not(::testing::HasSubstr(k_session_token)));
    EXPECT_THAT(tail, ::testing::Not(::testing::HasSubstr(k_email)));
    EXPECT_NE(read_all(data_file("running.marker")), killed_run) << "this run's marker replaces the old one";

    // A quit as from the tray, given all the time it takes: a kill after a
    // short wait would leave the marker too.
    app->signal(SIGTERM);
    ASSERT_NE(app->wait_exit(60s), -1) << "the application did not end\n" << log_text();
    EXPECT_FALSE(fs::exists(data_file("running.marker"))) << "the clean exit removes it";
    EXPECT_EQ(unclean_exits().size(), 1u) << "the clean exit adds none";
    // One pass at the start, the next a minute later: a run that a busy
    // machine kept going past that minute may have made the second.
    const auto minutes_run = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() -
                                                                              second_start);
    EXPECT_LE(service.count("/diagnostics"), 1u + static_cast<std::size_t>(minutes_run.count()))
        << "one pass at the start, the next a minute later";
}
