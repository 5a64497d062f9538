#include "util/text.h"

#include <gtest/gtest.h>

using namespace vesk_lib;

TEST(UnicodeText, TrimAndWordCount) {
    struct Case {
        std::string in;
        std::string trimmed;
        std::size_t words;
    };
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
