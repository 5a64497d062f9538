// The error-report switch read from the settings of a config.db file.
#include "reporting/diagnostics_switch.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "support/config_db.h"
#include "support/log_capture.h"

using namespace vesk_lib;

namespace {

// Applies a series of stored settings to the error-report switch and checks after each one whether
// it is on, what was logged and how often the error queue was discarded. The fixture counts
// discards through a callback of its own, and the test compares that count with the module's
// counter. The rows form one sequence: the switch keeps its state from row to row, so a row's log
// line and running total depend on the rows before it.
class ErrorReportsSwitch : public vesk_test::ConfigDbTest {
protected:
    void SetUp() override {
        ConfigDbTest::SetUp();
        diagnostics::reset_error_reports_for_tests();
        diagnostics::set_error_queue_discarder([this] { ++discards; });
    }
    void TearDown() override {
        diagnostics::reset_error_reports_for_tests();
        ConfigDbTest::TearDown();
    }
    // A missing value deletes the row, so that a setting left by the previous case can't decide
    // the next one.
    void put(std::string_view key, const std::optional<std::string>& value) {
        if (value) {
            ASSERT_TRUE(config::set_value(conn(), key, *value));
        } else {
            ASSERT_TRUE(conn().execute("DELETE FROM config WHERE key = ?1", key));
        }
    }
    int discards = 0;
};

}  // namespace

TEST_F(ErrorReportsSwitch, FollowsTheUsersChoiceElseTheAccountsFlag) {
    struct Case {
        const char* name;
        std::optional<std::string> error_reports;
        std::optional<std::string> server_diagnostics;
        bool on;
        int discards_after;  // running total: a queue is emptied when the switch goes off
        bool logged;         // the line is written only when the switch changes
    };
    // The first row discards once although the switch was not on before, and logs nothing. Turning
    // on adds no discard; each later turn to off adds one, giving 2 and then 3.
    const Case cases[] = {
        {"nothing stored", std::nullopt, std::nullopt, false, 1, false},
        {"the account allows", std::nullopt, "true", true, 1, true},
        {"the user refuses what the account allows", "false", "true", false, 2, true},
        {"still off", "false", "true", false, 2, false},
        {"the user allows", "true", std::nullopt, true, 2, true},
        {"still on", "true", "false", true, 2, false},
        {"the account flag of another text", std::nullopt, "TRUE", false, 3, true},
        {"the account flag as a number", std::nullopt, "1", false, 3, false},
    };
    // The module's counter may not start at zero, so its growth from here is what is compared.
    const auto discards_before = diagnostics::error_queue_discards();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(config::k_key_error_reports, c.error_reports);
        put(config::k_key_server_diagnostics, c.server_diagnostics);
        // Opened anew for each row and after the settings are written, so the count below covers
        // this one call.
        vesk_test::LogCapture logs;
        diagnostics::apply_error_reports_setting(conn());
        EXPECT_EQ(diagnostics::error_reports_on(), c.on);
        EXPECT_EQ(logs.matching("[diagnostics] error reports ").size(), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_TRUE(logs.contains(std::string("[diagnostics] error reports ") + (c.on ? "on" : "off")));
        }
        EXPECT_EQ(discards, c.discards_after);
        EXPECT_EQ(diagnostics::error_queue_discards() - discards_before, static_cast<std::uint64_t>(c.discards_after));
    }
}
