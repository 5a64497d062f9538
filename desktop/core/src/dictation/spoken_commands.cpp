/*
 * Decides whether a transcript is a command on the selected text, a command with nothing selected,
 * or plain dictation, using fixed English, German and Hindi word lists. Detection first cuts off a
 * greeting, the wake word and a dictation phrase, then judges what remains by its verb, object and
 * closing words. Words are compared in lower case but remember their byte offset, so the remainder
 * is cut from the original text with its own case and punctuation. Strict judging wants a complete
 * command; lenient judging, used once the speaker clearly meant one, accepts several verbs alone.
 * The selection is copied only after the words qualify.
 */
#include "dictation/spoken_commands.h"

#include <algorithm>
#include <span>

#include "injector/insertion.h"
#include "util/text.h"
#include "util/unicode_class.h"

namespace vesk_lib::command {
namespace {

using Words = std::vector<std::string>;
using WordList = std::span<const std::string_view>;

// Forms in which the recogniser writes the wake word.
constexpr std::string_view k_wake_exact[] = {"vesk", "vusk", "visk", "veskk"};
// The wake word heard as two words, "ve sk". Punctuation after the first half breaks the pair.
constexpr std::string_view k_wake_split_first = "ve";
constexpr std::string_view k_wake_split_second = "sk";
// Whole words taken as Near at once, without the length, initial and distance checks that other
// candidates go through.
constexpr std::string_view k_wake_near[] = {"vesna", "verna"};
// "w" is spoken as "v" in German, and recognisers swap the two freely.
constexpr char32_t k_wake_alt_initial = U'w';
constexpr std::size_t k_wake_near_min_chars = 3;
constexpr std::size_t k_wake_near_max_chars = 5;
constexpr std::size_t k_wake_near_max_distance = 1;

// One greeting at most is skipped before the wake word, so "hey okay vesk" is not recognised as a
// wake-up.
constexpr std::string_view k_greetings[] = {"hey", "okay", "hello", "hi", "ok"};

struct DictationPhrase {
    std::string_view text;
    bool without_wake;  // also recognised without a wake word
};
// The first match wins, so a longer phrase must stand before its own beginning: with "write this
// down" first, the words "for me" would end up in the dictated text.
constexpr DictationPhrase k_dictation_phrases[] = {
    {"write this down for me", true}, {"write this down", false}, {"write down the following", false},
    {"write the following", false},   {"note this down", true},   {"take a note", true},
    {"type this", false},
};
// Without a wake word the phrase must leave a word for the text and be
// followed by punctuation ("Take a note: buy milk").
constexpr std::size_t k_min_words_without_wake = 3;

// Polite prefixes, removed from the front of an instruction in this order.
constexpr std::string_view k_polite_prefixes[] = {
    "please", "kindly", "can you", "could you", "would you", "bitte", "zara", "jara", "kripya",
    "कृपया", "ज़रा", "जरा",
};
// German polite questions; removing one turns on the infinitive rule.
constexpr std::string_view k_german_questions_long[] = {"könntest du mir", "kannst du mir"};
// Tried after the three-word forms; otherwise "kannst du mir das kürzen" would lose only "kannst
// du" and the left-over "mir" would hide the object.
constexpr std::string_view k_german_questions_short[] = {"würdest du", "könntest du", "kannst du"};
// Request cues beyond the polite prefixes.
constexpr std::string_view k_request_questions[] = {
    "kannst du", "könntest du", "würdest du", "kannst du mir", "könntest du mir",
};

constexpr std::string_view k_trailing_politeness[] = {"na", "plz", "bitte", "please"};

constexpr std::string_view k_object_pronouns[] = {"it", "this", "that", "these", "those"};
constexpr std::string_view k_object_article = "the";
constexpr std::string_view k_nouns[] = {
    "text", "mail", "part", "line", "email", "reply", "message", "sentence", "sentences", "paragraph", "selection",
};
// Verbs that nearly always mean editing: lenient judging accepts them alone, strict judging wants
// an object ("shorten it").
constexpr std::string_view k_soft_verbs[] = {
    "reword",   "polish",    "rewrite",   "shorten",   "rephrase",  "simplify",  "condense",
    "translate", "summarize", "summarise", "proofread", "formalize", "formalise", "paraphrase",
};
// Everyday verbs that also open ordinary sentences, so they need an object in either mode, and any
// word after that object must be one of the follow-ups below.
constexpr std::string_view k_hard_verbs[] = {"change", "make", "turn", "convert", "fix", "put", "write"};
constexpr std::string_view k_hard_verb_followups[] = {
    "to",      "into",     "in",           "more",    "less",   "a",       "an",        "sound",
    "so",      "slightly", "much",         "way",     "bit",    "please",  "formal",    "informal",
    "casual",  "polite",   "professional", "friendly", "short", "shorter", "longer",    "simpler",
    "simple",  "clearer",  "clear",        "concise", "nicer",  "better",  "warmer",    "softer",
    "stronger", "formally", "informally",  "casually", "politely", "professionally", "bullet", "bullets",
};

// Accepted alone in lenient mode, unlike the general verbs below, which need an object in both
// modes.
constexpr std::string_view k_german_core_verbs[] = {
    "übersetz", "übersetze", "kürz", "kürze", "formulier", "formuliere", "verbessere", "korrigiere",
};
constexpr std::string_view k_german_general_verbs[] = {"mach", "mache", "schreib", "schreibe", "änder", "ändere"};
constexpr std::string_view k_german_demonstratives[] = {"es", "das", "den", "die", "dies", "diese", "diesen", "dieses"};
// "die" is also an article of any plural, so alone it is no object.
constexpr std::string_view k_german_weak_demonstrative = "die";
constexpr std::string_view k_german_nouns[] = {
    "text", "satz", "mail", "absatz", "e-mail", "antwort", "abschnitt", "nachricht",
};
// Words that may follow the object after a general verb, or stand between object and infinitive in
// a polite question.
constexpr std::string_view k_german_modifiers[] = {
    "in",       "um",         "ins",      "auf",      "mehr",      "viel",        "noch",
    "bitte",    "etwas",      "locker",   "kürzer",   "weniger",   "formell",     "deutlich",
    "lockerer", "formeller",  "einfacher", "höflicher", "förmlicher", "informeller", "freundlicher",
    "professioneller",
};
constexpr std::string_view k_german_infinitives[] = {
    "machen",      "kürzen",      "ändern",      "schreiben", "verbessern",     "formulieren",
    "umschreiben", "übersetzen",  "korrigieren", "umformulieren", "zusammenfassen",
};
// After a polite question, the words that may remain.
constexpr std::size_t k_max_question_words = 12;

constexpr std::string_view k_hindi_pronouns[] = {"isko", "ise", "isey", "इसे", "इसको"};
// Compared with the last two words joined by one blank, so each entry must be exactly two words.
constexpr std::string_view k_hindi_closing_two[] = {"bana do", "kar do", "बना दो", "कर दो"};
constexpr std::string_view k_hindi_closing_one[] = {"karo", "likho", "banao", "करो", "लिखो", "बनाओ"};
// Hindi instructions are short; a longer sentence ending in "karo" is dictation.
constexpr std::size_t k_max_hindi_words = 12;

// Holds the soft, hard, German core and German general verbs together. A verb added to one of
// those lists counts as a request cue only when it is entered here too.
constexpr std::string_view k_request_verbs[] = {
    "fix",       "put",       "make",      "turn",      "write",     "change",    "reword",    "polish",
    "convert",   "rewrite",   "shorten",   "rephrase",  "simplify",  "condense",  "translate", "summarize",
    "summarise", "proofread", "formalize", "formalise", "paraphrase", "mach",     "mache",     "kürz",
    "kürze",     "änder",     "ändere",    "schreib",   "schreibe",  "übersetz",  "übersetze", "formulier",
    "formuliere", "verbessere", "korrigiere",
};

// Sentence ends that make a text more than one short instruction.
constexpr std::string_view k_sentence_marks[] = {"!", ".", "?", "।"};

// Compares byte for byte, so list entries must be written as split_words delivers words: lower
// case and without punctuation at the edges.
bool in(WordList list, std::string_view word) { return std::find(list.begin(), list.end(), word) != list.end(); }

// The words of a phrase written with single blanks.
Words phrase_words(std::string_view phrase) {
    Words out;
    std::size_t pos = 0;
    while (pos <= phrase.size()) {
        // The last word has no blank after it; taking the phrase's size instead puts pos one past
        // the end, which stops the loop.
        const std::size_t blank = std::min(phrase.find(' ', pos), phrase.size());
        out.emplace_back(phrase.substr(pos, blank - pos));
        pos = blank + 1;
    }
    return out;
}

// Counts blanks plus one and so agrees with phrase_words only because both treat every single
// blank as a separator.
std::size_t phrase_len(std::string_view phrase) { return static_cast<std::size_t>(std::count(phrase.begin(), phrase.end(), ' ')) + 1; }

// Whether the words from `at` on begin with the whole phrase.
template <class Get>
bool phrase_at(std::size_t count, std::size_t at, std::string_view phrase, Get&& word) {
    const Words p = phrase_words(phrase);
    // Must come before the comparison: it keeps every index passed to word() inside the list.
    if (at + p.size() > count) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
        if (word(at + i) != p[i]) return false;
    return true;
}

bool words_start_with(const Words& w, std::string_view phrase) {
    return phrase_at(w.size(), 0, phrase, [&](std::size_t i) -> std::string_view { return w[i]; });
}

bool records_have_phrase(const std::vector<WordRecord>& w, std::size_t at, std::string_view phrase) {
    return phrase_at(w.size(), at, phrase, [&](std::size_t i) -> std::string_view { return w[i].word; });
}

Words plain_words(std::string_view text) {
    Words out;
    for (auto& r : split_words(text)) out.push_back(std::move(r.word));
    return out;
}

std::u32string code_points(std::string_view s) {
    std::u32string out;
    for (std::size_t pos = 0; pos < s.size();) {
        const auto c = text::utf8_char_at(s, pos);
        out.push_back(c.cp);
        pos += c.length;
    }
    return out;
}

// Edit distance kept in a single row: before each overwrite, row[j] still holds the value of the
// previous line, and diagonal carries the one left of it. "vask" against "vesk" gives 1, one
// replaced letter.
std::size_t levenshtein(std::u32string_view a, std::u32string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Catches mishearings by spelling. Length is counted in code points, not bytes, so an accented
// letter counts once. Where the wake word starts with another letter, a leading "w" already uses
// up the single edit allowed.
bool is_near_wake_word(std::string_view word) {
    if (in(k_wake_near, word)) return true;
    const std::u32string cps = code_points(word);
    if (cps.size() < k_wake_near_min_chars || cps.size() > k_wake_near_max_chars) return false;
    static const std::u32string wake = code_points(k_wake_word);
    if (cps[0] != wake[0] && cps[0] != k_wake_alt_initial) return false;
    return levenshtein(cps, wake) <= k_wake_near_max_distance;
}

// The strength matters later: an Exact form set off by punctuation is accepted whatever follows,
// while a Near one needs a dictation phrase or an instruction after it.
enum class WakeMatch { None, Exact, Near };

struct WakeForm {
    WakeMatch match = WakeMatch::None;
    std::size_t words = 0;
};

// Tries the exact forms before the near ones, so a word that fits both counts as Exact. The word
// count tells the caller how far to skip: 2 for the split form, otherwise 1.
WakeForm wake_form_at(const std::vector<WordRecord>& w, std::size_t at) {
    if (at >= w.size()) return {};
    if (in(k_wake_exact, w[at].word)) return {WakeMatch::Exact, 1};
    if (w[at].word == k_wake_split_first && !w[at].ends_with_punct && at + 1 < w.size() &&
        w[at + 1].word == k_wake_split_second)
        return {WakeMatch::Exact, 2};
    if (is_near_wake_word(w[at].word)) return {WakeMatch::Near, 1};
    return {};
}

std::string rest_from(std::string_view text, std::size_t start) { return capitalize_first(text.substr(start)); }

// Removes polite prefixes and questions from the front and politeness from
// the end; answers whether a German polite question was removed.
bool strip_politeness(Words& w) {
    bool asked = false;
    // Runs again after each removed question, because politeness may follow it: "kannst du bitte
    // das kürzen" loses "kannst du", then "bitte", and leaves "das kürzen".
    for (bool again = true; again;) {
        again = false;
        for (bool removed = true; removed;) {
            removed = false;
            for (auto prefix : k_polite_prefixes) {
                const std::size_t n = phrase_len(prefix);
                // Strictly greater, so a prefix that is the whole text stays. Together with the
                // minimum sizes below this leaves at least one word, and is_instruction reads w[0]
                // relying on that.
                if (w.size() > n && words_start_with(w, prefix)) {
                    w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(n));
                    removed = true;
                    break;
                }
            }
        }
        auto remove_question = [&](WordList questions, std::size_t min_words) {
            if (w.size() < min_words) return false;
            for (auto q : questions) {
                if (!words_start_with(w, q)) continue;
                w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(phrase_len(q)));
                return true;
            }
            return false;
        };
        // The minimum is one word more than the question itself: 4 for three words, 3 for two. The
        // long forms must be tried first.
        if (remove_question(k_german_questions_long, 4) || remove_question(k_german_questions_short, 3)) {
            asked = true;
            again = true;
        }
    }
    while (w.size() >= 2 && in(k_trailing_politeness, w.back())) w.pop_back();
    return asked;
}

// Where the English object after the verb ends (the index of the first word
// after it), or none.
std::optional<std::size_t> english_object_end(const Words& w) {
    if (w.size() == 2) return in(k_object_pronouns, w[1]) ? std::optional<std::size_t>(2) : std::nullopt;
    if (w.size() < 3) return std::nullopt;
    if (in(k_object_pronouns, w[1])) return in(k_nouns, w[2]) ? 3 : 2;
    if (w[1] == k_object_article && in(k_nouns, w[2])) return 3;
    return std::nullopt;
}

// Wants a pronoun in front and a closing verb at the end, with anything between: "isko chhota kar
// do" passes through its last two words. Needs a non-empty list.
bool hindi_instruction(const Words& w) {
    if (!in(k_hindi_pronouns, w[0]) || w.size() > k_max_hindi_words) return false;
    if (w.size() >= 2) {
        const std::string last_two = w[w.size() - 2] + " " + w.back();
        if (in(k_hindi_closing_two, last_two)) return true;
    }
    return in(k_hindi_closing_one, w.back());
}

// Judges what is left after a German polite question: object, modifiers, infinitive. "kannst du
// das bitte kürzer machen" arrives as "das bitte kürzer machen": the object takes one word,
// "machen" closes it, and both words between are modifiers.
bool polite_question_instruction(const Words& w) {
    const std::size_t object = german_object_len(w, 0);
    // Requires at least one word beyond the object, so that the last word checked below is not
    // part of the object itself.
    if (object == 0 || w.size() > k_max_question_words || w.size() <= object) return false;
    if (!in(k_german_infinitives, w.back())) return false;
    return all_german_modifiers(w, object, w.size() - 1);
}

// Walks back from the last byte over UTF-8 continuation bytes to the start of the character. If
// the decoded length does not reach the end exactly, the tail is malformed and trimming stops.
std::string_view trim_trailing_edge_punct(std::string_view s) {
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        const auto c = text::utf8_char_at(s, start);
        if (start + c.length != s.size() || !is_edge_punct(c.cp)) break;
        s.remove_suffix(c.length);
    }
    return s;
}

}  // namespace

