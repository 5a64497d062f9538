#pragma once
// The short label of a translation pair that the history and the language
// pill show: "DE→EN" for German to English.
//
// Threading: pure, safe from any thread.

#include <string>
#include <string_view>

namespace vesk_lib::lib {

// Each side trimmed and lower-cased, then its two-letter code when it is one
// of the thirteen known codes or the English name of their language, else
// its first two characters; both upper-cased and joined by "→".
std::string translate_pair_label(std::string_view source, std::string_view target);

}  // namespace vesk_lib::lib
