/*
 * Gives each test its own started shell and an AppState over a database in the shell's data
 * folder, with time and secrets under the test's control. SetUp swaps in the clock and the secret
 * store, starts the shell, opens the database and hands the state to the shell; TearDown undoes
 * this in reverse. The database helpers all go through on_db to that one state, so they see what
 * the application code writes. A failed ASSERT inside a helper leaves only that helper, and the
 * test body runs on.
 */
#pragma once
// A headless application with a real config.db in its data folder, a fake
// secret store for the session, a manual clock, and helpers to lay out take
// files and read the upload queue.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/http.h"
#include "session/session.h"
#include "config/history.h"
#include "config/queues.h"
#include "config/settings.h"
#include "config/store.h"
#include "app/state.h"
#include "platform/fake/memory_secret_store.h"
#include "recordings/recordings.h"
#include "support/shell_harness.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace vesk_test {

// Unix milliseconds. Tests that spell out names such as rec-1700000000000.ogg depend on this
// value.
inline constexpr std::int64_t k_start_ms = 1'700'000'000'000;

// One row of recording_uploads. queue_rows fills it by position, so the fields must stay in the
// order of the columns in its SELECT. A NULL hint becomes nullopt.
struct QueueRow {
    std::string path;
    std::string kind;
    std::string item_id;
    std::optional<std::string> hint;
    std::string meta;
    std::int64_t attempts = 0;
    std::int64_t next_try = 0;
};

class RecordingsTest : public ::testing::Test {
public:
    void SetUp() override {
        // The clock and the store go in before the shell starts, so startup already runs on them.
        // Both swaps also come before the first ASSERT: GoogleTest calls TearDown even when SetUp
        // fails, and it needs the previous ones to put back.
        clock = std::make_shared<vesk_lib::clock::ManualClock>(k_start_ms);
        previous_clock = vesk_lib::clock::install_clock(clock);
        secrets = std::make_shared<vesk::platform::FakeSecretStore>();
        previous_secrets = vesk::platform::install_secret_store(secrets);
        ASSERT_EQ(shell.start(), "");
        auto opened = vesk_lib::config::open_app_db((shell.paths.data_dir / "config.db").string());
        ASSERT_TRUE(opened) << opened.error();
        state = std::make_shared<vesk_lib::lib::AppState>(shell.paths.data_dir, std::move(*opened));
        state->http_client = vesk_lib::api::build_http_client(
            {.total_timeout = std::chrono::milliseconds(3'000), .connect_timeout = std::chrono::milliseconds(1'000)});
        ASSERT_TRUE(shell.handle->manage(state));
    }
    void TearDown() override {
        // The shell stops first, so that it does not run on with the restored clock and secret
        // store.
        shell.stop();
        vesk::platform::install_secret_store(previous_secrets);
        vesk_lib::clock::install_clock(previous_clock);
    }

    const vesk::shell::AppHandle& app() const { return *shell.handle; }
    // Only names the path. put_take creates the folder, and a test may put something else there
    // instead.
    std::filesystem::path folder() const { return shell.paths.data_dir / "recordings"; }

    template <class F>
    auto on_db(F&& f) {
        return state->with_db(std::forward<F>(f));
    }
    // Takes several statements separated by semicolons, as when two tables are emptied in one
    // call.
    void sql(const std::string& statement) {
        auto done = on_db([&](vesk_lib::db::Connection& c) { return c.execute_batch(statement); });
        ASSERT_TRUE(done) << statement << ": " << (done ? "" : done.error().message);
    }
    std::int64_t scalar(const std::string& query) {
        auto n = on_db([&](vesk_lib::db::Connection& c) { return vesk_lib::config::query_count(c, query); });
        EXPECT_TRUE(n) << query << ": " << (n ? "" : n.error());
        return n ? *n : -1;
    }

