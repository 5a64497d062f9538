// The meetings switch as the set-up reads it, the tray's meeting submenu
// with its language rows, and the hidden meeting window on the headless
// desktop, including what closing, showing and hiding it do.
#include "meetings/meeting_window.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/meeting_window_commands.h"
#include "config/settings.h"
#include "config/store.h"
#include "startup/lifecycle.h"
#include "app/state.h"
#include "meetings/meetings_state.h"
#include "slots/slots.h"
#include "support/app_state_fixture.h"
#include "support/features_env.h"
#include "support/log_capture.h"
#include "support/shell_harness.h"
#include "surfaces/tray_entries.h"

namespace {

using namespace vesk_lib;
using vesk::platform::MenuItem;
using ::testing::ElementsAre;

std::shared_ptr<lib::AppState> memory_state(const std::filesystem::path& data_dir) {
    auto made = vesk_test::memory_app_state(data_dir);
    EXPECT_TRUE(made) << made.error();
    return *made;
}

// Three sources can turn meetings on: the server row, the feature row and the environment list.
// One of them is enough, and none can veto another. The list is split at commas and blanks around
// a name are dropped, so " meetings ,x" counts, while "meetings meetings" is one unknown name.
TEST(MeetingsSwitch, StoredSwitchesAndFeatureListAreJoinedByOr) {
    constexpr const char* unset = nullptr;
    struct Case {
        std::optional<std::string> server;  // none: no row
        std::optional<std::string> feature;
        // Null means the variable is not set; the empty text is a separate case with its own row.
        const char* env;
        bool on;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, unset, false},
        {"true", std::nullopt, unset, true},
        {std::nullopt, "true", unset, true},
        {"false", "false", unset, false},
        // Only the exact text counts.
        {"TRUE", "True", unset, false},
        {"true ", std::nullopt, unset, false},
        // A stored "false" does not override the environment.
        {"false", std::nullopt, " meetings ,x", true},
        {std::nullopt, std::nullopt, "dictation, meetings ", true},
        {std::nullopt, std::nullopt, "x,\tmeetings\n", true},
        {std::nullopt, std::nullopt, "meetings", true},
        {std::nullopt, std::nullopt, "Meetings", false},
        {std::nullopt, std::nullopt, "", false},
        {std::nullopt, std::nullopt, ",,", false},
        {std::nullopt, std::nullopt, "meeting,my-meetings,meetingsx", false},
        {std::nullopt, std::nullopt, "meetings meetings", false},
        // A value that is not UTF-8 counts as unset.
        {std::nullopt, std::nullopt, "meetings,\xff", false},
        {std::nullopt, "true", "meetings,\xff", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "server=" << c.server.value_or("<none>") << " feature="
                                          << c.feature.value_or("<none>") << " env=" << (c.env ? c.env : "<unset>"));
        // A new state for each case, because a row that says "no value" needs a database where the
        // case before left none.
        auto state = memory_state("data");
        state->with_db([&](db::Connection& conn) {
            if (c.server) {
                // ASSERT returns from the lambda only, not from the test, so the check below still
                // runs for this case.
                ASSERT_TRUE(config::set_value(conn, config::k_key_server_meetings, *c.server));
            }
            if (c.feature) {
                ASSERT_TRUE(config::set_value(conn, config::k_key_feature_meetings, *c.feature));
            }
        });
        // Stays alive to the end of the loop body, so the call below runs with this case's
        // environment.
        vesk_test::FeaturesEnv env(c.env);
        EXPECT_EQ(meeting_window::meetings_feature_enabled(*state), c.on);
    }
}

// Asks the same state twice under different environments. An answer remembered from the first call
// would make the second expectation fail.
TEST(MeetingsSwitch, EnvironmentIsReadAtEachCall) {
    auto state = memory_state("data");
    {
        vesk_test::FeaturesEnv env("meetings");
        EXPECT_TRUE(meeting_window::meetings_feature_enabled(*state));
    }
    vesk_test::FeaturesEnv env(nullptr);
    EXPECT_FALSE(meeting_window::meetings_feature_enabled(*state));
}

