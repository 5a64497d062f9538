#pragma once
// Spoken commands: decides whether a transcript is plain dictation (with a
// leading wake word or dictation phrase removed), an editing instruction for
// the text selected in the user's application, or an instruction spoken
// with nothing selected. The vocabulary covers English, German and Hindi
// (romanised and Devanagari); words are compared lower-cased, byte for byte.
//
// Everything here is a pure function of the text except detect_voice_command,
// which copies the user's selection when the transcript looks like an
// instruction.
//
// Threading: safe from any thread. detect_voice_command blocks while the
// selection is copied (simulated keys and a clipboard round trip), so it
// runs on the dictation task, never on the main thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vesk_lib::command {

// The product word that may open a spoken command.
inline constexpr std::string_view k_wake_word = "vesk";

// Longer texts are never taken for an instruction.
inline constexpr std::size_t k_max_instruction_words = 25;
// A short instruction is a single sentence below this many words.
inline constexpr std::size_t k_short_instruction_words = 9;

struct WordRecord {
    std::string word;             // lower-cased, edge punctuation removed
    std::size_t start = 0;        // byte offset in the text where `word` begins
    bool ends_with_punct = false; // the piece ended with edge punctuation
    bool operator==(const WordRecord&) const = default;
};

// Plain dictation: the text to insert, without a leading wake word or
// dictation phrase; empty when only the wake word was said.
struct Dictation {
    std::string text;
    bool operator==(const Dictation&) const = default;
};

// An editing instruction for the selected text.
struct Command {
    std::string selection;
    std::string instruction;
    bool operator==(const Command&) const = default;
};

// An instruction was clearly meant but nothing was selected.
struct InstructionWithoutSelection {
    bool operator==(const InstructionWithoutSelection&) const = default;
};

using VoiceCommand = std::variant<Dictation, Command, InstructionWithoutSelection>;

// Copies the selection of the focused application; none when nothing could
// be copied.
using CopySelection = std::function<std::optional<std::string>()>;

// The decision for one dictation, from its raw transcript (where
// instructions are recognised) and the service's final text (what is typed
// for plain dictation). `copy_selection` is called at most once, only when
// the transcript looks like an instruction.
VoiceCommand detect_voice_command(std::string_view raw, std::string_view final_text,
                                  const CopySelection& copy_selection);
// The same, copying the selection through the text injector.
VoiceCommand detect_voice_command(std::string_view raw, std::string_view final_text);

// The text without a leading wake word (after an optional greeting) or
// dictation phrase, and whether one was recognised.
std::pair<std::string, bool> parse_wake_word(std::string_view text);

// Whether the text is an editing instruction. `lenient` accepts a lone
// rewriting verb ("rewrite", "übersetze") without an object.
bool is_instruction(std::string_view text, bool lenient);

// A single-sentence instruction of fewer than nine words, tested strictly.
bool is_short_instruction(std::string_view text);

// Whether the text opens like a request: a polite prefix or question, or a
// rewriting verb as its first word.
bool starts_with_request_cue(std::string_view text);

// The text trimmed, with its first character in upper case (full mapping).
std::string capitalize_first(std::string_view text);

// The word records of a text split at Unicode white space.
std::vector<WordRecord> split_words(std::string_view text);

// ASCII punctuation and the script punctuation "।…—–“”‘’«»".
bool is_edge_punct(char32_t cp);

// The length of a German object starting at words[at]: 2 for a demonstrative
// and a noun, 1 for a demonstrative other than "die" alone, else 0.
std::size_t german_object_len(const std::vector<std::string>& words, std::size_t at);

// Whether every word in [first, last) is a German modifier (true when empty).
bool all_german_modifiers(const std::vector<std::string>& words, std::size_t first, std::size_t last);

}  // namespace vesk_lib::command
