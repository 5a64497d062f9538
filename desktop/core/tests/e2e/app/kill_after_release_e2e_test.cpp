// A take whose key was released survives the application being killed: at
// moments from just after the release to well into its request the real
// application is killed, and each time its take is already on disk, whole
// and queued; the next start sends every one of them to History.

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_session.h"
#include "audio/ogg_pages.h"

using namespace std::chrono_literals;
using namespace vesk_e2e;

namespace {

class KilledAfterRelease : public AppSession {
protected:
    // The start recognises itself by its log lines: the last run's log is
    // set aside first and kept for the failure messages.
    void relaunch() {
        earlier_logs += log_text();
        std::error_code ec;
        fs::remove(log_file(), ec);
        launch();
        // The main window comes to the front as the page boots.
        ASSERT_TRUE(xdotool("windowactivate --sync " + editor_xid + " >/dev/null 2>&1"));
    }

    std::vector<fs::path> take_files() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(db_path().parent_path() / "recordings", ec))
            out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }

    // A whole take: Ogg pages from the first byte to a last page that ends the stream.
    static std::string whole_take_problem(const fs::path& file) {
        const std::string bytes = read_all(file);
        const auto parsed = vesk_test::parse_ogg(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        if (!parsed.error.empty()) return parsed.error;
        if (parsed.pages.empty() || (parsed.pages.back().type & 0x04) == 0) return "the stream has no end";
        return "";
    }

    std::string all_logs() const { return earlier_logs + log_text(); }

    std::string earlier_logs;
};

}  // namespace

TEST_F(KilledAfterRelease, EveryTakeReleasedBeforeAKillReachesHistoryAfterTheRestart) {
    // The service answers nothing while the application is killed: each take
    // is waiting for its answer, or not yet sent, when the kill comes.
    service.hold_answers();
    sign_in(vesk_lib::config::RecordingMode::PushToTalk);
    launch();
    focus_editor();

    std::int64_t takes = 0;
    for (const auto after_release : {100ms, 500ms, 2000ms}) {
        SCOPED_TRACE("killed " + std::to_string(after_release.count()) + " ms after the release");
        if (takes > 0) relaunch();
        auto take = play_take();
        ASSERT_TRUE(xdotool("keydown Control_L"));
        std::this_thread::sleep_for(2200ms);
        ASSERT_TRUE(xdotool("keyup Control_L"));
        std::this_thread::sleep_for(after_release);
        app->signal(SIGKILL);
        ASSERT_NE(app->wait_exit(10s), -1);
        ++takes;

        // Every take so far is a whole file with its row in the retry queue.
        EXPECT_EQ(retry_rows(), takes) << all_logs();
        const auto files = take_files();
        EXPECT_EQ(static_cast<std::int64_t>(files.size()), takes) << all_logs();
        for (const auto& file : files) EXPECT_EQ(whole_take_problem(file), "") << file;
    }

    // Back, and answering: the retry worker's first pass, 30 s after the start, sends them.
    service.set_default("/dictate", vesk_test::Reply::json(200, R"({"text":"kept through the kill"})"));
    service.let_go();
    relaunch();
    EXPECT_TRUE(eventually([&] { return retry_rows() == 0; }, 90s)) << all_logs();
    EXPECT_THAT(history_texts(), ::testing::ElementsAre(::testing::HasSubstr("kept through the kill"),
                                                        ::testing::HasSubstr("kept through the kill"),
                                                        ::testing::HasSubstr("kept through the kill")))
        << all_logs();
    EXPECT_THAT(log_text(), ::testing::HasSubstr("take(s) cut off by the last exit, to send again"));
    expect_session_sent();
}