// The submenu's language rows as (id, text, checked).
struct Row {
    std::string id;
    std::string text;
    bool checked;
    bool operator==(const Row&) const = default;
};
// Found by the test library through the argument's namespace, so that a failed comparison prints
// readable rows instead of raw bytes.
void PrintTo(const Row& r, std::ostream* os) { *os << "{" << r.id << ", " << r.text << ", " << r.checked << "}"; }

// Besides collecting the rows it checks that each one can be ticked and clicked, so the callers
// compare only id, text and mark.
std::vector<Row> language_rows(const MenuItem& submenu) {
    std::vector<Row> rows;
    // Relies on the languages being the last child of the submenu; an item added after them would
    // be read here instead.
    const MenuItem& languages = submenu.children.back();
    for (const auto& i : languages.children) {
        EXPECT_TRUE(i.checkable) << i.id;
        EXPECT_TRUE(i.enabled) << i.id;
        rows.push_back({i.id, i.text, i.checked});
    }
    return rows;
}

TEST(MeetingSubmenu, HoldsTheStartItemsAndTheLanguageSubmenu) {
    const MenuItem submenu = meeting_window::build_meeting_submenu("en");
    EXPECT_EQ(submenu.id, "meeting_start");
    EXPECT_EQ(submenu.text, "Start meeting notes");
    EXPECT_TRUE(submenu.enabled);
    // The children are indexed below, so a wrong count has to end the test here.
    ASSERT_EQ(submenu.children.size(), 3u);
    const auto& call = submenu.children[0];
    const auto& in_person = submenu.children[1];
    // Tying the fields into a tuple compares them in one step. The start items are plain actions,
    // hence enabled but not checkable.
    EXPECT_EQ(std::tie(call.id, call.text, call.enabled, call.checkable),
              std::make_tuple(std::string("meeting_start_call"), std::string("Call"), true, false));
    EXPECT_EQ(std::tie(in_person.id, in_person.text, in_person.enabled, in_person.checkable),
              std::make_tuple(std::string("meeting_start_in_person"), std::string("In person"), true, false));
    const auto& languages = submenu.children[2];
    EXPECT_EQ(languages.id, "meeting_lang:");
    EXPECT_EQ(languages.text, "Language");
    EXPECT_TRUE(languages.enabled);
    for (const auto& i : {submenu, call, in_person, languages}) EXPECT_EQ(i.accelerator, "") << i.id;
}

