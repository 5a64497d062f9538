// The meeting language, notes language, options and calendar commands on a
// headless application with a config.db, the meetings state, a tray with
// the meeting submenu and, for a live meeting, a real recorder on the fake
// audio host.

#include "commands/meeting_option_commands.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/capture.h"
#include "config/settings.h"
#include "meetings/journal.h"
#include "meetings/meeting_window.h"
#include "meetings/meetings_state.h"
#include "meetings/recorder.h"
#include "platform/fake/fake_audio.h"
#include "support/account_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "surfaces/tray_entries.h"
#include "surfaces/tray_state.h"
#include "util/clock.h"

namespace {

using namespace std::chrono_literals;
using namespace vesk_lib;
using namespace vesk_lib::meetings::commands;
using vesk::platform::MenuItem;

// The tests read what a meeting did from its journal, the log and the tray, so the recorder gets a
// sink that drops every event.
struct QuietSink final : meetings::recorder::RecorderSink {
    void on_meeting_state(const meetings::recorder::MeetingStateEvent&) override {}
    void on_meeting_levels(const meetings::recorder::MeetingLevels&) override {}
};

// Each test calls the commands directly on the fixture's application. A command finds its state
// through the managed objects, while the test holds the same meetings state and fake host, so it
// can both set up and check what the command sees.
class MeetingOptionsTest : public vesk_test::AccountFixture {
protected:
    // The base set-up comes first because shell, state and app() are its work. The audio host goes
    // in before the capture is made, and the meetings state and the tray are ready before a test
    // issues its first command.
    void SetUp() override {
        AccountFixture::SetUp();
        // The capture's stream start waits on the clock; the fixture's manual one would never let it.
        clock::install_clock(std::make_shared<clock::SystemClock>());
        vesk::platform::install_audio_host(host);
        // A microphone that delivers by itself, so a start finds it live at once.
        host->set_default_input(host->add_input({.name = "Built-in", .live = true}));
        state->capture = audio::capture::new_audio_capture();
        // One shared state serves the application and the fixture, so a wake or an upload status
        // set by a command shows up in the test's own pointer.
        meetings = new_meetings_state(shell.paths.data_dir / std::string(k_meetings_dir_name));
        ASSERT_TRUE(app().manage(meetings));
        // The meeting submenu stands between two plain rows, so code that looks for it has to go
        // by its id and not by its position.
        app().create_tray({.id = std::string(lib::k_main_tray_id),
                           .tooltip = "Vesk",
                           .menu = {{"show", "Show Vesk", true, {}},
                                    meeting_window::build_meeting_submenu("auto"),
                                    {"quit", "Quit", true, {}}}});
        ASSERT_TRUE(app().manage(std::make_shared<lib::TrayMenu>(lib::TrayMenu{std::string(lib::k_main_tray_id)})));
    }
    // The recorder slot is emptied first, then the fixture lets go of the meetings state and the
    // capture before the base takes the application down. The fake audio host stays installed
    // until all of that is over.
    void TearDown() override {
        meetings->live_recorder.set(nullptr);
        meetings.reset();
        state->capture.reset();
        AccountFixture::TearDown();
        vesk::platform::install_audio_host(nullptr);
    }
    // Writes the row directly instead of going through the "enabled" option, which would also
    // start the uploader and call detection in the background.
    void switch_on() { store(config::k_key_feature_meetings, "true"); }
    // The ids of the checked rows of the tray's language submenu.
    std::vector<std::string> tray_checked() {
        std::vector<std::string> out;
        const auto submenu = lib::find_tray_entry(app(), meeting_window::k_meeting_submenu_id);
        // A made-up id, so that a missing submenu fails the comparison with a readable text
        // instead of passing for a submenu with nothing checked.
        if (!submenu) return {"<no submenu>"};
        // The language rows are the children of the submenu's last entry, so an entry added after
        // them would make this read the wrong place. It collects all checked rows, so a comparison
        // with a single id also proves that the earlier choice lost its mark.
        for (const auto& row : submenu->children.back().children)
            if (row.checked) out.push_back(row.id);
        return out;
    }
    // Starts an in-person meeting on the fixture's capture and puts it in the slot where the
    // commands look for a live one. The local pointer ends with this call, so the returned
    // reference is good only while the slot or another holder keeps the recorder.
    meetings::recorder::Recorder& start_live_meeting() {
        // The id doubles as the folder name, and stop_live_meeting reads the same folder, so the
        // literals in both methods have to stay equal.
        auto options = meetings::recorder::recorder_options("01HZZZZZZZZZZZZZZZZZZZZZZZ",
                                                            meetings->meetings_dir / "01HZZZZZZZZZZZZZZZZZZZZZZZ", "Weekly");
        options.kind = meetings::store::MeetingKind::in_person;
        auto rec = meetings::recorder::start_recorder(
            std::move(options), meetings->uploader_hook, std::make_shared<QuietSink>(),
            {.capture = state->capture, .kind = meetings::store::MeetingKind::in_person});
        EXPECT_TRUE(rec) << rec.error();
        auto held = std::make_shared<meetings::recorder::Recorder>(std::move(*rec));
        meetings->live_recorder.set(held);
        return *held;
    }
    // Stops the live meeting, so its writer has journalled everything, and answers its journal.
    std::vector<meetings::store::Entry> stop_live_meeting() {
        // Takes its own share before the slot is emptied; without it, clearing the slot could
        // destroy the recorder that is about to be stopped.
        auto held = meetings->live_recorder.get();
        meetings->live_recorder.set(nullptr);
        EXPECT_TRUE(meetings::recorder::stop_recorder(std::move(*held), "user"));
        auto entries = meetings::store::read_index(meetings->meetings_dir / "01HZZZZZZZZZZZZZZZZZZZZZZZ");
        EXPECT_TRUE(entries) << entries.error();
        // A failed read is reported by the expectation above and then answered as an empty
        // journal, because a fatal assertion cannot be used in a function that returns a value.
        return entries ? *entries : std::vector<meetings::store::Entry>{};
    }