// ASCII punctuation plus the Devanagari danda, the ellipsis, dashes, curly quotes and guillemets.
// It matters only at a word's edges, so the hyphen in "e-mail" survives and the word still matches
// the noun list.
bool is_edge_punct(char32_t cp) {
    if ((cp >= 0x21 && cp <= 0x2F) || (cp >= 0x3A && cp <= 0x40) || (cp >= 0x5B && cp <= 0x60) ||
        (cp >= 0x7B && cp <= 0x7E))
        return true;
    switch (cp) {
        case 0x0964: case 0x2026: case 0x2014: case 0x2013: case 0x201C: case 0x201D: case 0x2018: case 0x2019:
        case 0x00AB: case 0x00BB:
            return true;
        default:
            return false;
    }
}

// Yields lower-case words with the byte offset of their first non-punctuation character in s.
// "Vesk, send" gives "vesk" at 0, marked as ending in punctuation, and "send" at 6, unmarked.
std::vector<WordRecord> split_words(std::string_view s) {
    std::vector<WordRecord> out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        // Skip white space, then take the piece up to the next white space,
        // noting where its first and last non-punctuation characters lie.
        auto c = text::utf8_char_at(s, pos);
        if (text::is_unicode_space(c.cp)) {
            pos += c.length;
            continue;
        }
        std::size_t word_begin = std::string_view::npos;
        std::size_t word_end = 0;
        bool last_is_punct = false;
        while (pos < s.size()) {
            c = text::utf8_char_at(s, pos);
            if (text::is_unicode_space(c.cp)) break;
            last_is_punct = is_edge_punct(c.cp);
            if (!last_is_punct) {
                if (word_begin == std::string_view::npos) word_begin = pos;
                word_end = pos + c.length;
            }
            pos += c.length;
        }
        // A free-standing dash or comma yields no record and does not mark the word before it as
        // ending in punctuation.
        if (word_begin == std::string_view::npos) continue;  // only punctuation
        out.push_back({text::to_lower_unicode(s.substr(word_begin, word_end - word_begin)), word_begin, last_is_punct});
    }
    return out;
}

