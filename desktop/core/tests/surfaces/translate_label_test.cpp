#include "surfaces/translation.h"

#include <gtest/gtest.h>

namespace {

using vesk_lib::lib::translate_pair_label;

TEST(TranslatePairLabel, KnownLanguagesByCodeOrNameOthersByTheirFirstTwoCharacters) {
    struct Case {
        const char* source;
        const char* target;
        const char* expected;
    };
    const Case cases[] = {
        {"German", "English", "DE→EN"},
        {"de", "en", "DE→EN"},
        {"  PORTUGUESE ", "japanese", "PT→JA"},
        {"zh", "Arabic", "ZH→AR"},
        {"Hindi", "Russian", "HI→RU"},
        {"Swedish", "nl", "SW→NL"},  // not one of the thirteen: its first two characters
        {"x", "", "X→"},
        {"ελληνικά", "Türkçe", "ΕΛ→TÜ"},  // first two characters, upper-cased by the full mapping
        {"en-US", "pt_BR", "EN→PT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " / " + c.target);
        EXPECT_EQ(translate_pair_label(c.source, c.target), c.expected);
    }
}

}  // namespace