    // Kept here as well as in the platform, so a test can change how the fake behaves after the
    // application is up.
    std::shared_ptr<vesk::platform::FakeAudioHost> host = std::make_shared<vesk::platform::FakeAudioHost>();
    std::shared_ptr<MeetingsState> meetings;
    // Built together with the fixture, so it is in place before SetUp runs.
    vesk_test::LogCapture log;
};

// One normalised value has to turn up in four places: "  HI+EN " is trimmed and lowercased to
// "hi+en", which is the reply, the stored row, the event's payload and the checked tray row.
TEST_F(MeetingOptionsTest, LanguageIsStoredNormalisedAnnouncedAndCheckedInTheTray) {
    switch_on();
    auto set = meeting_set_language(app(), "  HI+EN ");
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(*set, "hi+en");
    EXPECT_EQ(stored(config::k_key_meeting_language), "hi+en");
    EXPECT_EQ(payloads("meeting-language"), std::vector<Json>{Json("hi+en")});
    EXPECT_EQ(tray_checked(), std::vector<std::string>{"meeting_lang:hi+en"});
    EXPECT_FALSE(log.contains("[meetings] language changed")) << "no meeting records";

    // In turn: a pair that names one language twice, a word in place of a code, three codes, and a
    // code with a digit.
    for (const char* refused : {"hi+hi", "english", "en+hi+fr", "e1"}) {
        SCOPED_TRACE(refused);
        auto again = meeting_set_language(app(), refused);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), "invalid_language");
    }
    // After four refusals the row is untouched and the count of announcements is still one, so a
    // refused value is neither stored nor sent to the windows.
    EXPECT_EQ(stored(config::k_key_meeting_language), "hi+en");
    EXPECT_EQ(payloads("meeting-language").size(), 1u);
}

// There are two ways in: meeting_set_language tests the switch and then the tray's path,
// set_meeting_language, stores without asking. Moving the test into the latter would make the
// tray's rows fail while meetings are off.
TEST_F(MeetingOptionsTest, TheCommandNeedsTheSwitchButTheTraysRowsDoNot) {
    auto refused = meeting_set_language(app(), "en");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "meetings_disabled");
    // No value at all, as opposed to an empty one: the refused call never wrote the row.
    EXPECT_EQ(stored(config::k_key_meeting_language), std::nullopt);

    auto set = set_meeting_language(app(), "fr");
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(stored(config::k_key_meeting_language), "fr");
    EXPECT_EQ(tray_checked(), std::vector<std::string>{"meeting_lang:fr"});
}

TEST_F(MeetingOptionsTest, ALiveMeetingTakesTheNewLanguageAndTheChangeIsLogged) {
    switch_on();
    // The returned reference is not needed here, since the command reaches the recorder through
    // the slot.
    start_live_meeting();
    ASSERT_TRUE(meeting_set_language(app(), "fr"));
    EXPECT_EQ(log.matching("[meetings] language changed to fr").size(), 1u);
    // A wait of zero only asks whether a wake is already pending, so the command must have raised
    // it before it returned.
    EXPECT_TRUE(meetings->uploader_hook->wait_for_wake(0ms)) << "the uploader is woken for the service's copy";

    const auto entries = stop_live_meeting();
    // The journal holds entries of several kinds, and get_if answers null for the others, so the
    // pointer is tested before the language is compared.
    const bool journalled = std::ranges::any_of(entries, [](const meetings::store::Entry& e) {
        auto* lang = std::get_if<meetings::store::Entry::Lang>(&e.value);
        return lang && lang->lang == "fr";
    });
    EXPECT_TRUE(journalled);

    // The stopped meeting is gone from the slot: the next change reaches no recorder.
    ASSERT_TRUE(meeting_set_language(app(), "en"));
    EXPECT_FALSE(log.contains("[meetings] language changed to en"));
}