// Trims both ends, then raises the first code point only. The result is joined from two pieces
// because an upper-case form can differ in byte length.
std::string capitalize_first(std::string_view s) {
    const std::string_view t = text::trim_unicode(s);
    if (t.empty()) return {};
    const auto first = text::utf8_char_at(t, 0);
    std::string out = text::to_upper_unicode(t.substr(0, first.length));
    out.append(t.substr(first.length));
    return out;
}

// Number of words the German object takes at `at`: 2 with a noun ("die mail"), 1 for a
// demonstrative alone ("es"), 0 for none. "die" without a listed noun gives 0, so "mach die tür
// zu" is not taken as a command.
std::size_t german_object_len(const std::vector<std::string>& w, std::size_t at) {
    if (at >= w.size() || !in(k_german_demonstratives, w[at])) return 0;
    if (at + 1 < w.size() && in(k_german_nouns, w[at + 1])) return 2;
    return w[at] != k_german_weak_demonstrative ? 1 : 0;
}

// Checks the half-open range from first up to but not including last. An empty range passes, which
// lets "das kürzen" through with nothing between object and verb.
bool all_german_modifiers(const std::vector<std::string>& w, std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last && i < w.size(); ++i)
        if (!in(k_german_modifiers, w[i])) return false;
    return true;
}

