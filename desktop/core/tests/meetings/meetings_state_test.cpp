// The meeting language: which texts are meeting language values, how the
// effective language falls back to the dictation settings, and reading it
// from config.db through the application.
#include "meetings/meetings_state.h"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "config/store.h"
#include "app/state.h"
#include "support/app_state_fixture.h"
#include "support/shell_harness.h"

namespace {

using namespace vesk_lib;
using meetings::commands::normalize_meeting_language;
using meetings::commands::normalize_meeting_languages;

TEST(NormalizeMeetingLanguage, AcceptsAutoOneCodeOrTwoDifferentCodes) {
    struct Case {
        const char* text;
        std::optional<std::string> want;
    };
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
        SCOPED_TRACE(c.text);
        EXPECT_EQ(normalize_meeting_language(c.text), c.want);
    }
}

TEST(NormalizeMeetingLanguages, StoredValueThenDictationSettingsThenAuto) {
    struct Case {
        std::optional<std::string> stored;
        std::string language;
        std::string languages;
        std::string want;
    };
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
    void store(std::optional<std::string> meeting_language, std::string language, std::string languages) {
        state->with_db([&](db::Connection& conn) {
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
    std::shared_ptr<lib::AppState> state;
};

TEST_F(MeetingLanguage, FollowsTheDictationSettingsUntilOneIsStored) {
    EXPECT_EQ(meetings::commands::meeting_language(*h.handle), "auto");
    store(std::nullopt, "auto", "en,hi");
    EXPECT_EQ(meetings::commands::meeting_language(*h.handle), "hi+en");
    store(std::nullopt, "hi", "en,hi");
    EXPECT_EQ(meetings::commands::meeting_language(*h.handle), "hi");
    store("en", "hi", "en,hi");
    EXPECT_EQ(meetings::commands::meeting_language(*h.handle), "en");
}

}  // namespace
