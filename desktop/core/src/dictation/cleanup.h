#pragma once
// Clean-up of the speech service's answer and the junk guard.
//
// The service runs recognised speech through a language model that may
// echo pieces of its prompt ("<context>…</context>", "<transcript>…
// </transcript>"); sanitize_transcript removes those wrappers, picks the
// tagged or untagged part, limits blank lines and drops invisible
// characters that would otherwise be typed into the user's application.
// is_hallucination recognises the text that speech recognition invents for
// near-silent or very short audio.
//
// Threading: pure functions, safe from any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk_lib::hotkey {

// Below this peak level (largest RMS of the take's analysis windows, full
// scale 1.0) a take counts as quiet for the phrase tests.
inline constexpr float k_junk_peak_threshold = 0.02f;
// Below this much detected speech a take counts as short for the phrase tests.
inline constexpr std::uint32_t k_junk_speech_threshold_ms = 200;

// The cleaned answer, possibly empty.
std::string sanitize_transcript(std::string_view text);

// True when the raw transcript is junk: no letter or digit at all, one short
// unit repeated at least five times, or (only for a quiet or short take) one
// of the stock phrases recognisers invent for silence.
bool is_hallucination(std::string_view text, float peak_level, std::uint32_t speech_ms);

// White space, ASCII punctuation and the script punctuation that separates words.
bool is_word_separator(char32_t cp);

// Every character that is not a word separator, lower-cased by the full
// mapping (which may give more than one character).
std::u32string collect_normalised_chars(std::string_view text);

// Characters that are not Unicode white space.
std::size_t count_non_space_chars(std::string_view text);

// The text without zero-width spaces, direction marks and isolates, word
// joiners, text presentation selectors and byte-order marks.
std::string strip_invisible_chars(std::string_view text);

}  // namespace vesk_lib::hotkey