// Tests the verb groups in turn, and the first group that knows the leading word decides. Lenient
// mode only relaxes the soft and the German core verbs; every other form is judged the same in
// both modes.
bool is_instruction(std::string_view s, bool lenient) {
    Words w = plain_words(s);
    // The limit counts the words as spoken, before any politeness is removed.
    if (w.empty() || w.size() > k_max_instruction_words) return false;
    const bool asked = strip_politeness(w);

    const auto object_end = english_object_end(w);
    if (in(k_soft_verbs, w[0])) return lenient || object_end.has_value();
    if (in(k_hard_verbs, w[0])) {
        if (!object_end) return false;
        if (*object_end == w.size()) return true;
        // In range because the object's end is at most the word count and equality was handled
        // just above. "make it shorter" passes here, "make it rain" does not.
        return in(k_hard_verb_followups, w[*object_end]);
    }

    // After a question the German verb stands at the end as an infinitive, so the imperative
    // checks below do not apply.
    if (asked) return polite_question_instruction(w);

    if (in(k_german_core_verbs, w[0])) {
        if (w.size() == 1) return lenient;
        if (w.size() >= 3 && in(k_german_demonstratives, w[1]) && in(k_german_nouns, w[2])) return true;
        if (in(k_german_demonstratives, w[1]) && w[1] != k_german_weak_demonstrative) return true;
        return lenient;
    }
    if (in(k_german_general_verbs, w[0])) {
        const std::size_t k = german_object_len(w, 1);
        if (k == 0) return false;
        if (1 + k == w.size()) return true;
        // Only the first word after the object is checked: "schreib den satz um" has a two-word
        // object, so "um" at index 3 decides.
        return in(k_german_modifiers, w[1 + k]);
    }
    return hindi_instruction(w);
}

