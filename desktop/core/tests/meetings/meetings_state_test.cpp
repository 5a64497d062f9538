// The meeting language: which texts are meeting language values, how the
// effective language falls back to the dictation settings, and reading it
// from config.db through the application.
#include "meetings/meetings_state.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "config/store.h"
#include "app/state.h"
#include "meetings/call_detection.h"
#include "meetings/recorder.h"
#include "meetings/recorder_queue.h"
#include "support/app_state_fixture.h"
#include "support/features_env.h"
#include "support/held_lock.h"
#include "support/shell_harness.h"

namespace {

using namespace vesk_lib;
using meetings::commands::normalize_meeting_language;
using meetings::commands::normalize_meeting_languages;

TEST(NormalizeMeetingLanguage, AcceptsAutoOneCodeOrTwoDifferentCodes) {
    struct Case {
        const char* text;
        // Empty means the text is no language value at all, which callers must keep apart from
        // "auto", a valid choice.
        std::optional<std::string> want;
    };
    // Outer whitespace is trimmed, including the no-break space U+00A0 and the ideographic space
    // U+3000, and letters are lowered. A code is then two or three ASCII letters: "fil" passes,
    // "e" and "engl" do not. A plus joins exactly two different codes with no space around it, and
    // "auto" cannot be part of a pair.
    const Case cases[] = {
        {"", "auto"},
        {" \t ", "auto"},
        {"AUTO", "auto"},
        {" EN ", "en"},
        {"\u00a0hi\u3000", "hi"},
        {"fil", "fil"},
        {"Hi+En", "hi+en"},
        // Codes keep their order.
        {"en+hi", "en+hi"},
        {"hi+hi", std::nullopt},
        {"e", std::nullopt},
        {"engl", std::nullopt},
        {"english", std::nullopt},
        {"e1", std::nullopt},
        {"hi+en+fr", std::nullopt},
        {"en+", std::nullopt},
        {"+en", std::nullopt},
        {"hi + en", std::nullopt},
        {"auto+en", std::nullopt},
        {"\xc3\xa9n", std::nullopt},
    };
    for (const auto& c : cases) {
        // Names the row's text in a failure message, since the rows share a single assertion.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(normalize_meeting_language(c.text), c.want);
    }
}

TEST(NormalizeMeetingLanguages, StoredValueThenDictationSettingsThenAuto) {
    struct Case {
        // The stored meeting language, which may be absent; the next two fields are the dictation
        // settings it falls back to.
        std::optional<std::string> stored;
        std::string language;
        std::string languages;
        std::string want;
    };
    // The sources are tried in order. A usable stored value wins, after trimming and lowering.
    // Next comes the dictation language if it is a single code, so "en" beats the list "hi,en".
    // Last, the list counts only when it holds both "hi" and "en", in any order and beside others:
    // "fr,hi,en" gives "hi+en". List pieces are trimmed but not lowered, so "EN,HI" ends at
    // "auto".
    const Case cases[] = {
        {"hi+en", "en", "", "hi+en"},
        {"auto", "en", "", "auto"},
        {" FR ", "en", "", "fr"},
        // A stored value that is not a language value falls through.
        {"klingon", "de", "", "de"},
        {std::nullopt, "en", "hi,en", "en"},
        {std::nullopt, " EN ", "", "en"},
        {std::nullopt, "auto", " en , hi ", "hi+en"},
        {std::nullopt, "auto", "hi,en", "hi+en"},
        {std::nullopt, "", "fr,hi,en", "hi+en"},
        // A combined dictation language is not a single code.
        {std::nullopt, "hi+en", "", "auto"},
        {std::nullopt, "auto", "en", "auto"},
        {std::nullopt, "auto", "EN,HI", "auto"},
        {std::nullopt, "auto", "", "auto"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "stored=" << c.stored.value_or("<none>") << " language=" << c.language
                                          << " languages=" << c.languages);
        EXPECT_EQ(normalize_meeting_languages(c.stored, c.language, c.languages), c.want);
    }
}

class MeetingLanguage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(vesk_test::manage_memory_state(h, state), "");
        ASSERT_EQ(h.start(), "");
    }
    // Passing no meeting language leaves that key as it is and does not clear an earlier one, so a
    // test has to go from unset to set.
    void store(std::optional<std::string> meeting_language, std::string language, std::string languages) {
        // A failed ASSERT in here returns from the lambda alone; the failure is recorded but the
        // test body carries on.
        state->with_db([&](db::Connection& conn) {
            // Loading first and changing two fields keeps the rest of the configuration as it was
            // when the whole record is saved.
            auto cfg = config::load_app_config(conn);
            cfg.language = std::move(language);
            cfg.languages = std::move(languages);
            ASSERT_TRUE(config::save_app_config(conn, cfg));
            if (meeting_language) {
                ASSERT_TRUE(config::set_value(conn, config::k_key_meeting_language, *meeting_language));
            }
        });
    }

    vesk_test::ShellHarness h;
    // The tests write settings through this pointer, while the functions under test read them
    // through the app handle.
    std::shared_ptr<lib::AppState> state;
};