// Unlike the meeting language, which accepts a pair such as "hi+en", this setting takes a single
// code. Both "auto" and an empty text are stored as an empty row.
TEST_F(MeetingOptionsTest, NotesLanguageIsOneLanguageOrNone) {
    switch_on();
    struct Case {
        const char* given;
        const char* error;  // empty: stored
        // Compared only for accepted values; a refused one must leave the marker text in the row.
        const char* row;
    };
    const Case cases[] = {
        {"FR", "", "fr"},
        {"auto", "", ""},
        {"", "", ""},
        {"hi+en", "invalid_language", ""},
        {"french", "invalid_language", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        // Reset for every case, so that each result stands alone. Without it the empty value would
        // pass even if nothing were stored, because "auto" just before it had already left the row
        // empty.
        store(config::k_key_meeting_notes_language, "unchanged");
        const auto set = meeting_set_notes_language(app(), c.given);
        if (*c.error) {
            ASSERT_FALSE(set);
            EXPECT_EQ(set.error(), c.error);
            EXPECT_EQ(stored(config::k_key_meeting_notes_language), "unchanged");
        } else {
            EXPECT_TRUE(set) << set.error();
            EXPECT_EQ(stored(config::k_key_meeting_notes_language), c.row);
        }
    }
    // Off is a stored "false" here, not a missing row. The value "fr" is valid, so only the switch
    // can be the reason for the refusal.
    store(config::k_key_feature_meetings, "false");
    const auto refused = meeting_set_notes_language(app(), "fr");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "meetings_disabled");
}

// Accepted text goes into the row unchanged, even where the test of it is lenient: "+3650" keeps
// its plus sign, and the call list keeps its spaces and its blank item.
TEST_F(MeetingOptionsTest, OptionsAreTestedAndStoredAsGiven) {
    struct Case {
        const char* key;
        const char* value;
        const char* error;  // empty: stored in the row as given
        // The setting that the option writes. Refused cases name one too, so that it can be shown
        // to be unchanged.
        std::string_view row;
    };
    // The numbers sit on both sides of each limit: 1 to 3650 for the retention days, 0 to 240 for
    // the automatic stop. The twenty nines do not fit in 64 bits and must be refused, not wrapped
    // into the range. Booleans are matched by exact case, while call names that differ only in
    // case count as duplicates.
    const Case cases[] = {
        {"echo_rule", "false", "", config::k_key_meeting_echo_rule},
        {"echo_cancel", "true", "", config::k_key_meeting_echo_cancel},
        {"call_suggest", "false", "", config::k_key_meeting_call_suggest},
        {"call_suggest", "False", "invalid_value", config::k_key_meeting_call_suggest},
        {"call_never", " Zoom, ,Teams", "", config::k_key_meeting_call_never},
        {"call_never", "", "", config::k_key_meeting_call_never},
        {"call_never", "Zoom,zoom", "invalid_value", config::k_key_meeting_call_never},
        {"call_never", "Jitsi", "invalid_value", config::k_key_meeting_call_never},
        {"retention_days", "0", "invalid_value", config::k_key_meeting_local_retention_days},
        {"retention_days", "1", "", config::k_key_meeting_local_retention_days},
        {"retention_days", "+3650", "", config::k_key_meeting_local_retention_days},
        {"retention_days", "3651", "invalid_value", config::k_key_meeting_local_retention_days},
        {"retention_days", " 30", "invalid_value", config::k_key_meeting_local_retention_days},
        {"retention_days", "99999999999999999999", "invalid_value", config::k_key_meeting_local_retention_days},
        {"auto_stop_minutes", "0", "", config::k_key_meeting_auto_stop_minutes},
        {"auto_stop_minutes", "240", "", config::k_key_meeting_auto_stop_minutes},
        {"auto_stop_minutes", "241", "invalid_value", config::k_key_meeting_auto_stop_minutes},
        {"auto_stop_minutes", "-1", "invalid_value", config::k_key_meeting_auto_stop_minutes},
        {"auto_stop_minutes", "", "invalid_value", config::k_key_meeting_auto_stop_minutes},
        {"enabled", "True", "invalid_value", config::k_key_feature_meetings},
        {"Enabled", "true", "unknown_option", config::k_key_feature_meetings},
        {"retention", "30", "unknown_option", config::k_key_meeting_local_retention_days},
    };
    // Both cases that touch the switch itself are refused, so it stays on for the whole table.
    switch_on();
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.key << "=" << c.value);
        // Rows carry over from one case to the next, so a refusal is measured against the value
        // just before it. For example, "False" finds the "false" that the previous case stored and
        // must leave it there.
        const auto before = stored(c.row);
        const auto set = meeting_set_option(app(), c.key, c.value);
        if (*c.error) {
            ASSERT_FALSE(set);
            EXPECT_EQ(set.error(), c.error);
            EXPECT_EQ(stored(c.row), before);
        } else {
            EXPECT_TRUE(set) << set.error();
            EXPECT_EQ(stored(c.row), c.value);
        }
    }
}

