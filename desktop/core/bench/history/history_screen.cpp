// How long the main window's history screen takes to draw with many rows in
// config.db, beside the same screen with 100: a returning, signed-in user's
// start with that many history rows, timed by the page itself until the
// browser has drawn the list's first page, then "Show older" until the next
// page is drawn. Each round starts the application once per size, the sizes
// one after another, so a loaded machine weighs on every size alike.
//
// Runs on a private desktop and is no test of the suite:
//   scripts/with-desktop taskset -c 2-7 build/desktop/core/bench/vesk_history_screen_bench
// VESK_BENCH_ROUNDS (5 by default) sets the rounds, VESK_BENCH_HISTORY_ROWS
// the sizes ("100,200,10000" by default); the smallest size with a figure is
// its anchor (200 for "Show older", which 100 rows do not offer). VESK_E2E_APP
// runs another build of the application.
// It prints, per size, min / median / max of: the page's time from its start
// until the list was drawn, the time from the application's start until that
// line was in the log, and "Show older" until its rows were drawn.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/app/app_session.h"
#include "spread.h"
#include "support/history_rows.h"

using namespace std::chrono_literals;
using namespace vesk_e2e;

namespace {

const std::regex k_first_drawn(R"(\[ui\] history drew (\d+) rows (\d+) ms after the page started)");
const std::regex k_older_drawn(R"(\[ui\] history drew (\d+) rows (\d+) ms after Show older)");

int rounds() {
    const char* v = std::getenv("VESK_BENCH_ROUNDS");
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 5;
}

std::vector<std::int64_t> sizes() {
    const char* v = std::getenv("VESK_BENCH_HISTORY_ROWS");
    std::istringstream list(v != nullptr && *v != '\0' ? v : "100,200,10000");
    std::vector<std::int64_t> out;
    for (std::string item; std::getline(list, item, ',');) out.push_back(std::stoll(item));
    return out;
}

struct Figures {
    std::vector<double> page_ms;     // the page's own clock, start to list drawn
    std::vector<double> launch_ms;   // the application's start to the line in the log
    std::vector<double> older_ms;    // "Show older" to its rows drawn
};

using vesk_bench::Spread;

std::optional<std::smatch> find(const std::string& text, const std::regex& line) {
    std::smatch m;
    if (!std::regex_search(text, m, line)) return std::nullopt;
    return m;
}

class HistoryScreen : public AppSession {
protected:
    // A fresh user folder, signed in, with `rows` history rows.
    void fresh_user(std::int64_t rows) {
        for (const char* sub : {"home", "data", "state", "cache", "config"}) {
            fs::remove_all(dir / sub);
            fs::create_directories(dir / sub);
        }
        fs::create_directories(db_path().parent_path());
        sign_in(vesk_lib::config::RecordingMode::PushToTalk);
        if (HasFatalFailure()) return;
        auto opened = vesk_lib::config::open_app_db(db_path().string());
        ASSERT_TRUE(opened) << opened.error();
        auto filled = vesk_test::fill_history(opened->conn, {.live = rows});
        ASSERT_TRUE(filled) << filled.error().message;
    }

    void one_start(std::int64_t rows, Figures& out) {
        fresh_user(rows);
        if (HasFatalFailure()) return;
        const auto started = std::chrono::steady_clock::now();
        spawn_app();
        std::optional<std::smatch> first;
        ASSERT_TRUE(eventually(
            [&] {
                first = find(log_text(), k_first_drawn);
                return first.has_value();
            },
            120s))
            << log_text();
        const auto seen = std::chrono::steady_clock::now();
        const std::int64_t drawn = std::stoll((*first)[1]);
        out.page_ms.push_back(std::stod((*first)[2]));
        out.launch_ms.push_back(std::chrono::duration<double, std::milli>(seen - started).count());

        // A single page has no older rows to show.
        if (drawn < rows) {
            ASSERT_TRUE(eventually([&] { return press("push button", "Show older"); }, 60s))
                << read_all(dir / "press.txt");
            std::optional<std::smatch> older;
            ASSERT_TRUE(eventually(
                [&] {
                    older = find(log_text(), k_older_drawn);
                    return older.has_value();
                },
                60s))
                << log_text();
            out.older_ms.push_back(std::stod((*older)[2]));
        }
        app.reset();
    }
};

// The anchor of each figure is the first size that has it: "Show older" has
// nothing to show with a single page.
void print(const char* what, const std::map<std::int64_t, Figures>& all, std::vector<double> Figures::*field) {
    std::int64_t anchor = -1;
    Spread base;
    for (const auto& [rows, figures] : all) {
        if ((figures.*field).empty()) continue;
        const Spread s = vesk_bench::spread_of(figures.*field);
        if (anchor < 0) {
            anchor = rows;
            base = s;
        }
        std::printf("%-34s %7lld rows  min %7.1f  median %7.1f  max %7.1f ms   median %lld : %lld = %.2f\n", what,
                    static_cast<long long>(rows), s.min, s.median, s.max, static_cast<long long>(rows),
                    static_cast<long long>(anchor), base.median > 0 ? s.median / base.median : 0.0);
    }
}

TEST_F(HistoryScreen, FirstDrawAndShowOlder) {
    const auto wanted = sizes();
    ASSERT_FALSE(wanted.empty());
    std::map<std::int64_t, Figures> all;
    for (int round = 0; round < rounds(); ++round) {
        for (std::int64_t rows : wanted) {
            one_start(rows, all[rows]);
            if (HasFatalFailure()) return;
        }
    }
    print("page start -> list drawn", all, &Figures::page_ms);
    print("application start -> line logged", all, &Figures::launch_ms);
    print("Show older -> next page drawn", all, &Figures::older_ms);
}

}  // namespace
