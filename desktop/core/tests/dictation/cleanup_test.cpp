/*
 * Runs tables of inputs through the clean-up of a finished transcript and the guard that discards
 * junk takes. The first two tests cover sanitize_transcript: which part of a tagged reply is kept,
 * and which line feeds, marks and invisible characters survive. The guard's verdict depends on the
 * text together with the peak level and the length of speech, so its cases vary all three. The
 * last test checks the normalised form in which text is compared without case or separators.
 */
#include "dictation/cleanup.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using vesk_lib::hotkey::collect_normalised_chars;
using vesk_lib::hotkey::is_hallucination;
using vesk_lib::hotkey::sanitize_transcript;

namespace {

// These are separate strings joined with + because a hex escape in a literal takes in every hex
// digit that follows: written directly after the escape, the b in \"zwsp + b\" would become part
// of it.
const std::string bom = "\xEF\xBB\xBF";
const std::string vs16 = "\xEF\xB8\x8F";    // U+FE0F
const std::string vs15 = "\xEF\xB8\x8E";    // U+FE0E
const std::string zwj = "\xE2\x80\x8D";     // U+200D
const std::string zwnj = "\xE2\x80\x8C";    // U+200C
const std::string zwsp = "\xE2\x80\x8B";    // U+200B
const std::string keycap = "\xE2\x83\xA3";  // U+20E3
const std::string nbsp = "\xC2\xA0";
const std::string heart = "\xE2\x9D\xA4";   // U+2764
const std::string woman = "\xF0\x9F\x91\xA9";
const std::string laptop = "\xF0\x9F\x92\xBB";

TEST(SanitizeTranscript, PromptWrappersAndTheChoiceOfPart) {
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    // Two questions decide the outcome: does the tag stand where a reply could begin, and does the
    // tagged part hold its own against the rest? \"Hello\" after \"Sure!\" is kept alone, while
    // \"Hi\" against seven outside words only loses its tags. Empty tags drop a short remainder
    // such as \"ok\" but keep \"a longer reply\". The <context> blocks go with their content only
    // if they are closed.
    const Case cases[] = {
        {"plain text passes", "Hello there.", "Hello there."},
        {"context dropped, transcript kept", "<context>Glossary: Foo</context><transcript>Hello there.</transcript>",
         "Hello there."},
        {"tag after a sentence end, inner not outnumbered", "Sure! <transcript>Hello</transcript>", "Hello"},
        {"inner outnumbered by the rest", "Here it is: <transcript>Hi</transcript> and some more words",
         "Here it is: Hi and some more words"},
        {"tag in mid-sentence keeps the untagged text", "We use the <transcript> tag", "We use the  tag"},
        {"empty tags and a short reply", "<transcript></transcript>ok", ""},
        {"empty tags and a short reply with blanks", "  <transcript> </transcript> Sure.  ", ""},
        {"empty tags and a longer reply", "<transcript></transcript>a longer reply", "a longer reply"},
        {"blocks on separate lines", "<transcript>One.</transcript>\n<transcript>Two</transcript>", "One.\nTwo"},
        {"second block glued to the first", "<transcript>One</transcript><transcript>Two</transcript>", "OneTwo"},
        {"tag after a colon and a tab", "Answer:\t<transcript>Fine words here</transcript>", "Fine words here"},
        {"tag after a Devanagari danda", "ठीक है। <transcript>नमस्ते दोस्त</transcript>", "नमस्ते दोस्त"},
        {"unclosed context keeps its text", "<context>never closed", "never closed"},
        {"stray context close", "a</context>b", "ab"},
        {"every context block closed later is dropped",
         "<context>one</context>keep<context>two</context> this", "keep this"},
        {"context inside a transcript block", "<transcript>Hi <context>rules</context>there</transcript>",
         "Hi there"},
        {"nested transcript tags", "<transcript><transcript>Deep</transcript></transcript>", "Deep"},
        {"unbalanced close does not go below zero", "</transcript></transcript><transcript>Yes</transcript>", "Yes"},
        {"a lone less-than sign", "1 < 2", "1 < 2"},
        {"a less-than sign inside the tagged part", "<transcript>a<b</transcript>", "a<b"},
        {"tags are case-sensitive", "<Transcript>Hi</Transcript>", "<Transcript>Hi</Transcript>"},
    };
    for (const auto& c : cases) {
        // All cases share one EXPECT line, so this trace is what names the failing one.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sanitize_transcript(c.in), c.out);
    }
}

TEST(SanitizeTranscript, LineFeedsMarksAndInvisibleCharacters) {
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    // Only directly adjacent line feeds form a run, which is why carriage returns or a space
    // between them prevent shortening. Selectors and joiners depend on their neighbours: a
    // selector stays after an emoji, or between a digit and the keycap, and a joiner goes at the
    // end, beside a blank or between ASCII letters. Some literals are split in two because the
    // next letter, such as c or d, is also a hex digit.
    const Case cases[] = {
        {"four line feeds become two", "one\n\n\n\ntwo", "one\n\ntwo"},
        {"two line feeds stay", "one\n\ntwo", "one\n\ntwo"},
        {"carriage-return pairs are not shortened", "one\r\n\r\n\r\ntwo", "one\r\n\r\n\r\ntwo"},
        {"a space ends a run of line feeds", "a\n\n \n\nb", "a\n\n \n\nb"},
        {"byte-order mark, space and selector", bom + " " + vs16 + "Hello", "Hello"},
        {"marks in any order after white space", nbsp + vs15 + " " + bom + "Hi", "Hi"},
        {"mis-decoded selector", "\xC3\xAF\xC2\xB8\xC2\x8F Hi", "Hi"},
        {"mis-decoded byte-order mark", "\xC3\xAF\xC2\xBB\xC2\xBFHi", "Hi"},
        {"marks are stripped from the start only", "Hi\xC3\xAF\xC2\xB8\xC2\x8Fthere", "Hi\xC3\xAF\xC2\xB8\xC2\x8Fthere"},
        {"a byte-order mark inside is invisible", "Hi" + bom + "there", "Hithere"},
        {"invisible characters anywhere", "a" + zwsp + "b\xE2\x80\xAE" "c\xE2\x81\xA0" "d\xE2\x81\xA6" "e", "abcde"},
        {"text presentation selector inside", "x" + vs15 + "y", "xy"},
        {"emoji keeps its selector", "I " + heart + vs16 + " it", "I " + heart + vs16 + " it"},
        {"selector after a space", "a " + vs16 + "b", "a b"},
        {"selector after a letter", "a" + vs16, "a"},
        {"keycap sequence keeps its selector", "press 1" + vs16 + keycap, "press 1" + vs16 + keycap},
        {"digit and selector without the keycap", "1" + vs16, "1"},
        {"selector after a joiner", heart + zwj + vs16 + "x", heart + zwj + "x"},
        {"doubled selector", heart + vs16 + vs16, heart + vs16},
        {"joiner between ASCII letters", "a" + zwj + "b", "ab"},
        {"joiner inside an emoji sequence", woman + zwj + laptop, woman + zwj + laptop},
        {"non-joiner inside a Persian word", "می" + zwnj + "خواهم", "می" + zwnj + "خواهم"},
        {"joiner next to a blank", heart + zwj + " x", heart + " x"},
        {"joiner at the end", woman + zwj, woman},
        {"white space trimmed at both ends", nbsp + " text\n\n", "text"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sanitize_transcript(c.in), c.out);
    }
}

TEST(JunkGuard, Verdicts) {
    // Quiet and loud lie on either side of the level limit. The case with exactly 0.02 and 200 ms
    // passes, so neither of those values counts as quiet or short.
    constexpr float quiet = 0.01f;
    constexpr float loud = 0.05f;
    // Comparisons with NaN are false, so an unknown level does not count as quiet. The length
    // still decides: \"Thank you.\" passes at 900 ms and is junk at 150.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::string text;
        float peak;
        std::uint32_t speech_ms;
        bool junk;
    };
    // The first two groups hold at any level and length. Repetition needs five rounds, so
    // \"aaaaa\" is junk and \"aaaa\" is not; it ignores case and separators and may begin after
    // other letters, as in the \"xy\" case. A digit prevents the verdict, both repeated and at the
    // end. Stock phrases ignore case and outer blanks but not punctuation: \"Thank you.\" matches,
    // \"Thank you!\" does not.
    const Case cases[] = {
        // No letter or digit, at any level.
        {"", loud, 900, true},
        {"...", loud, 900, true},
        {"?! —", loud, 900, true},
        {"♪ ♪", loud, 900, true},
        {"7", loud, 900, false},
        {"½", loud, 900, false},
        {"नमस्ते", quiet, 0, false},
        // Repetition, at any level.
        {"ha ha ha ha ha", loud, 900, true},
        {"la la la la la la", loud, 900, true},
        {"aaaaa", loud, 900, true},
        {"Hmmmmm", loud, 900, true},
        {"xy abcabcabcabcabc", loud, 900, true},
        {"HA-ha-Ha-hA-ha", loud, 900, true},
        {"ha ha ha ha", loud, 900, false},
        {"aaaa", loud, 900, false},
        {"5 5 5 5 5", loud, 900, false},
        {"ha ha ha ha ha 1", loud, 900, false},
        // Stock phrases only for a quiet or short take.
        {"Thank you.", quiet, 900, true},
        {"Thank you.", loud, 900, false},
        {"Thank you.", loud, 150, true},
        {"Thank you.", loud, 200, false},
        {"Thank you.", 0.02f, 200, false},
        {"Thank you.", nan, 900, false},
        {"Thank you.", nan, 150, true},
        {"  THANK YOU.  ", quiet, 0, true},
        {"thank you", quiet, 0, false},
        {"Thank you!", quiet, 0, false},
        {"you", quiet, 0, true},
        {"Bye.", quiet, 0, true},
        {"Bye", quiet, 0, false},
        {"Thanks for watching!", quiet, 0, true},
        {"Thank you for watching.", quiet, 0, true},
        {"Please subscribe.", quiet, 0, true},
        {"Vielen Dank!!", quiet, 0, true},
        {"Tschüss.", quiet, 0, true},
        {"Bis zum nächsten Mal.", quiet, 0, true},
        {"Vielen Dank fürs Zuschauen!", quiet, 0, true},
        {"Vielen Dank?", quiet, 0, false},
        {"Untertitel im Auftrag des ZDF, 2021", quiet, 0, true},
        {"Untertitel der Amara.org-Community", quiet, 0, true},
        {"Untertitel im Auftrag des ZDF, 2021", loud, 900, false},
        {"Call Anna at noon", quiet, 0, false},
    };
    for (const auto& c : cases) {
        // Prints level and length too, because the same phrase appears in several cases with
        // different verdicts.
        SCOPED_TRACE(::testing::Message() << "«" << c.text << "» peak " << c.peak << " speech " << c.speech_ms);
        EXPECT_EQ(is_hallucination(c.text, c.peak, c.speech_ms), c.junk);
    }
}

TEST(JunkGuard, NormalisedCharactersAreLowerCasedWithoutSeparators) {
    // Blanks, commas, the ellipsis and both question marks vanish, while the accented letter stays
    // a letter of its own.
    EXPECT_EQ(collect_normalised_chars("Ha, HA… ¿Qué?"), U"hahaqué");
    // The full mapping can give two characters for one.
    EXPECT_EQ(collect_normalised_chars("İ-x"), U"i\u0307x");
}

}  // namespace