// A call is tested in the order key, value, switch. Only "enabled" is exempt from the last test;
// otherwise meetings could never be turned on by this command.
TEST_F(MeetingOptionsTest, WhileTheSwitchIsOffOnlyEnabledIsStoredAndCheckedValuesStillFail) {
    struct Case {
        const char* key;
        const char* value;
        const char* error;
    };
    const Case cases[] = {
        {"echo_rule", "false", "meetings_disabled"},
        {"retention_days", "7", "meetings_disabled"},
        // The key and value tests come before the switch.
        {"retention_days", "0", "invalid_value"},
        {"nothing", "1", "unknown_option"},
        {"enabled", "false", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto set = meeting_set_option(app(), c.key, c.value);
        // An accepted call is read as an empty error, so one comparison covers both outcomes.
        EXPECT_EQ(set ? "" : set.error(), c.error);
    }
    EXPECT_EQ(stored(config::k_key_meeting_echo_rule), std::nullopt);
    EXPECT_EQ(stored(config::k_key_feature_meetings), "false");
    EXPECT_FALSE(meetings->uploader_started.load()) << "turning meetings off starts nothing";
}

TEST_F(MeetingOptionsTest, EnablingStartsTheUploaderAndCallDetectionWithoutWaitingForThem) {
    // Listing the capture sessions is made to fail because that failure leaves a log line, and the
    // line is the proof, further down, that call detection was started.
    host->set_capture_sessions_error("no sound server here");
    // The launch policy is named because a deferred call would not run on its own, and wait_for
    // would then never report it as ready.
    auto set = std::async(std::launch::async, [&] { return meeting_set_option(app(), "enabled", "true"); });
    ASSERT_EQ(set.wait_for(5s), std::future_status::ready);  // a bound on hanging, not a timing
    EXPECT_TRUE(set.get());
    EXPECT_EQ(stored(config::k_key_feature_meetings), "true");
    EXPECT_TRUE(meetings_enabled(app()));
    // The command returns before the background work has run, so its effects are polled for and
    // not expected at once.
    EXPECT_TRUE(vesk_test::eventually([&] { return meetings->last_upload_status.get().has_value(); }))
        << "the uploader ran its first cycle";
    EXPECT_TRUE(vesk_test::eventually([&] { return log.contains("[calls] call detection unavailable"); }))
        << "call detection was started";
}

// The list is ordered from oldest to newest, and an id given again is moved, not repeated.
TEST_F(MeetingOptionsTest, CalendarIdsMoveToTheEndAndOnlyTheLast200Stay) {
    EXPECT_EQ(meeting_calendar_never(app(), "a").error(), "meetings_disabled");
    switch_on();
    // The two lengths just outside the accepted range of 1 to 512 bytes; the longest accepted one
    // follows below.
    for (const std::string& bad : {std::string(), std::string(513, 'x')}) {
        const auto refused = meeting_calendar_never(app(), bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "invalid_event_id");
    }
    ASSERT_TRUE(meeting_calendar_never(app(), std::string(512, 'x')));

    // A row that cannot be parsed counts as an empty list, which also drops the long id stored
    // above. From there a, b, c and a again give b, c, a.
    store(config::k_key_meeting_calendar_never, "not json");
    for (const char* id : {"a", "b", "c", "a"}) ASSERT_TRUE(meeting_calendar_never(app(), id));
    EXPECT_EQ(stored(config::k_key_meeting_calendar_never), R"(["b","c","a"])");

    // 198 more make 201 distinct ids.
    for (int i = 0; i < 198; ++i) ASSERT_TRUE(meeting_calendar_never(app(), "e" + std::to_string(i)));
    // Before the cut the list would be b, c, a, e0 to e197, which is 3 + 198 = 201 ids. Dropping
    // one from the front removes b and leaves c first.
    auto ids = Json::parse(*stored(config::k_key_meeting_calendar_never));
    ASSERT_EQ(ids.size(), 200u);
    EXPECT_EQ(ids.front(), "c") << "the 201st id pushed out the oldest";
    EXPECT_EQ(ids.back(), "e197");
}

}  // namespace
