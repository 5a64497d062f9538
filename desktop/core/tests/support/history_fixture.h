/*
 * Runs the history commands end to end: call sends a page message through the started application,
 * and the row helpers look at the same database through the shared state. SetUp prepares the
 * clock, the state, the handler, the hook and the commands before it starts the harness. Erase
 * threads sleep on the manual clock, so a test pairs advance_with_sleepers, which wakes them, with
 * settle, which gives them time to write before rows are counted.
 */
#pragma once
// An application with a config.db file, the history commands attached and
// the process clock replaced by a manual one, for the delete, undo and
// erase tests.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "config/history.h"
#include "config/store.h"
#include "app/dispatcher.h"
#include "commands/history_commands.h"
#include "support/page_call.h"
#include "app/state.h"
#include "support/shell_harness.h"
#include "util/clock.h"

namespace vesk_test {

class HistoryFixture : public ::testing::Test {
protected:
    void SetUp() override {
        clock = std::make_shared<vesk_lib::clock::ManualClock>();
        previous_clock = vesk_lib::clock::install_clock(clock);
        auto opened = vesk_lib::config::open_app_db((h.paths.data_dir / "config.db").string());
        ASSERT_TRUE(opened) << opened.error();
        state = std::make_shared<vesk_lib::lib::AppState>(h.paths.data_dir, std::move(*opened));
        h.builder.invoke_handler(vesk_lib::lib::invoke_handler);
        // Reads the state member when the hook runs, not now, so state must be set before the
        // start.
        h.builder.setup([this](const vesk::shell::AppHandle& app) {
            app.manage(state);
            return vesk_lib::Status{};
        });
        vesk_lib::lib::register_injected_state<vesk_lib::lib::AppState>("state");
        vesk_lib::lib::register_history_commands();
        ASSERT_EQ(h.start(), "");
    }
    void TearDown() override {
        using namespace std::chrono_literals;
        // Lets every erase thread still asleep wake and end.
        for (int i = 0; i < 200 && clock->sleepers() > 0; ++i) {
            // One manual second per round, up to 200 in all, with a real millisecond for woken
            // threads to run. A thread that sleeps again is caught by a later round, and the limit
            // keeps a stuck one from hanging the test run.
            clock->advance(1s);
            std::this_thread::sleep_for(1ms);
        }
        // The application stops while the manual clock is still installed; the previous clock
        // comes back last.
        h.stop();
        vesk_lib::lib::reset_command_registry_for_tests();
        vesk_lib::clock::install_clock(previous_clock);
    }

    // The answer's value, or {"error": text} for a rejection.
    vesk_lib::Json call(const std::string& cmd, const vesk_lib::Json& args = vesk_lib::Json::object()) {
        // Text that is not JSON, such as the "<no answer>" of a timed-out wait, parses to a
        // discarded value instead of throwing, and the next check catches it.
        const auto m = vesk_lib::Json::parse(answer_to(h, cmd, args.dump()), nullptr, false);
        if (!m.is_object()) return "<no answer>";
        // A missing "ok" counts as a rejection, and a rejection without a text gives {"error":
        // null}.
        if (!m.value("ok", false)) return vesk_lib::Json{{"error", m.value("error", vesk_lib::Json())}};
        return m.value("value", vesk_lib::Json());
    }
    // The same shape that call gives for a rejection, so the two compare directly.
    static vesk_lib::Json error(const std::string& text) { return vesk_lib::Json{{"error", text}}; }

    std::int64_t add(const std::string& text, std::optional<std::string> pair = std::nullopt) {
        return state->with_db(
            [&](vesk_lib::db::Connection& c) { return *vesk_lib::config::insert_history(c, text, pair); });
    }
    void sql(const std::string& batch) {
        ASSERT_TRUE(state->with_db([&](vesk_lib::db::Connection& c) { return c.execute_batch(batch); }));
    }
    std::int64_t count(const std::string& where) {
        return state->with_db([&](vesk_lib::db::Connection& c) {
            return *vesk_lib::config::query_count(c, "SELECT COUNT(*) FROM history WHERE " + where);
        });
    }
    std::int64_t live() { return count("deleted_at IS NULL AND delete_staged_at IS NULL"); }
    std::int64_t staged() { return count("delete_staged_at IS NOT NULL"); }
    // An erased row stays in the table with its text emptied. A row with a deletion time that
    // still has text is not counted here, nor in live.
    std::int64_t erased() { return count("deleted_at IS NOT NULL AND text = ''"); }

    // Waits until `n` erase threads are asleep, then moves the clock.
    void advance_with_sleepers(int n, std::chrono::milliseconds d) {
        while (clock->sleepers() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The wait above has no limit, so n must be a number of sleepers that will be reached.
        clock->advance(d);
    }
    // Waits for the threads that woke to finish their commit.
    void settle(int still_asleep) {
        while (clock->sleepers() > still_asleep) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A thread leaves the sleeper count when it wakes, before its commit is done. With three
        // asleep and one due, settle(2) passes the loop at two sleepers, and this pause covers the
        // write.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    vesk_test::ShellHarness h;
    std::shared_ptr<vesk_lib::lib::AppState> state;
    std::shared_ptr<vesk_lib::clock::ManualClock> clock;
    std::shared_ptr<vesk_lib::clock::Clock> previous_clock;
};

}  // namespace vesk_test
