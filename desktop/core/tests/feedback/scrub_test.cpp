#include "feedback/scrub.h"

#include <string>

#include <gtest/gtest.h>

namespace vesk_lib::feedback {
namespace {

struct ScrubCase {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(ScrubTest, RewritesEveryKindOfSecretAndPersonalText) {
    const ScrubCase cases[] = {
        // The scheme word after the header's colon is a secret-bearing key's value too.
        {"authorisation header", "Authorization: Bearer abc.DEF-123", "Authorization: [redacted] [redacted]"},
        {"scheme word keeps its case", "sent basic dXNlcjpwYXNz now", "sent basic [redacted] now"},
        {"web token", "got eyJhbGciOi.eyJzdWIiOjEy.sig_part-1 back", "got [redacted-token] back"},
        {"web token with empty signature", "t=eyJabcd.efghi. end", "t=[redacted-token] end"},
        {"token needs the fixed header start", "xeyJabcd.efghi.jk", "xeyJabcd.efghi.jk"},
        {"vendor key", "key sk-abcdEFGH1234 and sk_short", "key [redacted-key] and sk_short"},
        {"vendor key needs a word boundary", "desk-abcdefghij", "desk-abcdefghij"},
        {"query token value only", "/cb?token=abc123&state=xyz", "/cb?token=[redacted]&state=xyz"},
        {"json member", R"({"password": "hunter2", "user": "x"})", R"({"password": "[redacted]", "user": "x"})"},
        {"code and a number", "code: 123456", "code: [redacted]"},
        {"key without separator", "session ended", "session ended"},
        {"key inside a word", "barcode=5", "barcode=5"},
        {"key is case-insensitive", "API-KEY=zz9", "API-KEY=[redacted]"},
        {"four quoted words kept", R"(said "one two three four")", R"(said "one two three four")"},
        {"five quoted words", R"(said "one two three four five" ok)", R"(said "[text]" ok)"},
        {"quoted words in other scripts", R"(x "Ünïcode слова ещё δύο λέξεις" y)", R"(x "[text]" y)"},
        {"quoted text stays on its line", "\"one two\nthree four five\"", "\"one two\nthree four five\""},
        {"typographic quotes", "„eins zwei drei vier fünf“", "“[text]”"},
        {"email", "mail jane.doe+x@example.co.uk please", "mail [email] please"},
        {"ipv4", "from 192.168.1.20:8080", "from [ip]:8080"},
        {"three-part version kept", "version 1.10.18", "version 1.10.18"},
        {"four-part version", "version 1.10.18.5", "version [ip]"},
        {"ip needs word boundaries", "a1.2.3.4", "a1.2.3.4"},
        {"linux home", "/home/jane/.config/x", "/home/~/.config/x"},
        {"mac home ending in the name", "dir /Users/jane", "dir /Users/~"},
        {"windows home", R"(C:\Users\Jane Doe\AppData)", R"(C:\Users\~ Doe\AppData)"},
        {"long opaque string", std::string(45, 'A') + "== tail", "[redacted] tail"},
        {"39 characters kept", std::string(39, 'A'), std::string(39, 'A')},
        // A Unicode letter before the run is a word character, so there is no boundary.
        {"long string after a Unicode letter", "é" + std::string(40, 'a'), "é" + std::string(40, 'a')},
        // Rule 7 runs before rule 10, so the long local part is replaced as an address.
        {"order: email before long string", std::string(41, 'b') + "@mail.example", "[email]"},
        // The value goes, and its replacement then counts as a word of the quoted prose.
        {"secret inside short quoted text", R"(say "password=hunter2 now")", R"(say "password=[redacted] now")"},
        {"secret inside quoted prose", R"("my password=abc is here")", R"("[text]")"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(scrub(c.input), c.expected) << c.name;
}

TEST(ScrubTest, LogTailKeepsTheLastLinesAndScrubsAcrossLineEnds) {
    std::string log;
    for (int i = 1; i <= 250; ++i) log += "line " + std::to_string(i) + "\n";
    const auto tail = scrub_log_tail(log);
    EXPECT_TRUE(tail.starts_with("line 51\n")) << tail.substr(0, 20);
    EXPECT_TRUE(tail.ends_with("\nline 250")) << tail.substr(tail.size() - 20);

    EXPECT_EQ(scrub_log_tail("a\r\nb\r\nc\r\n"), "a\nb\nc");
    EXPECT_EQ(scrub_log_tail("a\n\nb"), "a\n\nb");
    // Joined first, so rule 1's white space spans the line end.
    EXPECT_EQ(scrub_log_tail("auth bearer\r\nxyz\n"), "auth bearer [redacted]");
}

// Prose of n bytes without a closing quote: words and spaces, the input
// that makes a backtracking quote rule try every split of it.
std::string unclosed_words(std::size_t n) {
    std::string words;
    while (words.size() < n) words += "word ";
    return words;
}

// Lines of 200 KB shaped to make each rule backtrack the most: every one is
// scrubbed whole (no rule gives up) and as ordinary text would be. A rule
// that is quadratic on its line takes minutes here instead of milliseconds;
// bench/scrub_bench.cpp measures the time of each.
TEST(ScrubTest, LongLinesAreScrubbedWholeAsShortOnesAre) {
    const auto repeat = [](std::string_view piece) {
        constexpr std::size_t bytes = 200 * 1024;
        std::string line;
        while (line.size() < bytes) line += piece;
        return line;
    };
    // After each long line, one that holds what the rules need to finish a
    // match, so the engine cannot skip the long line by looking for it.
    const std::string closing = "\nsaid \"one two three four five\" to jane@example.com";
    const std::string closing_scrubbed = "\nsaid \"[text]\" to [email]";
    struct Case {
        const char* name;
        std::string line;
        std::string expected;
    };
    const std::string words = repeat("word ");
    const Case cases[] = {
        {"unclosed straight quote", "\"" + words, "\"" + words},
        {"closed straight quote", "\"" + words + "\"", "\"[text]\""},
        {"unclosed typographic quote", "„" + words, "„" + words},
        {"closed typographic quote", "„" + words + "“", "“[text]”"},
        {"one long quoted word", "\"" + repeat("ab") + "\" x", "\"[redacted]\" x"},
        {"token starts without dots", repeat("eyJ-"), "[redacted]"},
        {"address parts without an at sign", repeat("a."), repeat("a.")},
        {"at signs without a domain", repeat("a@ "), repeat("a@ ")},
        {"key word and white space", "token" + repeat(" ") + "x", "token" + repeat(" ") + "x"},
        {"scheme word and white space", "bearer" + repeat(" ") + "x", "bearer [redacted]"},
        {"runs just short of a long string", repeat(std::string(39, 'a') + " "), repeat(std::string(39, 'a') + " ")},
        {"many home folders", repeat("/home/a "), repeat("/home/~ ")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = scrub(c.line + closing);
        EXPECT_EQ(out.find(k_unscrubbed_marker), std::string::npos);
        EXPECT_TRUE(out == c.expected + closing_scrubbed) << out.substr(0, 80) << " ... " << out.substr(out.size() - 80);
    }
}

TEST(ScrubTest, ARuleThatCannotRunRemovesWhatItGuardsInsteadOfKeepingIt) {
    // An opening typographic quote followed by 6 KB of prose used to stop
    // the quote rule for the whole text, and the quoted prose on the line
    // after it went out as it was.
    const std::string quoted = "she wrote “one two three four five six” today";
    const std::string text = "„" + unclosed_words(6000) + "\n" + quoted;
    const std::string out = scrub(text);
    EXPECT_EQ(out.find("one two three"), std::string::npos) << out.substr(out.size() - 80);
    EXPECT_TRUE(out.ends_with("\nshe wrote “[text]” today")) << out.substr(out.size() - 80);

    // A rule that fails at every search: what it guards goes, the rest stays.
    struct Case {
        const char* name;
        Reach reach;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"one line", Reach::line, "a b", "[unscrubbed text removed]"},
        {"each line on its own", Reach::line, "a\nb\n", "[unscrubbed text removed]\n[unscrubbed text removed]\n"},
        {"the rest of the text", Reach::text, "a\nb", "[unscrubbed text removed]"},
        {"nothing to guard", Reach::line, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScrubRule starved = compile_rule(R"((?:\w+\s?)+[!?])", "x", "test pattern compiles", c.reach, 1);
        EXPECT_EQ(replace_matches(starved, c.text), c.expected);
    }
}

}  // namespace
}  // namespace vesk_lib::feedback
