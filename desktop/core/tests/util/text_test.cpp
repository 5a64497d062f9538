/*
 * Runs tables of strings through the Unicode text helpers and compares the results byte for byte
 * with the expected UTF-8. One table covers trimming together with word counting, the other
 * lower-casing. Spaces outside ASCII and malformed sequences are spelled as hex escapes, so their
 * bytes stay visible in the source.
 */
#include "util/text.h"

#include <gtest/gtest.h>

using namespace vesk_lib;

TEST(UnicodeText, TrimAndWordCount) {
    struct Case {
        std::string in;
        std::string trimmed;
        std::size_t words;
    };
    // U+00A0, U+3000 and U+2009 count as white space. They go at the ends, but a run between words
    // stays untouched.
    const std::string nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80", thin = "\xE2\x80\x89";
    const Case cases[] = {
        {"", "", 0},
        {"   ", "", 0},
        {" hello ", "hello", 1},
        {nbsp + "  two" + nbsp + nbsp + " words " + nbsp, "two" + nbsp + nbsp + " words", 2},
        {ideo + "東京" + ideo + "大阪" + thin, "東京" + ideo + "大阪", 2},
        {"tab\tand\nnewline\r\n", "tab\tand\nnewline", 3},
        {"caf\xC3\xA9 au lait", "caf\xC3\xA9 au lait", 3},
        {"\xFF bad bytes \xFE", "\xFF bad bytes \xFE", 4},
        {"zero\xE2\x80\x8Bwidth", "zero\xE2\x80\x8Bwidth", 1},  // U+200B is not white space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(text::trim_unicode(c.in), c.trimmed);
        EXPECT_EQ(text::word_count(c.in), c.words);
    }
}

TEST(UnicodeText, LowerCaseUsesTheFullMapping) {
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    // Lower-casing can change the length: İ takes two bytes, i with its combining dot three. A
    // broken lead byte does not swallow its neighbour, so the Z after 0xC3 is still lowered.
    const Case cases[] = {
        {"ascii", "Inbox (3) - GMAIL", "inbox (3) - gmail"},
        {"latin-1 capitals", "ÄÖÜ ÀÉÎ Þ", "äöü àéî þ"},
        {"pairs that alternate", "ĀāĂ ŹŻŽ", "āāă źżž"},
        {"dotted capital I grows", "İstanbul", "i\xCC\x87stanbul"},
        {"title-case digraph", "ǅ", "ǆ"},
        {"sharp s capital", "ẞ", "ß"},
        {"kelvin and ohm signs", "\xE2\x84\xAA \xE2\x84\xA6", "k ω"},
        {"greek sigma everywhere", "ΟΔΟΣ", "οδοσ"},
        {"cyrillic", "ПРИВЕТ, Мир", "привет, мир"},
        {"outside the basic plane", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // U+10400 -> U+10428
        {"no case", "東京 123 ☺", "東京 123 ☺"},
        {"malformed bytes are kept", "A\xFF\xC3Z\xE2\x82", "a\xFF\xC3z\xE2\x82"},
        {"a surrogate encoded in UTF-8 is kept byte for byte", "\xED\xA0\x80X", "\xED\xA0\x80x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(text::to_lower_unicode(c.in), c.out);
    }
}