TEST_F(MeetingLanguage, FollowsTheDictationSettingsUntilOneIsStored) {
    EXPECT_EQ(meetings::commands::meeting_language(*h.handle), "auto");
    // With dictation on "auto" the list decides, and "en,hi" comes out as "hi+en" whatever its
    // order.
    store(std::nullopt, "auto", "en,hi");
    EXPECT_EQ(meetings::commands::meeting_language(*h.handle), "hi+en");
    store(std::nullopt, "hi", "en,hi");
    EXPECT_EQ(meetings::commands::meeting_language(*h.handle), "hi");
    // Dictation still says "hi" here, so the answer "en" can only come from the stored meeting
    // language.
    store("en", "hi", "en,hi");
    EXPECT_EQ(meetings::commands::meeting_language(*h.handle), "en");
}

// The readers of the meeting settings on a config.db in memory, with the
// meetings state managed and, where a case needs one, a recorder without
// threads in the live slot.
class MeetingSettings : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(vesk_test::manage_memory_state(h, state), "");
        ASSERT_EQ(h.start(), "");
        // The application and the fixture share this one state object, so a recorder put in the
        // slot by a test is what the readers find.
        ASSERT_TRUE(h.handle->manage(meetings));
    }
    const vesk::shell::AppHandle& app() { return *h.handle; }
    // No value deletes the row instead of storing a blank, which lets a table test a missing key
    // and also clears what the previous case left behind.
    void put(std::string_view key, std::optional<std::string_view> value) {
        state->with_db([&](db::Connection& conn) {
            if (value) ASSERT_TRUE(config::set_value(conn, key, *value));
            else ASSERT_TRUE(conn.execute("DELETE FROM config WHERE key = ?1", key));
        });
    }
    // Reads the raw text from the table, past the readers that normalise or apply defaults, to
    // show what was really written.
    std::optional<std::string> stored(std::string_view key) {
        return state->with_db([&](db::Connection& conn) { return config::get_value(conn, key); });
    }
    void put_recorder(meetings::store::RecorderState now) {
        auto ends = meetings::recorder::make_writer_queue(8);
        auto shared = std::make_shared<meetings::recorder::SharedRecorderState>();
        // Set before the recorder goes into the slot, so a reader never finds it there in another
        // state.
        shared->state = now;
        meetings->live_recorder.set(
            std::make_shared<meetings::recorder::Recorder>(ends.control, ends.tap, k_live_id, std::move(shared)));
    }

    static constexpr const char* k_live_id = "01ARZ3NDEKTSV4RRFFQ69G5FA3";
    vesk_test::ShellHarness h;
    std::shared_ptr<lib::AppState> state;
    // The initialiser uses h.paths, so this member must stay declared after h. It shares its name
    // with a namespace: "meetings::" still finds the namespace, because lookup before "::" ignores
    // variables, while "meetings->" finds this member.
    std::shared_ptr<meetings::commands::MeetingsState> meetings =
        meetings::commands::new_meetings_state(h.paths.data_dir / "meetings");
};