// The four fixed rows keep their order whatever the language, and the row that matches is ticked.
// With "fr" none matches, so all four stay unticked and a ticked row meeting_lang:fr labelled FR
// follows as the fifth.
TEST(MeetingSubmenu, LanguageRowsMarkTheCurrentLanguage) {
    const Row auto_row{"meeting_lang:auto", "Auto-detect", false};
    const Row hi_en{"meeting_lang:hi+en", "Hindi + English", false};
    const Row en{"meeting_lang:en", "English", false};
    const Row hi{"meeting_lang:hi", "Hindi", false};
    // Takes the row by value, so the shared constants stay unticked for the other cases.
    auto checked = [](Row r) {
        r.checked = true;
        return r;
    };
    struct Case {
        std::string current;
        std::vector<Row> rows;
    };
    // The id keeps the code exactly as given and only the label is changed to upper case. That is
    // why "EN" and "en+hi" get rows of their own although similar fixed rows exist.
    const Case cases[] = {
        {"en", {auto_row, hi_en, checked(en), hi}},
        {"hi+en", {auto_row, checked(hi_en), en, hi}},
        {"auto", {checked(auto_row), hi_en, en, hi}},
        // Any other code gets a fifth row of its own, labelled in upper case.
        {"fr", {auto_row, hi_en, en, hi, {"meeting_lang:fr", "FR", true}}},
        {"es+en", {auto_row, hi_en, en, hi, {"meeting_lang:es+en", "ES+EN", true}}},
        // Codes are compared byte for byte.
        {"EN", {auto_row, hi_en, en, hi, {"meeting_lang:EN", "EN", true}}},
        {"en+hi", {auto_row, hi_en, en, hi, {"meeting_lang:en+hi", "EN+HI", true}}},
        // The label takes the full upper-case mapping, not just ASCII.
        {"straße", {auto_row, hi_en, en, hi, {"meeting_lang:straße", "STRASSE", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current);
        EXPECT_EQ(language_rows(meeting_window::build_meeting_submenu(c.current)), c.rows);
    }
}

// The check looks at characters, not at the structure of a query: an empty text and the valueless
// "x=" pass, while an ordinary "limit=-1" fails because of its minus sign. Percent escapes are
// refused too, as are the two bytes of the accented letter in the last but two case.
TEST(PlainQuery, AdmitsOnlyLettersDigitsAmpersandEqualsAndUnderscore) {
    struct Case {
        std::string query;
        bool plain;
    };
    const Case cases[] = {
        {"", true},
        {"since=1712345678901&limit=500", true},
        {"cursor=abc_DEF&x=", true},
        {"limit=-1", false},
        {"q=a%20b", false},
        {"q=a+b", false},
        {"path=a/b", false},
        {"v=1.5", false},
        {"q=a b", false},
        {"q=caf\xc3\xa9", false},
        {"a?b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(meeting_window::plain_query(c.query), c.plain);
    }
}

// Runs the headless shell with the meetings state managed but without creating the meeting window,
// so that a test can decide whether it exists.
class MeetingWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // Kept as a member as well as handed to the application, so that the tests can set and
        // read window_shown on the very object the code under test uses.
        meetings = meetings::commands::new_meetings_state(h.paths.data_dir / "meetings");
        // The set-up function has to be registered before h.start; the state must be managed by
        // the time a window command looks for it.
        h.builder.setup([this](const vesk::shell::AppHandle& app) {
            app.manage(meetings);
            return Status{};
        });
        // Only the close handling of the lifecycle; its exit path would run the real clean-up.
        ASSERT_EQ(h.start([](const vesk::shell::AppHandle& app, vesk::shell::RunEvent& event) {
                      if (event.kind == vesk::shell::RunEvent::Kind::CloseRequested) lib::on_run_event(app, event);
                  }),
                  "");
    }
    void TearDown() override {
        h.stop();
    }
    const vesk::shell::AppHandle& app() { return *h.handle; }
    // Goes through the desktop's sync with an empty task first, so that a close, show or hide
    // requested just before is reflected in the answer. An empty result means that no window has
    // the label.
    std::optional<vesk::platform::HeadlessDesktop::WindowModel> model() {
        h.desktop->sync([] {});
        return h.desktop->window_model("meeting");
    }

    vesk_test::ShellHarness h;
    std::shared_ptr<meetings::commands::MeetingsState> meetings;
    vesk_test::LogCapture log;
};

TEST_F(MeetingWindow, IsBuiltHiddenAndLogged) {
    meeting_window::create_meeting_window(app());
    const auto m = model();
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->visible);
    EXPECT_EQ(m->options.url, "index.html");
    EXPECT_EQ(m->title, "Meeting");
    EXPECT_EQ(m->size, (vesk::platform::LogicalSize{860, 580}));
    EXPECT_EQ(m->options.min_size, (vesk::platform::LogicalSize{380, 320}));
    // ElementsAre with one matcher also demands that there is just one such line.
    EXPECT_THAT(log.matching("[meetings] meeting window"),
                ElementsAre(::testing::HasSubstr("[vesk_lib::meeting_window][INFO] [meetings] meeting window ready (hidden)")));
    EXPECT_FALSE(log.contains("failed to create"));
}

