/*
 * Checks how dictated text is told apart from a spoken command, from the small text helpers up to
 * the full decision. Every test walks a table of inputs and expected results, and the trace around
 * each row names the input, so a failing row is easy to find and does not stop the rows after it.
 * The decision test passes the raw transcript, the cleaned text and a callback that fetches the
 * selection; the other tests pin down wake words, instruction grammar in English, German and
 * Hindi, word splitting and capitals on their own. The tests share no state, so they can run in
 * any order.
 */
#include "dictation/spoken_commands.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace vesk_lib::command;

namespace {

// Renders a result for the failure message. The last return takes no check of its own: it stands
// for whatever is neither Dictation nor Command, so a further alternative in VoiceCommand would be
// printed under the wrong name here.
std::string describe(const VoiceCommand& v) {
    if (auto d = std::get_if<Dictation>(&v)) return "Dictation «" + d->text + "»";
    if (auto c = std::get_if<Command>(&v)) return "Command «" + c->selection + "» / «" + c->instruction + "»";
    return "InstructionWithoutSelection";
}

// The raw transcript decides what kind of result comes out, while dictated text is taken from the
// cleaned version. With raw "vesk please" and cleaned "Vesk, please." the missing comma in the raw
// text keeps the selection untouched, yet the wake word is still dropped from the cleaned text and
// "Please." is typed.
TEST(SpokenCommands, Decision) {
    const std::optional<std::string> selected = "Hi Anna, see you at noon.";
    const std::optional<std::string> none;
    struct Case {
        std::string raw;
        std::string final_text;  // the service's clean-up; same as raw when empty
        std::optional<std::string> selection;
        VoiceCommand expected;
        // Plain dictation must not ask for the selection at all, so this is checked apart from the
        // result: a wrong extra request would otherwise go unnoticed whenever the outcome stays
        // the same.
        bool copies;  // whether the selection is asked for
    };
    // After a wake word the instruction is capitalised, so "vesk rewrite" gives "Rewrite"; without
    // one it keeps the spoken form, as in "make this more formal". A selection of nothing but
    // whitespace counts as none. The same words can go either way: "Make it shorter. Thanks" is a
    // command with a selection and dictation without one.
    const Case cases[] = {
        // Wake word and instruction.
        {"Vesk, make this more formal.", "", selected, Command{*selected, "Make this more formal."}, true},
        {"Hey Vesk, shorten it", "", selected, Command{*selected, "Shorten it"}, true},
        {"vesk rewrite", "", selected, Command{*selected, "Rewrite"}, true},
        {"vesk rewrite", "", none, InstructionWithoutSelection{}, true},
        {"vesk rewrite", "", std::string(" \n\t"), InstructionWithoutSelection{}, true},
        {"Wesk, übersetze das ins Englische", "", selected, Command{*selected, "Übersetze das ins Englische"}, true},
        {"Ve sk make it shorter", "", selected, Command{*selected, "Make it shorter"}, true},
        // A short, strict instruction needs no wake word.
        {"make this more formal", "", selected, Command{*selected, "make this more formal"}, true},
        {"make this more formal", "", none, InstructionWithoutSelection{}, true},
        {"Make it shorter.", "", selected, Command{*selected, "Make it shorter."}, true},
        {"isko short karo", "", selected, Command{*selected, "isko short karo"}, true},
        {"kannst du das kürzer machen", "", selected, Command{*selected, "kannst du das kürzer machen"}, true},
        // An instruction that is not short is one only with a selection.
        {"Make it shorter. Thanks", "Make it shorter. Thanks", selected, Command{*selected, "Make it shorter. Thanks"},
         true},
        {"Make it shorter. Thanks", "Make it shorter. Thanks", none, Dictation{"Make it shorter. Thanks"}, true},
        // Plain dictation: the final text is what is typed.
        {"make sure to call anna", "Make sure to call Anna.", selected, Dictation{"Make sure to call Anna."}, false},
        {"rewrite", "Rewrite.", selected, Dictation{"Rewrite."}, false},
        {"okay let's go", "Okay, let's go.", selected, Dictation{"Okay, let's go."}, false},
        {"Hey", "Hey.", selected, Dictation{"Hey."}, false},
        {"vesk is great", "Vesk is great.", selected, Dictation{"Vesk is great."}, false},
        // A wake word with a request cue but no instruction still looks at the selection.
        {"Vesk, please.", "", selected, Command{*selected, "Please."}, true},
        {"Vesk, please.", "", none, Dictation{"Please."}, true},
        // Without the comma the wake word is part of the sentence.
        {"vesk please", "Vesk, please.", selected, Dictation{"Please."}, false},
        // Only the wake word.
        {"Vesk", "Vesk.", selected, Dictation{""}, false},
        {"Hey Vesk.", "Hey Vesk.", selected, Dictation{""}, false},
        {"okay vesk", "Okay, Vesk.", selected, Dictation{""}, false},
        // Dictation phrases.
        {"Vesk, write this down: buy milk", "Vesk, write this down: buy milk.", selected, Dictation{"Buy milk."},
         false},
        {"Take a note: buy milk", "Take a note: buy milk", selected, Dictation{"Buy milk"}, false},
        {"take a note of this", "Take a note of this.", selected, Dictation{"Take a note of this."}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("«" + c.raw + "»");
        int copies = 0;
        // Stands in for fetching the selection and counts the requests. It captures by reference,
        // so the count can be read after the call returns.
        auto copy = [&]() -> std::optional<std::string> {
            ++copies;
            return c.selection;
        };
        // An empty final_text means "same as raw", so a row cannot express a clean-up that really
        // came back empty.
        const std::string final_text = c.final_text.empty() ? c.raw : c.final_text;
        const VoiceCommand got = detect_voice_command(c.raw, final_text, copy);
        EXPECT_EQ(got, c.expected) << describe(got);
        // One request is the upper limit as well as the expected number: asking twice fails the
        // row even if the result is right.
        EXPECT_EQ(copies, c.copies ? 1 : 0);
    }
}

// A row that is not recognised must return its input untouched, spaces and capitals included: "
// " stays three spaces. A recognised row returns what follows the phrase with its first letter
// raised, or an empty string when nothing follows, as for "Vesk".
TEST(SpokenCommands, WakeWordAndDictationPhrases) {
    struct Case {
        std::string in;
        std::string out;
        bool recognised;
    };
    // What follows the wake word matters as much as the word itself. "Vesk, send it" passes thanks
    // to the comma, while "vesk send it" does not, as "send it" is no instruction. Near forms are
    // stricter: "Vest, make it formal" passes but "Vest, buy milk" stays dictation despite its
    // comma. A bare phrase such as "Take a note:" needs text after it, whereas "vesk note this
    // down" may end there.
    const Case cases[] = {
        {"", "", false},
        {"   ", "   ", false},
        {"Hey", "Hey", false},
        {"Hello!", "Hello!", false},
        {"Vesk", "", true},
        {"vusk.", "", true},
        {"Visk, make it shorter", "Make it shorter", true},
        {"veskk: fix this", "Fix this", true},
        {"Hi Vesk, send it", "Send it", true},
        {"Vesk, send it", "Send it", true},
        {"vesk send it", "vesk send it", false},
        {"vesk is great", "vesk is great", false},
        {"ve sk", "", true},
        {"ve, sk rewrite", "ve, sk rewrite", false},
        {"ve", "ve", false},
        // Near forms need an instruction after them, even after punctuation.
        {"Vesna, rewrite this", "Rewrite this", true},
        {"verna make it shorter", "Make it shorter", true},
        {"Vest, make it formal", "Make it formal", true},
        {"Wesk shorten this", "Shorten this", true},
        {"Vest, buy milk", "Vest, buy milk", false},
        {"Desk, make it formal", "Desk, make it formal", false},
        {"Vast, make it formal", "Vast, make it formal", false},
        {"Vesker make it formal", "Vesker make it formal", false},
        {"Ves make it formal", "Make it formal", true},
        // Dictation phrases after the wake word, longest first.
        {"Vesk write this down for me buy milk", "Buy milk", true},
        {"Vesk, write this down: buy milk", "Buy milk", true},
        {"vesk write down the following call anna", "Call anna", true},
        {"vesk write the following hello", "Hello", true},
        {"vesk note this down", "", true},
        {"Vesk type this ßig", "SSig", true},
        // Without a wake word only three phrases count, followed by punctuation.
        {"Take a note: buy milk", "Buy milk", true},
        {"Note this down, call Anna", "Call Anna", true},
        {"Write this down for me: the code is 42", "The code is 42", true},
        {"take a note of this", "take a note of this", false},
        {"Take a note:", "Take a note:", false},
        {"Write this down: milk", "Write this down: milk", false},
        {"Type this: hello", "Type this: hello", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("«" + c.in + "»");
        const auto [text, recognised] = parse_wake_word(c.in);
        EXPECT_EQ(text, c.out);
        EXPECT_EQ(recognised, c.recognised);
    }
}

// The lenient flag decides whether a verb may stand without an object: "rewrite" passes with it
// and fails without it. Leniency does not turn ordinary speech into an instruction, so "make sure
// to call anna" and "please" fail even then.
TEST(SpokenCommands, Instructions) {
    // Two words plus 24 make 26, one over the limit. The padding is "please" on purpose: courtesy
    // words are accepted at the end of an instruction, and this row would pass if they were
    // dropped before the words are counted.
    std::string twenty_six = "rewrite this";
    for (int i = 0; i < 24; ++i) twenty_six += " please";
    // Two words plus 23 make 25, the longest text that still passes, here even in strict mode.
    std::string twenty_five = "rewrite this";
    for (int i = 0; i < 23; ++i) twenty_five += " word";
    struct Case {
        std::string text;
        bool lenient;
        bool expected;
    };
    // Neighbouring rows differ in one detail to mark a boundary. "make the text" passes and "make
    // the car faster" does not, because the object has to be the text at hand. In German "kürze
    // die" lacks its noun and passes when lenient, not when strict. The last two Hindi rows have
    // 13 and 12 words, which puts the limit for that form at 12, well below the 25 of the English
    // one.
    const Case cases[] = {
        {"", true, false},
        // English: soft verbs stand alone when lenient, hard verbs need an object.
        {"rewrite", true, true},
        {"rewrite", false, false},
        {"Rewrite this!", false, true},
        {"translate the email", false, true},
        {"translate the weather", false, false},
        {"make this more formal", false, true},
        {"make this", false, true},
        {"make the text shorter", false, true},
        {"make the text", false, true},
        {"make the car faster", false, false},
        {"make sure to call anna", true, false},
        {"make it sound friendly", false, true},
        {"make it happen", false, false},
        {"turn this into bullets", false, true},
        {"Please, could you make it shorter please", false, true},
        {"kindly summarize", true, true},
        {"please", true, false},
        {"please please", true, false},
        {"rewrite plz na", true, true},
        {twenty_five, false, true},
        {twenty_six, true, false},
        // German imperatives.
        {"übersetze", true, true},
        {"übersetze", false, false},
        {"Übersetze das ins Englische", false, true},
        {"kürze die Nachricht", false, true},
        {"kürze die", false, false},
        {"kürze die", true, true},
        {"korrigiere diesen", false, true},
        {"mach es formeller", false, true},
        {"ändere den Text", false, true},
        {"mach mal", false, false},
        {"mach die", false, false},
        {"mach es", false, true},
        {"mach es schnell", false, false},
        {"bitte schreib die Antwort etwas lockerer", false, true},
        // German polite questions end in an infinitive.
        {"kannst du das kürzer machen", false, true},
        {"könntest du mir den Text übersetzen", false, true},
        {"kannst du mir helfen", true, false},
        {"würdest du die Mail etwas höflicher formulieren", false, true},
        {"kannst du das morgen machen", false, false},
        {"kannst du die machen", false, false},
        {"kannst du rewrite this", false, true},
        {"bitte kannst du das übersetzen", false, true},
        // Hindi, romanised and in Devanagari.
        {"zara isko short karo", false, true},
        {"isko English mein likho", false, true},
        {"isko formal bana do", false, true},
        {"kripya इसे छोटा कर दो", false, true},
        {"ज़रा इसको सुधार करो", false, true},
        {"isko dekho", true, false},
        {"isko ek do teen char paanch chhe saat aath nau das gyarah karo", false, false},
        {"isko ek do teen char paanch chhe saat aath nau das karo", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "«" << c.text << "» lenient " << c.lenient);
        EXPECT_EQ(is_instruction(c.text, c.lenient), c.expected);
    }
}

// The first table covers instructions brief enough to need no wake word, the second the openings
// that sound like a request whatever comes next.
TEST(SpokenCommands, ShortInstructionsAndRequestCues) {
    struct ShortCase {
        std::string text;
        bool expected;
    };
    // Sentence marks may surround the instruction but not split it: "  make it shorter!?  "
    // passes, "shorten this? now" does not. The ten words of "make this much more formal and also
    // way more polite" are too many, and "rewrite" alone fails as it does in the strict check.
    const ShortCase short_cases[] = {
        {"Make it shorter.", true},
        {"  make it shorter!?  ", true},
        {"Make it shorter. Thanks", false},
        {"shorten this? now", false},
        {"isko short karo।", true},
        {"make this much more formal and also way more polite", false},
        {"rewrite", false},
        {"make it more formal", true},
    };
    for (const auto& c : short_cases) {
        SCOPED_TRACE("«" + c.text + "»");
        EXPECT_EQ(is_short_instruction(c.text), c.expected);
    }

    // One word plus 25 make 26, so a text that opens with a valid cue is turned down for its
    // length alone.
    std::string long_request = "please";
    for (int i = 0; i < 25; ++i) long_request += " word";
    // The cue is matched at the start and the rest is free: "Could you, maybe" passes with no
    // instruction in it, while "could we" fails on its second word.
    const ShortCase cue_cases[] = {
        {"please tell me", true},
        {"Could you, maybe", true},
        {"could we", false},
        {"Kannst du mir sagen", true},
        {"würdest du", true},
        {"kripya", true},
        {"Shorten everything", true},
        {"übersetze", true},
        {"tell me", false},
        {"", false},
        {long_request, false},
    };
    for (const auto& c : cue_cases) {
        SCOPED_TRACE("«" + c.text + "»");
        EXPECT_EQ(starts_with_request_cue(c.text), c.expected);
    }
}

// Each expected record holds the lowercased word, its byte offset in the original text and whether
// punctuation follows it directly.
TEST(SpokenCommands, WordRecords) {
    struct Case {
        std::string text;
        std::vector<WordRecord> words;
    };
    // Offsets count UTF-8 bytes, not characters. In "«Übersetze» das" the opening quote takes 2
    // bytes, the word 10 and the closing quote 2, so with the space "das" starts at 15.
    // Punctuation is stripped at the edges of a word and kept inside it, hence "ok)x". The
    // no-break space separates words like a plain one.
    const Case cases[] = {
        {"", {}},
        {" … ", {}},
        {"Hey, VESK!", {{"hey", 0, true}, {"vesk", 5, true}}},
        {"«Übersetze» das", {{"übersetze", 2, true}, {"das", 15, false}}},
        {"it's\u00A0e-mail—", {{"it's", 0, false}, {"e-mail", 6, true}}},
        {"(ok)x", {{"ok)x", 1, false}}},
        {"इसे छोटा करो।", {{"इसे", 0, false}, {"छोटा", 10, false}, {"करो", 23, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("«" + c.text + "»");
        EXPECT_EQ(split_words(c.text), c.words);
    }
}

// Surrounding whitespace is removed along with raising the first letter, so a text of blanks
// becomes empty.
TEST(SpokenCommands, CapitalizeFirst) {
    struct Case {
        std::string in;
        std::string out;
    };
    // One letter may grow into two: "ßig" gives "SSig", both capitals. Letters without case and
    // digits pass through unchanged.
    const Case cases[] = {
        {"", ""},
        {" \t ", ""},
        {"  send it  ", "Send it"},
        {"ßig", "SSig"},
        {"élan", "Élan"},
        {"ǆungla", "Ǆungla"},
        {"इसे", "इसे"},
        {"1st", "1st"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("«" + c.in + "»");
        EXPECT_EQ(capitalize_first(c.in), c.out);
    }
}

}  // namespace
