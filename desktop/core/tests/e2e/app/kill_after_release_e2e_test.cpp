// A take whose key was released survives the application being killed: at
// moments from just after the release to well into its request the real
// application is killed, and each time its take is already on disk, whole
// and queued; the next start sends every one of them to History. The
// moments are the application's own steps, not times after the release,
// which a busy machine would reach at other steps.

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

    // Kept: the pipeline has said what it captured, its first step after
    // the take went to disk. Then it says it sends the request, whose
    // answer the service holds (the double's threads may all be held by
    // then, so the service need not see it); then the request has waited
    // two seconds.
    const auto kept = [&] { expect_logged_again("[pipeline] captured ", 0); };
    const auto requested = [&] {
        kept();
        expect_logged_again("[pipeline] dictating via ", 0);
    };
    const auto well_into_the_request = [&] {
        requested();
        std::this_thread::sleep_for(2s);
    };
    struct Moment {
        const char* what;
        std::function<void()> reached;
    };
    const Moment moments[] = {{"as soon as the take is kept", kept},
                              {"once its request is waiting for the answer", requested},
                              {"well into its request", well_into_the_request}};

    std::int64_t takes = 0;
    for (const auto& moment : moments) {
        SCOPED_TRACE(std::string("killed ") + moment.what);
        if (takes > 0) relaunch();
        dictate_a_take(vesk_lib::config::RecordingMode::PushToTalk);
        moment.reached();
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
    EXPECT_TRUE(eventually([&] { return retry_rows() == 0; }, 120s)) << all_logs();
    EXPECT_THAT(history_texts(), ::testing::ElementsAre(::testing::HasSubstr("kept through the kill"),
                                                        ::testing::HasSubstr("kept through the kill"),
                                                        ::testing::HasSubstr("kept through the kill")))
        << all_logs();
    EXPECT_THAT(log_text(), ::testing::HasSubstr("take(s) cut off by the last exit, to send again"));
    expect_session_sent();
}