// Window labels must be unique, so a window that already holds "meeting" makes the creation fail.
// The failure is only logged, and exactly one [meetings] line may appear, which rules out a
// "ready" message after the error.
TEST_F(MeetingWindow, ThatCannotBeBuiltIsLoggedAndTheOtherWindowStays) {
    vesk::platform::WindowOptions taken;
    taken.label = "meeting";
    taken.title = "already here";
    taken.visible = true;
    ASSERT_TRUE(app().create_window(taken));

    meeting_window::create_meeting_window(app());
    EXPECT_THAT(log.matching("[meetings]"),
                ElementsAre(::testing::HasSubstr(
                    "[ERROR] [meetings] failed to create the meeting window: could not build the window meeting")));
    const auto m = model();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->title, "already here");
    EXPECT_TRUE(m->visible);
}

TEST_F(MeetingWindow, CloseHidesItAndClearsTheShownFlag) {
    meeting_window::create_meeting_window(app());
    app().window("meeting")->show();
    // The window was shown directly and not through meeting_window_show, so the flag has to be set
    // by hand to give the close something to clear.
    meetings->window_shown->store(true);
    ASSERT_TRUE(model()->visible);

    // Travels as a CloseRequested event to the handler given to h.start, which passes it on to
    // lib::on_run_event.
    h.desktop->request_close("meeting");
    const auto m = model();
    ASSERT_TRUE(m) << "the close must not destroy the window";
    EXPECT_FALSE(m->visible);
    EXPECT_FALSE(meetings->window_shown->load());
}

// The two commands treat a missing window differently: show returns an error and leaves the flag
// false, while hide has no result to check and still clears the flag.
TEST_F(MeetingWindow, ShowBeforeTheWindowExistsFailsAndHideStillSucceeds) {
    const auto shown = meeting_window::meeting_window_show(app());
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), "the meeting window does not exist");
    EXPECT_FALSE(meetings->window_shown->load());

    // Set by hand, since the failed show left it false and the hide would otherwise prove nothing.
    meetings->window_shown->store(true);
    meeting_window::meeting_window_hide(app());
    EXPECT_FALSE(meetings->window_shown->load());
    EXPECT_FALSE(model());
}

// The flag and the window's visibility must change together. Being on top is checked after the
// show has finished, so a window left pinned above the others would fail here.
TEST_F(MeetingWindow, ShowBringsTheWindowForwardWithoutKeepingItOnTopAndHideHidesIt) {
    meeting_window::create_meeting_window(app());
    ASSERT_TRUE(meeting_window::meeting_window_show(app()));
    EXPECT_TRUE(meetings->window_shown->load());
    auto m = model();
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->visible);
    EXPECT_FALSE(m->always_on_top);

    meeting_window::meeting_window_hide(app());
    EXPECT_FALSE(meetings->window_shown->load());
    m = model();
    ASSERT_TRUE(m) << "hiding keeps the window";
    EXPECT_FALSE(m->visible);
}

// The server's meetings feature as the account refresh hands it over, on a
// running application with a tray menu and the hidden window.
class ServerMeetingsSwitch : public ::testing::Test {
protected:
    void SetUp() override {
        state = memory_state(h.paths.data_dir);
        h.builder.setup([this](const vesk::shell::AppHandle& app) {
            app.manage(state);
            app.manage(meetings::commands::new_meetings_state(h.paths.data_dir / "meetings"));
            // The tray starts with show, separator and quit. A separator has an empty id, which is
            // the "" in the lists of ids below.
            app.create_tray({.id = "main-tray",
                             .tooltip = "Vesk",
                             .menu = {{"show", "Show Vesk", true, {}}, MenuItem::separator(), {"quit", "Quit", true, {}}}});
            // Names the tray icon that the menu belongs to; the id must be the one the tray was
            // created with, or menu updates fail as in the TrayLanguage test.
            app.manage(std::make_shared<lib::TrayMenu>(lib::TrayMenu{"main-tray"}));
            return Status{};
        });
        ASSERT_EQ(h.start(), "");
    }
    void TearDown() override { h.stop(); }
    const vesk::shell::AppHandle& app() { return *h.handle; }