// Recognises a command spoken without a wake word, hence the strict judging and the length limit.
bool is_short_instruction(std::string_view s) {
    const std::string_view t = trim_trailing_edge_punct(text::trim_unicode(s));
    if (split_words(t).size() >= k_short_instruction_words) return false;
    // Closing punctuation is already gone, so a mark found here lies inside the text: "Shorten
    // this." passes this check, "Shorten this. Thanks." does not.
    for (auto mark : k_sentence_marks)
        if (t.find(mark) != std::string_view::npos) return false;
    return is_instruction(t, false);
}

// A weaker test than is_instruction: a polite opening or a known verb is enough, with no object
// needed. Nothing is stripped first, so a verb must be the very first word.
bool starts_with_request_cue(std::string_view s) {
    const Words w = plain_words(s);
    if (w.empty() || w.size() > k_max_instruction_words) return false;
    for (auto phrase : k_polite_prefixes)
        if (words_start_with(w, phrase)) return true;
    for (auto phrase : k_request_questions)
        if (words_start_with(w, phrase)) return true;
    return in(k_request_verbs, w[0]);
}

// Answers the text to go on with and whether the speaker addressed the program. With false the
// text comes back untouched; with true it is the capitalised remainder, empty when nothing
// follows. "Hey Vesk, make it shorter" skips two words and gives "Make it shorter".
std::pair<std::string, bool> parse_wake_word(std::string_view s) {
    const auto w = split_words(s);
    const std::size_t n = w.size();
    if (n == 0) return {std::string(s), false};
    const std::size_t g = in(k_greetings, w[0].word) ? 1 : 0;
    if (g == n) return {std::string(s), false};

    const WakeForm wake = wake_form_at(w, g);
    if (wake.match != WakeMatch::None) {
        const std::size_t o = g + wake.words;
        if (o == n) return {std::string(), true};
        std::size_t d = 0;
        for (const auto& phrase : k_dictation_phrases) {
            if (records_have_phrase(w, o, phrase.text)) {
                d = phrase_len(phrase.text);
                break;
            }
        }
        // Without a dictation phrase the rest must be an instruction, unless
        // the wake word was set off by punctuation ("Vesk, send it"); a
        // sentence that merely starts with the word stays as it was.
        bool accepted = d > 0 || is_instruction(s.substr(w[o].start), true);
        // A near form gets no such credit: "Verna, send it" stays as spoken, since it may simply
        // address a person.
        if (!accepted && wake.match == WakeMatch::Exact) accepted = w[o - 1].ends_with_punct;
        if (accepted) {
            // Guards the index below: "Vesk, take a note" uses up all the words and leaves no
            // start offset to read.
            if (o + d == n) return {std::string(), true};
            return {rest_from(s, w[o + d].start), true};
        }
        return {std::string(s), false};
    }

    if (n < k_min_words_without_wake) return {std::string(s), false};
    for (const auto& phrase : k_dictation_phrases) {
        if (!phrase.without_wake) continue;
        const std::size_t len = phrase_len(phrase.text);
        // Matches from the very first word, so a greeting before the phrase prevents recognition
        // here. At least one word must remain after it.
        if (n <= len || !records_have_phrase(w, 0, phrase.text)) continue;
        if (w[len - 1].ends_with_punct) return {rest_from(s, w[len].start), true};
    }
    return {std::string(s), false};
}

