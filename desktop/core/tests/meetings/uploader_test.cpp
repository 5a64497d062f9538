/*
 * Pins the rules around a meeting upload: how long to wait after each cycle, how a state is named,
 * how stored settings are read and what the create request holds. The back-off is the one part
 * with memory, so its states run in a fixed sequence through one object, while the other tests
 * compare the results of single calls with literals. Where JSON is compared as dumped text, the
 * order of members counts as well as their content.
 */
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "meetings/upload_protocol.h"
#include "meetings/upload_task.h"

namespace {

namespace up = vesk_lib::meetings::uploader;
using StateKind = up::UploadState::Kind;
using std::chrono::seconds;

up::UploadState busy(std::optional<std::uint64_t> secs) { return {StateKind::busy, secs}; }

// Consecutive cycles and the wait after each.
TEST(UploadBackoff, WaitsFollowTheStatesInTurn) {
    struct Step {
        up::UploadState state;
        up::Wait wait;
    };
    // The offline wait after the three busy cycles reaches 300 only if each of them doubles the
    // back-off, even when it names its own time: 40 becomes 80, 160, then 320, cut to 300. If the
    // two with a time left it alone, that step would wait 80.
    const std::vector<Step> steps = {
        {{StateKind::idle}, {seconds(30), true}},
        {{StateKind::offline}, {seconds(5), false}},
        {{StateKind::offline}, {seconds(10), false}},
        {{StateKind::auth_required}, {seconds(60), true}},         // leaves the back-off alone
        {{StateKind::server_unavailable}, {seconds(600), false}},  // so does this
        {{StateKind::offline}, {seconds(20), false}},
        {busy(std::nullopt), {seconds(40), false}},  // the back-off, then doubled
        {busy(0), {seconds(1), false}},
        {busy(900), {seconds(300), false}},
        {{StateKind::offline}, {seconds(300), false}},  // doubled past the cap
        {{StateKind::offline}, {seconds(300), false}},
        {{StateKind::idle}, {seconds(30), true}},
        {{StateKind::offline}, {seconds(5), false}},  // the idle cycle started it again
    };
    // One object serves the whole table, so a wrong step can also upset those after it; read the
    // first failure first.
    up::Backoff backoff;
    for (std::size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ(backoff.after(steps[i].state), steps[i].wait) << "step " << i;
}

TEST(UploadState, NamesInTheEventAndTheLog) {
    struct Case {
        up::UploadState state;
        const char* event;
        const char* log;
    };
    for (const auto& c : std::vector<Case>{{{StateKind::idle}, "idle", "Idle"},
                                           {{StateKind::offline}, "offline", "Offline"},
                                           {busy(30), "busy", "Busy(Some(30))"},
                                           {busy(std::nullopt), "busy", "Busy(None)"},
                                           {{StateKind::server_unavailable}, "server_unavailable", "ServerUnavailable"},
                                           {{StateKind::auth_required}, "auth_required", "AuthRequired"}}) {
        EXPECT_EQ(up::state_event_name(c.state), c.event);
        EXPECT_EQ(up::state_log_name(c.state), c.log);
    }
    // The event drops the 30 seconds that the log name keeps.
    EXPECT_EQ(up::upload_status_event({busy(30), 2}).dump(), R"({"state":"busy","pending":2})");
}

TEST(UploadSettings, FromTheStoredSettings) {
    // Entries are trimmed and blank ones skipped before the list is cut to three, so "de" is the
    // one dropped here.
    const auto s = up::upload_settings_from(" auto ", " en , ,hi,fr,de", std::string("HI+en"));
    EXPECT_EQ(s.language, std::nullopt);
    EXPECT_EQ(s.languages, (std::vector<std::string>{"en", "hi", "fr"}));
    EXPECT_EQ(s.notes_language, std::nullopt) << "two languages make no notes language";
    EXPECT_EQ(s.platform, "windows");

    const auto t = up::upload_settings_from(" de ", "", std::string(" FR "));
    EXPECT_EQ(t.language, "de");
    EXPECT_TRUE(t.languages.empty());
    EXPECT_EQ(t.notes_language, "fr");
    EXPECT_EQ(up::upload_settings_from("", "", std::string("auto")).notes_language, std::nullopt);
}

TEST(CreateBody, MembersInNameOrderAndOnlyWhenTheyApply) {
    up::UploadSettings settings{.language = "de", .languages = {"de", "en"}, .notes_language = "en"};
    up::CreateFields fields{.id = "01HGW2N7EQ6Y6M0V7R3CT1P7ZQ", .title = "Plan", .started_ms = 5,
                            .utc_offset_min = -300, .in_person = true, .attendees = {"Ana"}};
    EXPECT_EQ(up::create_body(fields, settings, false).dump(),
              R"({"attendees":["Ana"],"id":"01HGW2N7EQ6Y6M0V7R3CT1P7ZQ","language":"de","languages":["de","en"],)"
              R"("notes_language":"en","platform":"windows","source_app":"In person","started_at":5,"title":"Plan",)"
              R"("utc_offset_min":-300})");

    // Assigning a whole new value puts the attendees, the in-person flag and the offset back to
    // their defaults, so they leave the body.
    fields = {.id = "01HGW2N7EQ6Y6M0V7R3CT1P7ZQ", .title = "Call", .started_ms = 5, .create_language = "auto"};
    EXPECT_EQ(up::create_body(fields, settings, false)["language"], nullptr) << "auto is sent as null";
    // With the last argument true, all three language members go, although the settings still hold
    // them.
    EXPECT_EQ(up::create_body(fields, settings, true).dump(),
              R"({"id":"01HGW2N7EQ6Y6M0V7R3CT1P7ZQ","platform":"windows","started_at":5,"title":"Call"})");
}

}  // namespace