// Two questions are asked of the same inputs: whether the meeting commands work, and whether calls
// are suggested. They part ways only while a meeting is recording or paused.
TEST_F(MeetingSettings, SwitchJoinsBothStoredValuesAndTheEnvironmentAndALiveMeetingKeepsCommandsOn) {
    using meetings::store::RecorderState;
    struct Case {
        std::optional<std::string_view> server;
        std::optional<std::string_view> feature;
        const char* env;
        std::optional<RecorderState> live;
        bool enabled;
        bool suggestions;
    };
    // One source is enough to turn the switch on: a server value of "true" outweighs a feature
    // value of "false", and the environment outweighs a server value of "false". The environment
    // is a comma-separated list with trimmed pieces, so "beta, meetings ,x" counts. Case matters
    // in both places: "TRUE" and "Meetings" do nothing. A stopped recorder in the slot does not
    // count as a live meeting.
    const Case cases[] = {
        {std::nullopt, std::nullopt, nullptr, std::nullopt, false, false},
        {"false", std::nullopt, "beta, meetings ,x", std::nullopt, true, true},
        {"true", "false", nullptr, std::nullopt, true, true},
        {std::nullopt, "TRUE", nullptr, std::nullopt, false, false},
        {std::nullopt, std::nullopt, "Meetings", std::nullopt, false, false},
        // A recording keeps the commands working, but offers no calls.
        {"false", std::nullopt, nullptr, RecorderState::recording, true, false},
        {std::nullopt, std::nullopt, nullptr, RecorderState::paused, true, false},
        {std::nullopt, std::nullopt, nullptr, RecorderState::stopped, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "server=" << c.server.value_or("<none>") << " feature="
                                          << c.feature.value_or("<none>") << " env=" << (c.env ? c.env : "<unset>")
                                          << " live=" << c.live.has_value());
        // Built inside the loop so that its lifetime is a single row.
        vesk_test::FeaturesEnv env(c.env);
        put(config::k_key_server_meetings, c.server);
        put(config::k_key_feature_meetings, c.feature);
        // Emptied first so that a recorder from an earlier row cannot turn the commands on in a
        // row that has none.
        meetings->live_recorder.set(nullptr);
        if (c.live) put_recorder(*c.live);
        EXPECT_EQ(meetings::commands::meetings_enabled(app()), c.enabled);
        EXPECT_EQ(meetings::calldetect::call_detection_settings(app()).on, c.suggestions);
    }
}

TEST_F(MeetingSettings, CallSuggestionsAreOnUnlessFalseAndTheNeverListDropsBlankPieces) {
    // Turns the meetings switch on, because suggestions are off without it and the checks below
    // would then say nothing about their own key.
    vesk_test::FeaturesEnv env("meetings");
    // Any text other than "false" should leave suggestions on, and "no" is such a text.
    put(config::k_key_meeting_call_suggest, "no");
    // Splitting at the commas gives five pieces, three of them blank; the two names stay in order
    // and keep their capitals.
    put(config::k_key_meeting_call_never, ",Zoom, ,Teams,");
    auto settings = meetings::calldetect::call_detection_settings(app());
    EXPECT_TRUE(settings.on);
    EXPECT_EQ(settings.never, (std::vector<std::string>{"Zoom", "Teams"}));
    put(config::k_key_meeting_call_suggest, "false");
    EXPECT_FALSE(meetings::calldetect::call_detection_settings(app()).on);
}

