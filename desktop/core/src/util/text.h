#pragma once
// Small UTF-8 helpers for the rules that speak of Unicode white space and
// compare text without regard to case.
//
// Threading: pure functions, safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk_lib::text {

// The code point that starts at byte `pos` (below text.size()); pos moves
// past it. A malformed sequence (bad lead or continuation byte, cut short)
// reads as U+FFFD for its first byte alone; overlong forms and surrogates
// are read as they stand.
char32_t decode_lenient(std::string_view text, std::size_t& pos);

// ASCII case mapping, for protocol words such as schemes, header names and
// language codes; every other byte, those of UTF-8 sequences included, is kept.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
// Equal but for ASCII case.
bool ascii_iequals(std::string_view a, std::string_view b);

// True for code points with the Unicode White_Space property.
bool is_unicode_space(char32_t cp);

// The text without Unicode white space at either end. Malformed UTF-8 bytes
// count as non-space and are kept.
std::string_view trim_unicode(std::string_view text);

// Maximal runs of non-white-space characters.
std::size_t word_count(std::string_view text);

// The first `count` characters (not bytes) of a UTF-8 text, so a cut never
// splits a character; a malformed byte counts as one character.
std::string first_characters(std::string_view text, std::size_t count);

// The text in lower case by the full Unicode mapping ("İ" becomes "i̇",
// "Ä" becomes "ä"), applied character by character: the final-sigma rule,
// which depends on the neighbours, is not applied, so "Σ" is always "σ".
// Malformed UTF-8 bytes are kept as they are.
std::string to_lower_unicode(std::string_view text);

}  // namespace vesk_lib::text
