// Translation mode: the language names and codes, the pair's cycle, and the
// four commands through the dispatcher with the setting they keep, the event
// they send and the language pill they hide.
#include "surfaces/translation.h"

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/service.h"
#include "config/settings.h"
#include "config/store.h"
#include "app/dispatcher.h"
#include "app/state.h"
#include "support/app_state_fixture.h"
#include "support/log_capture.h"
#include "support/shell_harness.h"

using namespace vesk_lib;
using ::testing::HasSubstr;
using vesk::shell::Json;

namespace {

using Pair = std::pair<std::string, std::string>;

// The whole name has to match: letter case is ignored, but nothing is trimmed or cut off. So "
// english", "english " and "English (US)" give no code, and neither does "en", because a code is
// not accepted as a name here.
TEST(LanguageCode, OnlyTheNameInAnyLetterCaseGivesTheCode) {
    struct Case {
        const char* name;
        std::optional<std::string_view> code;
    };
    const Case cases[] = {
        {"English", "en"},      {"ENGLISH", "en"},    {"eNgLiSh", "en"},   {"english", "en"},
        {"German", "de"},       {"French", "fr"},     {"Spanish", "es"},   {"Italian", "it"},
        {"Portuguese", "pt"},   {"Dutch", "nl"},      {"Japanese", "ja"},  {"Korean", "ko"},
        {"Chinese", "zh"},      {"Hindi", "hi"},      {"Arabic", "ar"},    {"RUSSIAN", "ru"},
        {"en", std::nullopt},   {"EN", std::nullopt}, {" english", std::nullopt},
        {"english ", std::nullopt}, {"Deutsch", std::nullopt}, {"", std::nullopt},
        {"Englisch", std::nullopt}, {"English (US)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lib::language_code(c.name), c.code);
    }
}

// The text is trimmed and lower-cased before the lookup, and both names and codes are found.
// "German" shows the table at work, since its first two characters would give "ge". The fallback
// counts characters, not bytes: "ÅLAND" becomes "ål" and "日本語" becomes "日本", while a text shorter
// than two characters is given whole.
TEST(LanguageDisplayName, TableEntriesGiveTheirCodeOtherTextsTheirFirstTwoCharacters) {
    struct Case {
        const char* text;
        const char* shown;
    };
    const Case cases[] = {
        {" EN ", "en"},       {"German", "de"},      {"\tHINDI\n", "hi"}, {"zh", "zh"},
        {"Esperanto", "es"},  {"x", "x"},            {"", ""},            {"   ", ""},
        {"Klingon", "kl"},    {"ÅLAND", "ål"},       {"日本語", "日本"},  {"en-GB", "en"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lib::language_display_name(c.text), c.shown);
    }
}

// One unknown name is enough to lose both codes, whichever side it is on. The pair ("en", "de")
// also gives nothing, because the lookup takes names only.
TEST(TranslatePairCodes, BothNamesMustBeInTheTable) {
    struct Case {
        api::TranslatePair pair;
        lib::LanguageCodes codes;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {Pair{"English", "German"}, Pair{"en", "de"}},
        {Pair{"hindi", "ENGLISH"}, Pair{"hi", "en"}},
        {Pair{"Klingon", "English"}, std::nullopt},
        {Pair{"English", "Klingon"}, std::nullopt},
        {Pair{"en", "de"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(lib::pair_debug_text(c.pair));
        EXPECT_EQ(lib::translate_pair_codes(c.pair), c.codes);
        // The payload is compact JSON text without spaces, such as ["en","de"], or the word null
        // when there are no codes. It is built here by hand so that a change in spacing or quoting
        // shows up.
        EXPECT_EQ(lib::translate_mode_payload(c.codes), c.codes ? "[\"" + c.codes->first + "\",\"" + c.codes->second + "\"]"
                                                                : std::string("null"));
    }
}

// A pair that is not among the offered ones leads to none, not to the first offer; only none
// itself leads to English and German. The comparison is exact, so ("english", "german") counts as
// not offered although the code table knows both names.
TEST(NextTranslatePair, StepsThroughTheOfferedPairsComparingExactly) {
    struct Case {
        api::TranslatePair current;
        api::TranslatePair next;
    };
    const Case cases[] = {
        {std::nullopt, Pair{"English", "German"}},
        {Pair{"English", "German"}, Pair{"German", "English"}},
        {Pair{"German", "English"}, Pair{"Hindi", "English"}},
        {Pair{"Hindi", "English"}, std::nullopt},
        {Pair{"english", "german"}, std::nullopt},
        {Pair{"French", "English"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(lib::pair_debug_text(c.current));
        EXPECT_EQ(lib::next_translate_pair(c.current), c.next);
    }
}

// Runs the commands through a started shell with a database behind it. The current pair sits in a
// slot outside the fixture, so it would carry over from one test to the next if the set-up and the
// tear-down did not both clear it.
class TranslateMode : public ::testing::Test {
protected:
    void SetUp() override {
        api::translate_pair_slot().set(std::nullopt);
        ASSERT_EQ(vesk_test::manage_memory_state(h, state), "");
        lib::register_injected_state<lib::AppState>("state");
        // The hook stands in for hiding the language pill and only counts its calls. It captures
        // the fixture, so the registry must not keep it once the test is over; the tear-down
        // resets the registry for that reason.
        lib::register_translate_commands([this](const vesk::shell::AppHandle&) { ++pill_hides; });
        h.builder.invoke_handler(lib::invoke_handler);
        ASSERT_EQ(h.start(), "");
    }
    void TearDown() override {
        // The shell stops before the registry is reset, so the commands are no longer being served
        // when their state and hook are taken away.
        h.stop();
        lib::reset_command_registry_for_tests();
        api::translate_pair_slot().set(std::nullopt);
    }

    // The answer's value as JSON text ("null", "[\"en\",\"de\"]", "true").
    std::string call(const std::string& cmd, const Json& args = Json::object()) {
        // Parsing without exceptions turns bad text into a discarded value. That case and an
        // answer without a true "ok" both return a marked text that equals no expected JSON, so
        // the failing comparison prints the raw answer.
        const auto text = h.call("main", cmd, args.dump());
        auto msg = Json::parse(text, nullptr, false);
        if (msg.is_discarded() || !msg.value("ok", false)) return "<failed: " + text + ">";
        return msg["value"].dump();
    }
    std::string set(const std::string& from, const std::string& to) {
        return call("set_translate_mode", Json{{"from", from}, {"to", to}});
    }
    // Loads the whole configuration and changes one field, so the stored pair and the other
    // settings survive. The assertion sits inside the lambda and leaves only the lambda when it
    // fails; the calling test goes on.
    void set_language(const std::string& language) {
        state->with_db([&](db::Connection& c) {
            auto cfg = config::load_app_config(c);
            cfg.language = language;
            ASSERT_TRUE(config::save_app_config(c, cfg));
        });
    }
    config::AppConfig stored() {
        return state->with_db([](db::Connection& c) { return config::load_app_config(c); });
    }
    // Payloads of the "translate-mode-changed" events the main window received.
    std::vector<Json> mode_events() {
        // An empty job goes through the desktop before the inbox is read, so that events sent by
        // earlier calls have arrived. The inbox is not emptied by reading, which is why callers
        // compare counts or expect the full list since the start.
        h.desktop->sync([] {});
        std::vector<Json> out;
        for (const auto& text : h.desktop->inbox("main")) {
            auto msg = Json::parse(text);
            if (msg["type"] == "event" && msg["event"] == "translate-mode-changed") out.push_back(msg["payload"]);
        }
        return out;
    }

    vesk_test::ShellHarness h;
    std::shared_ptr<lib::AppState> state;
    int pill_hides = 0;
};

// Three results are kept apart here. The texts are stored as given, even when one is empty;
// translation is active when both are non-empty, known or not; and the answer holds codes only
// when both names are known. Klingon to English is therefore active but answered as null. The pill
// is hidden for an active pair, and also after clearing when the language is "auto" or empty, but
// not when it is "de".
TEST_F(TranslateMode, SettingAPairStoresTheTextsAnnouncesTheCodesAndHidesThePill) {
    struct Case {
        const char* name;
        const char* from;
        const char* to;
        const char* language;
        const char* answer;
        bool active;
        bool pill_hidden;
    };
    const Case cases[] = {
        {"known pair", "English", "German", "auto", R"(["en","de"])", true, true},
        {"names in other letter cases", "HINDI", "english", "de", R"(["hi","en"])", true, true},
        {"empty target clears the pair", "English", "", "auto", "null", false, true},
        {"empty source clears the pair", "", "German", "", "null", false, true},
        {"cleared with one language set keeps the pill", "English", "", "de", "null", false, false},
        {"unknown name is kept but answered as null", "Klingon", "English", "auto", "null", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_language(c.language);
        // Hides and events add up over the cases of the loop, so each case is measured against the
        // counts taken just before it.
        const int hides_before = pill_hides;
        const auto events_before = mode_events().size();

        EXPECT_EQ(set(c.from, c.to), c.answer);
        EXPECT_EQ(call("is_translate_active"), c.active ? "true" : "false");
        EXPECT_EQ(call("get_translate_mode"), c.answer);
        EXPECT_EQ(stored().translate_from, c.from);
        EXPECT_EQ(stored().translate_to, c.to);
        EXPECT_EQ(pill_hides - hides_before, c.pill_hidden ? 1 : 0);
        const auto events = mode_events();
        // Exactly one event is due for each call, also when the pair is cleared. The check has to
        // end the test on failure, because back() on an empty list is undefined.
        ASSERT_EQ(events.size(), events_before + 1);
        // The payload is a text that holds the JSON of the codes.
        EXPECT_EQ(events.back(), Json(c.answer));
    }
}

TEST_F(TranslateMode, FourCyclesFromNoneComeBackToNone) {
    vesk_test::LogCapture log;
    const char* expected[] = {R"(["en","de"])", R"(["de","en"])", R"(["hi","en"])", "null"};
    // None is stored as two empty texts, so the fourth step must overwrite Hindi and English
    // instead of leaving them in the configuration.
    const Pair stored_pairs[] = {{"English", "German"}, {"German", "English"}, {"Hindi", "English"}, {"", ""}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(call("cycle_translate_mode"), expected[i]);
        EXPECT_EQ(stored().translate_from, stored_pairs[i].first);
        EXPECT_EQ(stored().translate_to, stored_pairs[i].second);
    }
    EXPECT_EQ(call("is_translate_active"), "false");
    const auto events = mode_events();
    ASSERT_EQ(events.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(events[i], Json(expected[i]));
    EXPECT_TRUE(log.contains(R"([translate] cycled to ("English", "German"))"));
    EXPECT_TRUE(log.contains("[translate] cycled to None"));
}

// The codes are found in any letter case, so setting the pair answers ["en","de"]. The cycle
// compares the texts exactly, does not find "english" among its offers and ends at none, where
// "English" would have moved on to German and English.
TEST_F(TranslateMode, ACycleFromALowerCasePairEndsTranslation) {
    EXPECT_EQ(set("english", "german"), R"(["en","de"])");
    EXPECT_EQ(call("cycle_translate_mode"), "null");
    EXPECT_EQ(call("is_translate_active"), "false");
}

// Reading the current pair and storing the next one must be a single step. If two threads both
// read none, both would store English and German, and one of the twelve steps would be lost.
TEST_F(TranslateMode, CyclesFromManyThreadsNeverSkipAStep) {
    // Twelve steps of a four-step cycle end where they began.
    std::vector<std::thread> threads;
    // No hook is passed, which the function must accept. It also keeps the threads away from
    // pill_hides, a plain int that may not be raised by several threads at once.
    for (int i = 0; i < 12; ++i)
        threads.emplace_back([this] { lib::cycle_translate_mode(*h.handle, *state, nullptr); });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(lib::is_translate_active());
    EXPECT_EQ(mode_events().size(), 12u);
}

// With the table gone nothing can be saved, yet the cycle moves from German and English to Hindi
// and English. The step is therefore taken from the pair in memory, not from the stored
// configuration, and the event is sent whether or not the save worked.
TEST_F(TranslateMode, AFailedSaveStillChangesThePairAndTheEvent) {
    state->with_db([](db::Connection& c) { ASSERT_TRUE(c.execute_batch("DROP TABLE config")); });
    EXPECT_EQ(set("German", "English"), R"(["de","en"])");
    EXPECT_EQ(call("get_translate_mode"), R"(["de","en"])");
    EXPECT_EQ(call("cycle_translate_mode"), R"(["hi","en"])");
    EXPECT_EQ(mode_events().size(), 2u);
}

// A pair is restored only when both texts are set; otherwise the slot is left as it was, not
// cleared. The pill is hidden for a restored pair or for one fixed language, but not for "auto" or
// an empty language. This is the rule at start and not the one set_translate_mode is held to
// above.
TEST_F(TranslateMode, TheSetUpRestoresAStoredPairAndHidesThePillWhenItShould) {
    struct Case {
        const char* name;
        const char* from;
        const char* to;
        const char* language;
        lib::LanguageCodes restored;  // with a pair (Dutch, Korean) set before
        bool pill_hidden;
    };
    const Case cases[] = {
        {"both set", "English", "German", "auto", Pair{"en", "de"}, true},
        {"target empty", "English", "", "auto", Pair{"nl", "ko"}, false},
        {"no pair, automatic language", "", "", "auto", Pair{"nl", "ko"}, false},
        {"no pair, language empty", "", "", "", Pair{"nl", "ko"}, false},
        {"no pair, one language", "", "", "de", Pair{"nl", "ko"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vesk_test::LogCapture log;
        // Dutch and Korean are in no stored case, so finding them afterwards proves that the slot
        // was not touched. They are set again for each case because a restore replaces them.
        api::translate_pair_slot().set(Pair{"Dutch", "Korean"});
        config::AppConfig cfg;
        cfg.translate_from = c.from;
        cfg.translate_to = c.to;
        cfg.language = c.language;
        const int before = pill_hides;
        lib::restore_translate_pair(*h.handle, cfg, [this](const vesk::shell::AppHandle&) { ++pill_hides; });
        EXPECT_EQ(lib::get_translate_mode(), c.restored);
        EXPECT_EQ(pill_hides - before, c.pill_hidden ? 1 : 0);
        // The only case with a target is the one that is restored, so a non-empty target stands
        // for "the line must be logged". The capture is new in each round, so a line from an
        // earlier case cannot count.
        EXPECT_EQ(log.contains("[setup] translation mode restored: English → German"), *c.to != '\0');
    }
}

}  // namespace