    std::vector<std::string> tray_ids() {
        std::vector<std::string> ids;
        for (const auto& item : h.handle->tray("main-tray")->menu()) ids.push_back(item.id);
        return ids;
    }
    // Empty when the row was never written, which differs from a stored "false".
    std::optional<std::string> server_row() {
        return state->with_db([](db::Connection& c) { return config::get_value(c, config::k_key_server_meetings); });
    }
    // Picks the switch messages out of everything the main window received. The name is searched
    // with its quotes, so that a longer event name containing it doesn't match.
    std::vector<std::string> switch_events() {
        h.desktop->sync([] {});
        std::vector<std::string> out;
        for (const auto& message : h.desktop->inbox("main"))
            if (message.find("\"meetings-enabled\"") != std::string::npos) out.push_back(message);
        return out;
    }

    vesk_test::ShellHarness h;
    std::shared_ptr<lib::AppState> state;
    // Clears the feature list for the whole test, so that a developer's own environment can't keep
    // meetings on and change the expected tray.
    vesk_test::FeaturesEnv env{nullptr};
    vesk_test::LogCapture log;
};

// Follows the switch through on, on again and off. A change has to reach the stored row, the tray,
// the window, the log and the main window's messages, while the repeated answer must leave all
// counts as they were.
TEST_F(ServerMeetingsSwitch, TurnsTheTrayItemsAndTheWindowOnAndOff) {
    int background_starts = 0;
    slots::slots().start_meetings_background = [&](const vesk::shell::AppHandle&) { ++background_starts; };
    // The slot refers to a local counter, so it must be emptied when the test ends. A destructor
    // does this even when an ASSERT leaves the test early.
    struct Unset {
        ~Unset() { slots::slots().start_meetings_background = nullptr; }
    } unset;
    meeting_window::set_meetings_enabled(app(), true);
    EXPECT_EQ(background_starts, 1);
    EXPECT_EQ(server_row(), "true");
    EXPECT_EQ(tray_ids(), (std::vector<std::string>{"show", "meeting_start", "", "quit"}));
    auto m = h.desktop->window_model("meeting");
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->visible);
    EXPECT_TRUE(log.contains("[meetings] turned on by the server"));
    ASSERT_EQ(switch_events().size(), 1u);
    EXPECT_NE(switch_events()[0].find(R"("payload":true)"), std::string::npos) << switch_events()[0];

    // The same answer again changes nothing and says nothing.
    meeting_window::set_meetings_enabled(app(), true);
    EXPECT_EQ(switch_events().size(), 1u);
    EXPECT_EQ(tray_ids().size(), 4u);

    // Shown on purpose, as a window that was still hidden couldn't show that turning off hides it.
    app().window("meeting")->show();
    meeting_window::set_meetings_enabled(app(), false);
    EXPECT_EQ(server_row(), "false");
    EXPECT_EQ(tray_ids(), (std::vector<std::string>{"show", "", "quit"}));
    h.desktop->sync([] {});
    m = h.desktop->window_model("meeting");
    ASSERT_TRUE(m) << "the window is hidden, not destroyed";
    EXPECT_FALSE(m->visible);
    EXPECT_TRUE(log.contains("[meetings] turned off by the server"));
    EXPECT_EQ(background_starts, 1) << "turning off starts nothing";
    ASSERT_EQ(switch_events().size(), 2u);
    EXPECT_NE(switch_events()[1].find(R"("payload":false)"), std::string::npos);
}