    // Settings.
    void set_share(bool on) {
        auto saved = on_db([&](vesk_lib::db::Connection& c) {
            // Loads the whole config and changes one field, so the other settings are saved back
            // as they were.
            auto cfg = vesk_lib::config::load_app_config(c);
            cfg.share_recordings = on;
            return vesk_lib::config::save_app_config(c, cfg);
        });
        ASSERT_TRUE(saved) << saved.error();
    }
    void set_language(const std::string& language) {
        ASSERT_TRUE(on_db([&](vesk_lib::db::Connection& c) {
            return vesk_lib::config::write_config_text(c, vesk_lib::config::k_key_language, language);
        }));
    }
    void ack_notice() {
        ASSERT_TRUE(on_db([](vesk_lib::db::Connection& c) {
            return vesk_lib::config::set_flag(c, vesk_lib::config::k_key_recordings_notice_seen);
        }));
    }
    void sign_in(const std::string& token) {
        auto cfg = vesk_lib::auth::load_session_config(*state);
        cfg.api_key = std::string(vesk_lib::auth::k_provider_tag) + token;
        auto saved = vesk_lib::auth::save_session_config(*state, cfg);
        ASSERT_TRUE(saved) << saved.error();
    }
    void sign_out() { ASSERT_TRUE(vesk_lib::auth::clear_session(*state)); }

    // History rows, created at the given time.
    std::int64_t history_row(std::int64_t created_at, const std::string& text = "words") {
        // insert_history is given no time, so the row's creation time comes from the clock. The
        // clock stays at created_at afterwards; a test that needs another time must set it again.
        clock->set_wall_ms(created_at);
        auto id = on_db([&](vesk_lib::db::Connection& c) { return vesk_lib::config::insert_history(c, text, std::nullopt); });
        EXPECT_TRUE(id) << (id ? "" : id.error());
        return id ? *id : -1;
    }
    std::string server_id(std::int64_t row) {
        // A failed lookup marks the test as failed and gives an empty string.
        auto id = on_db([&](vesk_lib::db::Connection& c) { return vesk_lib::config::server_id_for_row(c, row); });
        EXPECT_TRUE(id);
        return id.value_or("");
    }

    // Take files.
    std::filesystem::path put_take(const std::string& name, const std::string& bytes = "OggS take") {
        std::filesystem::create_directories(folder());
        auto p = folder() / name;
        write_file(p, bytes);
        return p;
    }
    std::filesystem::path put_take_at(std::int64_t ms, const std::string& bytes = "OggS take") {
        return put_take("rec-" + std::to_string(ms) + ".ogg", bytes);
    }

    // The upload queue.
    void enqueue(const std::string& path, const std::string& kind, const std::string& item_id,
                 std::optional<std::string> hint = std::nullopt, const std::string& meta = "{}") {
        auto done = on_db([&](vesk_lib::db::Connection& c) {
            return vesk_lib::config::enqueue_upload(c, {path, kind, item_id, std::move(hint), meta, 0});
        });
        ASSERT_TRUE(done) << done.error();
    }
    std::vector<QueueRow> queue_rows() {
        return on_db([](vesk_lib::db::Connection& c) {
            std::vector<QueueRow> rows;
            // Sorted by rowid, so tests can index the rows in the order they were queued.
            auto stmt = c.prepare(
                "SELECT path, kind, item_id, hint, meta, attempts, next_try FROM recording_uploads ORDER BY rowid");
            EXPECT_TRUE(stmt);
            if (!stmt) return rows;
            while (true) {
                auto step = stmt->step();
                if (!step || !*step) break;
                rows.push_back({*stmt->get_text(0), *stmt->get_text(1), *stmt->get_text(2), *stmt->get_opt_text(3),
                                *stmt->get_text(4), *stmt->get_int64(5), *stmt->get_int64(6)});
            }
            return rows;
        });
    }

    ShellHarness shell;
    // Shared with the shell through manage(), so helpers and application code work on the same
    // database.
    std::shared_ptr<vesk_lib::lib::AppState> state;
    std::shared_ptr<vesk_lib::clock::ManualClock> clock;
    std::shared_ptr<vesk_lib::clock::Clock> previous_clock;
    std::shared_ptr<vesk::platform::FakeSecretStore> secrets;
    std::shared_ptr<vesk::platform::SecretStore> previous_secrets;
};

}  // namespace vesk_test
