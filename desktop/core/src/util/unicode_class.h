#pragma once
// Character classes and case mapping that the transcript rules need beyond
// white space and lower-casing: the Alphabetic and Numeric properties, the
// full upper-case mapping, and walking UTF-8 one character at a time.
//
// Threading: pure functions, safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk_lib::text {

// One character of a UTF-8 text. A malformed sequence (bad lead or
// continuation byte, overlong form, surrogate, beyond U+10FFFF) yields
// U+FFFD with a length of one byte, so a walk always moves on.
struct Utf8Char {
    char32_t cp = 0;
    std::size_t length = 0;
};

inline constexpr char32_t k_replacement_char = 0xFFFD;

// The character that starts at byte `pos`; pos must be below text.size().
Utf8Char utf8_char_at(std::string_view text, std::size_t pos);

// Whether every sequence of the text is well-formed by the rules above.
bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of a code point.
void push_utf8(std::string& out, char32_t cp);

// The Unicode Alphabetic property (letters, letter numbers and the marks
// that the property counts as alphabetic, such as Devanagari vowel signs).
bool is_alphabetic(char32_t cp);

// Any Numeric_Type other than None: decimal digits of every script,
// fractions, Roman numerals, CJK number ideographs and the like.
bool is_numeric(char32_t cp);

// The text in upper case by the full mapping ("ß" becomes "SS"), applied
// character by character without context. Malformed bytes are kept.
std::string to_upper_unicode(std::string_view text);

}  // namespace vesk_lib::text
