#pragma once
// Small UTF-8 helpers for the rules that speak of Unicode white space and
// compare text without regard to case.
//
// Threading: pure functions, safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk_lib::text {

// True for code points with the Unicode White_Space property.
bool is_unicode_space(char32_t cp);

// The text without Unicode white space at either end. Malformed UTF-8 bytes
// count as non-space and are kept.
std::string_view trim_unicode(std::string_view text);

// Maximal runs of non-white-space characters.
std::size_t word_count(std::string_view text);

// The text in lower case by the full Unicode mapping ("İ" becomes "i̇",
// "Ä" becomes "ä"), applied character by character: the final-sigma rule,
// which depends on the neighbours, is not applied, so "Σ" is always "σ".
// Malformed UTF-8 bytes are kept as they are.
std::string to_lower_unicode(std::string_view text);

}  // namespace vesk_lib::text
