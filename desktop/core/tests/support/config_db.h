/*
 * Puts a database file and a store over it behind each test, with time that moves only when the
 * test moves it. The clock goes in before the file is opened, so opening and later inserts run
 * under manual time. The helpers report database errors as non-fatal failures.
 */
#pragma once
// A config.db in a private folder, opened through the real opener, with the
// process clock replaced by a manual one for the test's lifetime.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "config/history.h"
#include "config/store.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace vesk_test {

class ConfigDbTest : public ::testing::Test {
public:
    void SetUp() override {
        clock = std::make_shared<vesk_lib::clock::ManualClock>(1'700'000'000'000);
        previous_clock = vesk_lib::clock::install_clock(clock);
        auto opened = vesk_lib::config::open_app_db((dir / "config.db").string());
        ASSERT_TRUE(opened) << opened.error();
        store = std::make_unique<vesk_lib::config::ConfigStore>(std::move(*opened));
    }
    // Runs even when SetUp stopped at a failed open, so the old clock is saved before that check.
    void TearDown() override { vesk_lib::clock::install_clock(previous_clock); }

    vesk_lib::db::Connection& conn() { return store->conn; }
    std::int64_t scalar(const std::string& sql) {
        auto n = vesk_lib::config::query_count(conn(), sql);
        EXPECT_TRUE(n) << sql << ": " << (n ? "" : n.error());
        // -1 marks a failed query, since no COUNT gives it.
        return n ? *n : -1;
    }
    std::int64_t insert(const std::string& text, std::optional<std::string> pair = std::nullopt) {
        auto id = vesk_lib::config::insert_history(conn(), text, pair);
        EXPECT_TRUE(id) << (id ? "" : id.error());
        return id ? *id : -1;
    }

    TempDir dir;
    std::shared_ptr<vesk_lib::clock::ManualClock> clock;
    std::shared_ptr<vesk_lib::clock::Clock> previous_clock;
    // Declared after dir, so the store is destroyed before the folder object.
    std::unique_ptr<vesk_lib::config::ConfigStore> store;
};

}  // namespace vesk_test