TEST_F(MeetingSettings, NumbersTakeAnOptionalPlusAndDigitsOnlyElseTheDefault) {
    constexpr std::string_view key = "meeting_auto_stop_minutes";
    struct Case {
        std::optional<std::string_view> stored;
        std::uint64_t want;
    };
    // The default 5 stands in for a missing or malformed value, whereas a stored "0" is a real
    // answer. The largest 64-bit value, 18446744073709551615, is read in full, and one more gives
    // 5 instead of wrapping round to 0. Spaces are not trimmed here, unlike in the language
    // settings, so " 15" also gives 5.
    const Case cases[] = {
        {std::nullopt, 5},
        {"+15", 15},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {" 15", 5},
        {"15 ", 5},
        {"15 min", 5},
        {"-3", 5},
        {"", 5},
        {"+", 5},
        {"-", 5},
        {"++1", 5},
        {"18446744073709551616", 5},
        {"123456789012345678901", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("<none>"));
        put(key, c.stored);
        EXPECT_EQ(meetings::commands::config_u64(app(), key, 5), c.want);
    }
}

TEST_F(MeetingSettings, EchoRuleIsOffOnlyForAnExactFalse) {
    // The comparison is exact, so "FALSE" and "no" leave the rule on, as does a missing key.
    const std::pair<std::optional<std::string_view>, bool> cases[] = {
        {std::nullopt, true}, {"false", false}, {"FALSE", true}, {"no", true}, {"true", true}};
    for (const auto& [stored, want] : cases) {
        put(config::k_key_meeting_echo_rule, stored);
        EXPECT_EQ(meetings::commands::echo_rule(app()), want) << stored.value_or("<none>");
    }
}

TEST_F(MeetingSettings, StoringTheLanguageKeepsItNormalisedAndRefusesWhatIsNoLanguage) {
    // The caller gets back the normalised text, the same form that is written to the table.
    auto stored_now = meetings::commands::store_meeting_language(app(), " HI+EN ");
    ASSERT_TRUE(stored_now) << stored_now.error();
    EXPECT_EQ(*stored_now, "hi+en");
    EXPECT_EQ(stored(config::k_key_meeting_language), "hi+en");

    // The language check has to come before the write: after the refusal the earlier "hi+en" is
    // still stored.
    auto refused = meetings::commands::store_meeting_language(app(), "english");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "invalid_language");
    EXPECT_EQ(stored(config::k_key_meeting_language), "hi+en");
}

TEST_F(MeetingSettings, UploadSettingsRecordKeepsOneSingleNotesLanguage) {
    state->with_db([](db::Connection& conn) {
        auto cfg = config::load_app_config(conn);
        // The spaces are deliberate: the value must be trimmed before it is recognised as "auto",
        // which is then reported as no language.
        cfg.language = " auto ";
        // The blank piece is dropped and the first three of the four that remain are kept, so "fr"
        // is left out.
        cfg.languages = "de, ,en,hi,fr";
        ASSERT_TRUE(config::save_app_config(conn, cfg));
    });
    // Notes are written in one language, so a pair such as "hi+en" and "AUTO" both come back as
    // none, while "Fr" is lowered to "fr".
    const std::pair<std::optional<std::string_view>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt}, {"hi+en", std::nullopt}, {"AUTO", std::nullopt}, {"Fr", "fr"}};
    for (const auto& [stored_notes, want] : cases) {
        put(config::k_key_meeting_notes_language, stored_notes);
        const auto settings = meetings::commands::notes_language(app());
        EXPECT_EQ(settings.notes_language, want) << stored_notes.value_or("<none>");
        EXPECT_EQ(settings.language, std::nullopt);
        EXPECT_EQ(settings.languages, (std::vector<std::string>{"de", "en", "hi"}));
        EXPECT_EQ(settings.platform, "windows");
    }
}

TEST_F(MeetingSettings, TryActiveMeetingIdAnswersNothingWhileTheSlotIsHeld) {
    put_recorder(meetings::store::RecorderState::recording);
    // Checked first with the slot free, so that the empty answer below can only be due to the
    // lock.
    EXPECT_EQ(meetings::commands::try_active_meeting_id(*meetings), k_live_id);

    // Held until the test ends, so a lookup that waited for the slot would hang here. Callers must
    // therefore read an empty answer as "not known now", not as proof that no meeting is live.
    vesk_test::HeldLock held(meetings->live_recorder);
    EXPECT_EQ(meetings::commands::try_active_meeting_id(*meetings), std::nullopt);
}

}  // namespace