// The feature row keeps the joined switch on before and after the call, so no change is announced.
// The server's "false" is stored all the same, to count once the other source goes away.
TEST_F(ServerMeetingsSwitch, AnotherSourceThatKeepsMeetingsOnLeavesTheTrayAlone) {
    ASSERT_TRUE(state->with_db([](db::Connection& c) { return config::set_value(c, config::k_key_feature_meetings, "true"); }));
    meeting_window::set_meetings_enabled(app(), false);
    EXPECT_EQ(server_row(), "false");
    // The start items are missing because the fixture's tray never had them; what matters is that
    // the call neither adds nor removes anything.
    EXPECT_EQ(tray_ids(), (std::vector<std::string>{"show", "", "quit"}));
    EXPECT_TRUE(switch_events().empty());
    EXPECT_FALSE(log.contains("by the server"));
}

TEST_F(ServerMeetingsSwitch, ALanguageChangeRebuildsTheSubmenuWhereItStands) {
    meeting_window::set_meetings_enabled(app(), true);
    // Fills the tray with its other optional items, so that a rebuild which appended the submenu
    // or put it at a fixed place would be noticed.
    ASSERT_TRUE(lib::offer_update_in_tray(app(), "2.0.0"));
    ASSERT_TRUE(meeting_window::update_call_offer_item(app(), "Zoom"));
    // The update and its separator go to the top and the call offer stands right before the start
    // items, which puts the meeting submenu at index 4.
    const std::vector<std::string> ids = {"update", "", "show", "meeting_call_offer", "meeting_start", "", "quit"};
    ASSERT_EQ(tray_ids(), ids);

    struct Case {
        const char* stored;
        const char* checked;  // the id of the one checked row
        std::size_t rows;
    };
    const Case cases[] = {
        {"en", "meeting_lang:en", 4},
        {"hi+en", "meeting_lang:hi+en", 4},
        {"fr", "meeting_lang:fr", 5},
        // The effective language, as stored: lower case without blanks.
        {" HI+EN ", "meeting_lang:hi+en", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_TRUE(state->with_db(
            [&](db::Connection& conn) { return config::set_value(conn, config::k_key_meeting_language, c.stored); }));
        meeting_window::update_tray_language(app());
        // The same ids in the same order mean that the submenu was replaced, neither doubled nor
        // moved.
        EXPECT_EQ(tray_ids(), ids);
        const auto submenu = h.handle->tray("main-tray")->menu()[4];
        ASSERT_EQ(submenu.children.size(), 3u);
        const auto& languages = submenu.children.back().children;
        EXPECT_EQ(languages.size(), c.rows);
        std::vector<std::string> checked;
        for (const auto& row : languages)
            if (row.checked) checked.push_back(row.id);
        // Comparing the whole list also catches a tick left over from the language of the case
        // before.
        EXPECT_EQ(checked, std::vector<std::string>{c.checked});
    }
    EXPECT_FALSE(log.contains("tray language update failed"));
}

// With no source turned on the tray has no submenu to rebuild. That is an ordinary state, so not
// even a warning may be logged.
TEST_F(ServerMeetingsSwitch, ALanguageChangeWhileMeetingsAreOffAddsNothing) {
    const auto before = tray_ids();
    meeting_window::update_tray_language(app());
    EXPECT_EQ(tray_ids(), before);
    EXPECT_FALSE(log.contains("[meetings]"));
}

// Here the menu state is managed but no tray was created, so the update fails on the way. The
// function has no result to check, which leaves the log as the only sign.
TEST(TrayLanguage, ATrayMenuWithoutItsIconIsLogged) {
    vesk_test::ShellHarness h;
    auto state = memory_state(h.paths.data_dir);
    h.builder.setup([&](const vesk::shell::AppHandle& app) {
        app.manage(state);
        app.manage(std::make_shared<lib::TrayMenu>(lib::TrayMenu{"main-tray"}));
        return Status{};
    });
    ASSERT_EQ(h.start(), "");
    // Created after the start, so that the single expected line comes from the update itself.
    vesk_test::LogCapture log;
    meeting_window::update_tray_language(*h.handle);
    EXPECT_THAT(log.matching("[meetings]"),
                ElementsAre(::testing::HasSubstr(
                    "[WARN] [meetings] tray language update failed: the tray menu does not exist")));
    h.stop();
}

}  // namespace
