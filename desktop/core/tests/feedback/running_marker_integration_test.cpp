// The running marker in a data folder: what a left marker records and what
// the new one holds.
#include "feedback/running_marker.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "slots/slots.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace vesk_lib;
namespace fs = std::filesystem;

class RunningMarker : public ::testing::Test {
protected:
    void SetUp() override {
        slots::slots().record_diagnostics = [this](const slots::DiagnosticsEvent& e) { recorded.push_back(e); };
    }
    void TearDown() override { slots::slots().record_diagnostics = nullptr; }

    fs::path marker() const { return dir / "running.marker"; }

    vesk_test::TempDir dir;
    std::vector<slots::DiagnosticsEvent> recorded;
};

TEST_F(RunningMarker, ALeftMarkerIsReportedWithItsTextAndReplaced) {
    struct Case {
        const char* name;
        std::optional<std::string> left;
        std::optional<std::string> message;  // of the one event, none for no event
    };
    const Case cases[] = {
        {"clean exit before", std::nullopt, std::nullopt},
        {"killed run", "1.10.17 started 1700000000000", "previous run: 1.10.17 started 1700000000000"},
        {"any text, trimmed", "\u00a0 half written\n", "previous run: half written"},
        {"empty", "", "previous run: "},
        {"not text", std::string("\xff\xfe started", 10), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorded.clear();
        fs::remove(marker());
        if (c.left) vesk_test::write_file(marker(), *c.left);

        diagnostics::renew_running_marker(dir.path(), "1.10.18", 1'700'000'123'456);

        if (c.message) {
            ASSERT_EQ(recorded.size(), 1u);
            EXPECT_EQ(recorded[0].kind, "unclean_exit");
            EXPECT_EQ(recorded[0].title, "Vesk ended without quitting (crash, force quit or shutdown)");
            EXPECT_EQ(recorded[0].top_frame, "");
            EXPECT_EQ(recorded[0].message, *c.message);
            EXPECT_EQ(recorded[0].time_ms, 1'700'000'123'456);
        } else {
            EXPECT_TRUE(recorded.empty());
        }
        EXPECT_EQ(vesk_test::read_file(marker()), "1.10.18 started 1700000123456");
    }
}

TEST_F(RunningMarker, AMarkerThatCannotBeWrittenIsLoggedAndTheStartGoesOn) {
    vesk_test::LogCapture logs;
    const auto missing = dir / "gone";
    diagnostics::renew_running_marker(missing, "1.10.18", 5);
    EXPECT_TRUE(recorded.empty());
    EXPECT_TRUE(logs.contains("[diagnostics] marker not written: ")) << "no folder to write it in";
}

}  // namespace
