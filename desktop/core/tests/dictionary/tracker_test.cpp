// The correction tracker: word alignment, the moved-word rule and the plausibility test.
#include <gtest/gtest.h>

#include "dictionary/tracker.h"

using namespace vesk_lib::dictionary::tracker;

namespace {

struct EditCase {
    const char* before;
    const char* after;
    std::vector<CorrectionPair> pairs;
};

TEST(CorrectionTracker, ExtractsOnlySmallLocalReplacements) {
    const EditCase cases[] = {
        {"teh", "the", {{"teh", "the"}}},
        {"hello world", "Hello, world.", {}},
        {"a b", "b a", {}},
        {"one two three four", "uno dos three four", {{"one", "uno"}, {"two", "dos"}}},
        {"one two three four", "uno dos tres four", {}},
        {"I live in new york", "I live in NYC", {{"new york", "NYC"}}},
        {"the data base is slow", "the database is slow", {{"data base", "database"}}},
        {"a b c d e f g h", "a w x y z f g h", {}},
        {"Cara sent the memo", "sent the final Cara", {}},
        {"alpha", "beta gamma", {{"alpha", "beta gamma"}}},
        {"", "the", {}},
        {"teh", "", {}},
        {"Ich habe das Buch gelsen", "Ich habe das Buch gelesen", {{"gelsen", "gelesen"}}},
        {"Wir fahren nach Müchen", "Wir fahren nach München", {{"Müchen", "München"}}},
        // Unicode white space splits words like a space does.
        {"das\u00a0Haus\u3000ist grün", "das Haus ist grün", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extract_correction_pairs(c.before, c.after), c.pairs) << c.before << " -> " << c.after;
}

TEST(CorrectionTracker, NormalizesWordsByUnicodeRules) {
    const std::pair<const char*, const char*> cases[] = {
        {"New-York!", "new-york"}, {"«Straße»", "straße"}, {"x²", "x²"},     {"ÄRGER,", "ärger"},
        {"ΟΔΟΣ", "οδος"},          {"...", ""},            {"  Été ", "été"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(normalize_word(in), out) << in;
}

TEST(CorrectionTracker, JudgesPlausibility) {
    const std::string thirty_one(31, 'x');
    const std::tuple<std::string, std::string, bool> cases[] = {
        {"teh", "the", true},
        {"the", "a", false},          // a stop word on the spoken side
        {"die", "Diät", false},       // a German stop word
        {"und", "unt", false},
        {"Hello", "hello!", false},   // equal once normalised
        {"cat", "elephant", true},    // distance 6 of 8 is the boundary
        {"brown", "red", false},
        {"two", "dos", false},
        {"ab", "abcdefghi", false},   // length ratio above 4
        {"ab", "abcdefgh", true},     // a ratio of exactly 4 passes
        {thirty_one, "xx", false},
        {"of - the", "off the", true},
        {"", "word", false},
        {"Strasse", "Straße", true},
        {"Kompjuter", "Computer", true},  // first and last letters match
    };
    for (const auto& [spoken, corrected, want] : cases)
        EXPECT_EQ(is_plausible_correction(spoken, corrected), want) << spoken << " -> " << corrected;
}

}  // namespace
