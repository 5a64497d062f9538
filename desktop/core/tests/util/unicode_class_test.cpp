/*
 * Compares character classes, upper-casing and UTF-8 decoding with tables of expected values. The
 * three tests share no state, so a row can be added to one without touching the others. Malformed
 * input is part of the contract: casing keeps the bytes, while decoding reports a replacement
 * character.
 */
#include "util/unicode_class.h"

#include <gtest/gtest.h>

using namespace vesk_lib;

TEST(UnicodeClass, AlphabeticAndNumeric) {
    struct Case {
        char32_t cp;
        bool alphabetic;
        bool numeric;
    };
    // The general category alone cannot give the numeric answer: 三 is a letter by category, yet it
    // has a numeric value and must count as both.
    const Case cases[] = {
        {U'a', true, false},      {U'Z', true, false},      {U'5', false, true},     {U'_', false, false},
        {0x00AA, true, false},    // ª, a letter by its category
        {0x00BD, false, true},    // ½
        {0x0928, true, false},    // न
        {0x093E, true, false},    // ा, a vowel sign the property counts as alphabetic
        {0x094D, false, false},   // ्, the virama is not
        {0x0966, false, true},    // ०, Devanagari digit zero
        {0x2164, true, true},     // Ⅴ, a Roman numeral is both
        {0x24B6, true, false},    // Ⓐ
        {0x4E09, true, true},     // 三, a number ideograph
        {0x6771, true, false},    // 東
        {0x2764, false, false},   // ❤
        {0x1F600, false, false},  // 😀
        {0x10400, true, false},   // 𐐀
        {0x1D7CE, false, true},   // 𝟎, mathematical digit
        {0x10FFFF, false, false},
    };
    for (const auto& c : cases) {
        // The cast is needed because C++20 deletes the narrow stream operator for char32_t.
        SCOPED_TRACE(::testing::Message() << "U+" << std::hex << static_cast<std::uint32_t>(c.cp));
        EXPECT_EQ(text::is_alphabetic(c.cp), c.alphabetic);
        EXPECT_EQ(text::is_numeric(c.cp), c.numeric);
    }
}

TEST(UnicodeClass, UpperCaseUsesTheFullMapping) {
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    // One character may become two: ß gives SS, and ŉ gives U+02BC followed by N.
    const Case cases[] = {
        {"ascii", "send it", "SEND IT"},
        {"latin-1", "äöü é þ ÿ", "ÄÖÜ É Þ Ÿ"},
        {"sharp s grows", "ßig", "SSIG"},
        {"ligature grows", "ﬁne", "FINE"},
        {"apostrophe n grows", "ŉ", "ʼN"},
        {"digraphs map to the capital form", "ǆ ǅ", "Ǆ Ǆ"},
        {"final sigma", "ς", "Σ"},
        {"cyrillic", "привет", "ПРИВЕТ"},
        {"outside the basic plane", "\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},  // U+10428 -> U+10400
        {"no case", "इसे 三 ❤", "इसे 三 ❤"},
        {"malformed bytes are kept", "a\xFF\xC3z", "A\xFF\xC3Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(text::to_upper_unicode(c.in), c.out);
    }
}

TEST(UnicodeClass, WalksCharacters) {
    struct Case {
        std::string text;
        char32_t cp;
        std::size_t length;
    };
    // Malformed input has length 1, so a caller that steps by the length moves on and tries again
    // at the next byte. For C0 AF that means the AF is then looked at on its own.
    const Case cases[] = {
        {"a", U'a', 1},
        {"é", 0xE9, 2},
        {"€", 0x20AC, 3},
        {"\xF0\x9F\x98\x80", 0x1F600, 4},
        {"\xC3", text::k_replacement_char, 1},          // cut short
        {"\xC0\xAF", text::k_replacement_char, 1},      // overlong
        {"\xED\xA0\x80", text::k_replacement_char, 1},  // surrogate
        {"\x80", text::k_replacement_char, 1},          // stray continuation byte
        {"\xF4\x90\x80\x80", text::k_replacement_char, 1},  // beyond U+10FFFF
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = text::utf8_char_at(c.text, 0);
        EXPECT_EQ(got.cp, c.cp);
        EXPECT_EQ(got.length, c.length);
        // The replacement character encodes as EF BF BD, not as the bad bytes it stood for, so
        // those rows cannot make the round trip.
        if (c.cp != text::k_replacement_char) {
            std::string back;
            text::push_utf8(back, got.cp);
            EXPECT_EQ(back, c.text);
        }
    }
}
