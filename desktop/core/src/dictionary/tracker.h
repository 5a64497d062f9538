#pragma once
// The pure text functions behind learned corrections: the comparison form of
// a word, the word-by-word comparison of a dictated text with its edited form,
// and the test that decides which pairs may be stored.
//
// Threading: pure functions, safe from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace vesk_lib::dictionary::tracker {

// One learned candidate; both sides keep the words as split from their
// texts, several words joined by one space.
struct CorrectionPair {
    std::string spoken;
    std::string corrected;

    bool operator==(const CorrectionPair&) const = default;
};

// Words that alone never make a learned correction, English then German.
inline constexpr std::string_view STOP_WORDS[] = {
    "a", "an", "the", "and", "or", "but", "if", "so", "of", "to", "in", "on", "at", "by", "for", "with",
    "from", "as", "is", "are", "was", "were", "be", "been", "am", "do", "does", "did", "have", "has", "had",
    "not", "no", "yes", "it", "its", "this", "that", "these", "those", "i", "you", "he", "she", "we", "they",
    "me", "my", "your", "his", "her", "our", "their", "them", "us", "what", "who", "when", "where", "why",
    "how", "which", "will", "would", "can", "could", "should", "shall", "may", "might", "must", "just",
    "very", "too", "also", "then", "than", "there", "here", "up", "down", "out", "about", "into", "over",
    "der", "die", "das", "den", "dem", "des", "ein", "eine", "einen", "einem", "einer", "und", "oder",
    "aber", "ist", "sind", "war", "nicht", "ich", "du", "er", "sie", "es", "wir", "ihr", "zu", "von", "mit",
    "für", "auf", "im", "am", "als", "auch", "wie", "wer", "wo", "dass",
};

// The text without non-alphanumeric characters at either end, in lower case
// by the full Unicode mapping; inner characters stay.
std::string normalize_word(std::string_view text);

// The small local replacements that turn `before` into `after`, in text order.
std::vector<CorrectionPair> extract_correction_pairs(std::string_view before, std::string_view after);

// True when the pair may be stored as a learned correction.
bool is_plausible_correction(std::string_view spoken, std::string_view corrected);

}  // namespace vesk_lib::dictionary::tracker