// The raw transcript decides whether this is a command and supplies the instruction; final_text is
// used only when the outcome is dictation.
VoiceCommand detect_voice_command(std::string_view raw, std::string_view final_text,
                                  const CopySelection& copy_selection) {
    const auto [instruction, woken] = parse_wake_word(raw);
    const bool clearly_meant = woken || is_short_instruction(instruction);
    // A clear intention, by wake word or by brevity, also switches the judging to lenient.
    const bool instruction_found = is_instruction(instruction, clearly_meant);
    if (instruction_found || (clearly_meant && starts_with_request_cue(instruction))) {
        // Copied only at this point, so ordinary dictation never triggers a copy. A missing
        // callback counts as no selection, as does one holding only white space.
        auto selection = copy_selection ? copy_selection() : std::nullopt;
        if (selection && !text::trim_unicode(*selection).empty()) return Command{std::move(*selection), instruction};
        // A mere request cue, or an instruction that was not clearly meant, falls through to
        // dictation when nothing is selected, so the spoken words are kept.
        if (clearly_meant && instruction_found) return InstructionWithoutSelection{};
    }
    // final_text is parsed separately because it can still carry the wake word or a dictation
    // phrase of its own.
    return Dictation{parse_wake_word(final_text).first};
}

VoiceCommand detect_voice_command(std::string_view raw, std::string_view final_text) {
    return detect_voice_command(raw, final_text, injector::linux::copy_selection);
}

}  // namespace vesk_lib::command
