/*
 * Checks the meeting journal, a file of one JSON object per line, from the single line up to
 * recovery after a broken write. Entries go through encode_entry and append_entry into the file
 * and come back through parse_entry and read_index, and the tests compare both the exact bytes and
 * the parsed entries. An index must be opened before anything is appended, and opening or the next
 * append ends a torn line so that new entries start on a line of their own. Reading drops lines it
 * can't parse and keeps the rest.
 */
#include "meetings/journal.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace {

using vesk_lib::meetings::store::append_entry;
using vesk_lib::meetings::store::Channel;
using vesk_lib::meetings::store::encode_entry;
using vesk_lib::meetings::store::Entry;
using vesk_lib::meetings::store::k_index_file_name;
using vesk_lib::meetings::store::MeetingKind;
using vesk_lib::meetings::store::open_index;
using vesk_lib::meetings::store::parse_entry;
using vesk_lib::meetings::store::read_index;
using vesk_test::read_file;
using vesk_test::TempDir;
using vesk_test::write_file;

// The name only labels a failure; entry and line are two forms of the same thing and are compared
// in both directions, so a change to the format needs both edited together.
struct LineCase {
    const char* name;
    Entry entry;
    std::string line;
};

// Every variant with the exact text it is written as; each line must read
// back as the same entry.
const std::vector<LineCase>& line_cases() {
    // The extremes are deliberate: 18446744073709551615 is the largest unsigned 64-bit value and
    // 4294967295 the largest 32-bit one, so a detour through a double or a signed type would show.
    // Optional parts are left out when unset, as recovered, silent and echo are, but an empty echo
    // list is still written as [] and a gap without a channel as null. Byte 0x7f is written raw
    // while 0x01 and 0x1f are escaped, hence the literal joined from three pieces.
    static const std::vector<LineCase> cases = {
        {"meta",
         Entry{Entry::Meta{.t_ms = 1700000000000, .title = "Weekly \"sync\" \\ ü", .platform = "linux",
                           .seg_ms = 30000, .complexity = 5, .echo_cancel = true, .kind = MeetingKind::in_person}},
         R"({"ev":"meta","t_ms":1700000000000,"title":"Weekly \"sync\" \\ ü","platform":"linux","seg_ms":30000,"complexity":5,"echo_cancel":true,"kind":"in_person"})"},
        {"start", Entry{Entry::Start{.t_ms = 18446744073709551615u, .pid = 4242, .resume = false}},
         R"({"ev":"start","t_ms":18446744073709551615,"pid":4242,"resume":false})"},
        {"seg", Entry{Entry::Seg{.t_ms = 7, .ch = Channel::them, .seq = 42, .file = "them-000042.ogg"}},
         R"({"ev":"seg","t_ms":7,"ch":"them","seq":42,"file":"them-000042.ogg"})"},
        {"close plain", Entry{Entry::Close{.ch = Channel::me, .seq = 1, .dur_ms = 30000}},
         R"({"ev":"close","ch":"me","seq":1,"dur_ms":30000})"},
        {"close recovered", Entry{Entry::Close{.ch = Channel::them, .seq = 4, .dur_ms = 30000, .recovered = true}},
         R"({"ev":"close","ch":"them","seq":4,"dur_ms":30000,"recovered":true})"},
        {"close silent with echo",
         Entry{Entry::Close{.ch = Channel::me, .seq = 2, .dur_ms = 740, .silent = true,
                            .echo = std::vector<vesk_lib::meetings::store::EchoPair>{{1, 2}, {4294967295u, 0}}}},
         R"({"ev":"close","ch":"me","seq":2,"dur_ms":740,"silent":true,"echo":[[1,2],[4294967295,0]]})"},
        {"close empty echo",
         Entry{Entry::Close{.ch = Channel::me, .seq = 3, .dur_ms = 0,
                            .echo = std::vector<vesk_lib::meetings::store::EchoPair>{}}},
         R"({"ev":"close","ch":"me","seq":3,"dur_ms":0,"echo":[]})"},
        {"gap both tracks", Entry{Entry::Gap{.t_ms = 9000, .from_ms = 5000, .why = "interrupted"}},
         R"({"ev":"gap","t_ms":9000,"from_ms":5000,"ch":null,"why":"interrupted"})"},
        {"gap one track", Entry{Entry::Gap{.t_ms = 9, .from_ms = 5, .ch = Channel::them, .why = "stall"}},
         R"({"ev":"gap","t_ms":9,"from_ms":5,"ch":"them","why":"stall"})"},
        {"pause", Entry{Entry::Pause{.t_ms = 11}}, R"({"ev":"pause","t_ms":11})"},
        {"resume", Entry{Entry::Resume{.t_ms = 12}}, R"({"ev":"resume","t_ms":12})"},
        {"lang", Entry{Entry::Lang{.t_ms = 13, .lang = "de"}}, R"({"ev":"lang","t_ms":13,"lang":"de"})"},
        {"attendees", Entry{Entry::Attendees{.names = {"Ada", "Zoë"}}}, R"({"ev":"attendees","names":["Ada","Zoë"]})"},
        {"warn with control characters", Entry{Entry::Warn{.t_ms = 14, .what = "a\tb\nc\x01\x1f\x7f"}},
         R"({"ev":"warn","t_ms":14,"what":"a\tb\nc\u0001\u001f)" "\x7f" R"("})"},
        {"stop", Entry{Entry::Stop{.t_ms = 15, .reason = "user"}}, R"({"ev":"stop","t_ms":15,"reason":"user"})"},
    };
    return cases;
}

// All entries go into one file, so this also shows that appending keeps the earlier lines and the
// order.
TEST(MeetingJournal, EveryVariantIsWrittenAsItsExactLineAndReadBack) {
    TempDir dir;
    auto index = open_index(dir.path());
    ASSERT_TRUE(index) << index.error();
    std::string expected_file;
    std::vector<Entry> expected;
    for (const auto& c : line_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_entry(c.entry), c.line);
        ASSERT_TRUE(append_entry(*index, c.entry));
        // The expected file is built from the literal lines, not from encode_entry, so an encoder
        // fault can't hide by appearing on both sides.
        expected_file += c.line + "\n";
        expected.push_back(c.entry);
    }
    EXPECT_EQ(read_file(dir / std::string(k_index_file_name)), expected_file);
    auto read = read_index(dir.path());
    ASSERT_TRUE(read) << read.error();
    // Compares the entries as a whole list, so a dropped, repeated or reordered one fails as well
    // as a changed field.
    EXPECT_EQ(*read, expected);
}

struct ReadCase {
    const char* name;
    std::string line;
    std::optional<Entry> entry;  // absent: the line is dropped
};

// The reader is lenient about form and strict about values. Key order, surrounding blanks, unknown
// keys, a null echo and a missing kind are accepted; a repeated key, trailing text, a missing
// title or a value of the wrong type or range costs the line.
TEST(MeetingJournal, LinesAreReadByTheReadingRules) {
    using P = Entry::Pause;
    // Enumerations may also be given by number: ch 1 reads as them and kind 1 as in_person, while
    // ch 2 is refused. For seq, 4294967296 is one more than 32 bits can hold and -1 is below zero,
    // so both are refused rather than wrapped. An integer field doesn't take 5.0 either. In the
    // last row the byte C3 announces a second byte, but a quote follows.
    const std::vector<ReadCase> cases = {
        {"meta without kind is a call",
         R"({"ev":"meta","t_ms":1,"title":"t","platform":"p","seg_ms":2,"complexity":-3,"echo_cancel":false})",
         Entry{Entry::Meta{.t_ms = 1, .title = "t", .platform = "p", .seg_ms = 2, .complexity = -3}}},
        {"kind as the number 1",
         R"({"ev":"meta","t_ms":1,"title":"t","platform":"p","seg_ms":2,"complexity":3,"echo_cancel":false,"kind":1})",
         Entry{Entry::Meta{.t_ms = 1, .title = "t", .platform = "p", .seg_ms = 2, .complexity = 3,
                           .kind = MeetingKind::in_person}}},
        {"meta without title", R"({"ev":"meta","t_ms":1,"platform":"p","seg_ms":2,"complexity":3,"echo_cancel":false})",
         std::nullopt},
        {"tag after the keys, blanks around", " \t{\"t_ms\":5,\"ev\":\"pause\"} \r", Entry{P{5}}},
        {"extra key", R"({"ev":"pause","t_ms":5,"x":[1,{"y":null}]})", Entry{P{5}}},
        {"channel as a number, null echo", R"({"ev":"close","ch":1,"seq":1,"dur_ms":2,"echo":null})",
         Entry{Entry::Close{.ch = Channel::them, .seq = 1, .dur_ms = 2}}},
        {"unknown entry", R"({"ev":"rotate","t_ms":5})", std::nullopt},
        {"missing tag", R"({"t_ms":5})", std::nullopt},
        {"blank line", "", std::nullopt},
        {"open brace", "{", std::nullopt},
        {"key twice", R"({"ev":"pause","t_ms":5,"t_ms":6})", std::nullopt},
        {"text after the object", R"({"ev":"pause","t_ms":5}x)", std::nullopt},
        {"not an object", R"(["pause",5])", std::nullopt},
        {"seq -1", R"({"ev":"close","ch":"me","seq":-1,"dur_ms":2})", std::nullopt},
        {"seq 2^32", R"({"ev":"close","ch":"me","seq":4294967296,"dur_ms":2})", std::nullopt},
        {"fractional time", R"({"ev":"pause","t_ms":5.0})", std::nullopt},
        {"channel in other case", R"({"ev":"close","ch":"Me","seq":1,"dur_ms":2})", std::nullopt},
        {"channel number 2", R"({"ev":"close","ch":2,"seq":1,"dur_ms":2})", std::nullopt},
        {"echo pair of three", R"({"ev":"close","ch":"me","seq":1,"dur_ms":2,"echo":[[1,2,3]]})", std::nullopt},
        {"names not strings", R"({"ev":"attendees","names":["a",1]})", std::nullopt},
        {"invalid UTF-8 in a string", "{\"ev\":\"lang\",\"t_ms\":1,\"lang\":\"d\xC3\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_entry(c.line);
        if (c.entry) {
            // Must stop here on failure, because the next line dereferences the result.
            ASSERT_TRUE(parsed) << parsed.error();
            EXPECT_EQ(*parsed, *c.entry);
        } else {
            EXPECT_FALSE(parsed);
        }
    }
}

// Here a bad line is not an error: the read as a whole succeeds and entries lists what is left, in
// file order.
struct FileCase {
    const char* name;
    std::string content;
    std::vector<Entry> entries;
};

// Whole files: bad lines cost themselves alone, wherever they stand.
TEST(MeetingJournal, ReadingAFileKeepsEveryGoodLine) {
    const std::string a = R"({"ev":"pause","t_ms":1})";
    const std::string b = R"({"ev":"resume","t_ms":2})";
    // The two good lines surround or precede the damage in the cases below, so a reader that
    // stopped at the first bad line would lose the second entry.
    const Entry ea{Entry::Pause{1}}, eb{Entry::Resume{2}};
    const std::vector<FileCase> cases = {
        {"empty file", "", {}},
        {"crlf endings", a + "\r\n" + b + "\r\n", {ea, eb}},
        {"last line without line feed", a + "\n" + b, {ea, eb}},
        {"torn last line", a + "\n" + b + "\n" + R"({"ev":"stop","t_ms":3,"rea)", {ea, eb}},
        {"torn inside a character", a + "\n" + b + "\n" + "{\"ev\":\"lang\",\"t_ms\":3,\"lang\":\"\xE2\x82", {ea, eb}},
        {"invalid UTF-8 in the middle", a + "\n" + "{\"ev\":\"warn\",\"t_ms\":3,\"what\":\"\xFF\"}\n" + b + "\n",
         {ea, eb}},
        {"unknown entry and blank line in the middle", a + "\n\n" + R"({"ev":"rotate"})" + "\n" + b + "\n", {ea, eb}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Written directly and not through open_index, which would already have ended a torn last
        // line.
        write_file(dir / std::string(k_index_file_name), c.content);
        auto read = read_index(dir.path());
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, c.entries);
    }
}

// A folder without a journal differs from an empty journal, which reads successfully as no
// entries.
TEST(MeetingJournal, AMissingJournalIsAReadError) {
    TempDir dir;
    auto read = read_index(dir.path());
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with("index read: ")) << read.error();
}

// Opening ends a torn last line and nothing else, so appending after a crash
// continues the journal on a line of its own with the old lines intact.
TEST(MeetingJournal, ReopeningAfterATornWriteContinuesTheJournal) {
    const std::string a = R"({"ev":"pause","t_ms":1})";
    const std::string torn = "{\"ev\":\"lang\",\"t_ms\":3,\"lang\":\"\xE2\x82";
    const std::string c = R"({"ev":"resume","t_ms":4})";
    // The content before opening, and the content expected right after it, before anything is
    // appended.
    struct Case {
        const char* name;
        std::string before;
        std::string after_open;
    };
    // A line feed is added only when the file is non-empty and doesn't end in one. The third case
    // is a complete entry that merely lacks its line feed, so it survives; in the fourth the bytes
    // E2 82 begin a three-byte character that never ends, and the line stays in the file but is
    // dropped on reading.
    const std::vector<Case> cases = {
        {"new file", "", ""},
        {"ends with a line feed", a + "\n", a + "\n"},
        {"ends with a brace", a, a + "\n"},
        {"torn mid-character", a + "\n" + torn, a + "\n" + torn + "\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        const auto path = dir / std::string(k_index_file_name);
        // For the empty case no file is written at all, so that open_index has to create it.
        if (!k.before.empty()) write_file(path, k.before);
        {
            // The index lives in a scope of its own, so it is gone before the file is read back as
            // a later run would find it.
            auto index = open_index(dir.path());
            ASSERT_TRUE(index) << index.error();
            EXPECT_EQ(read_file(path), k.after_open);
            ASSERT_TRUE(append_entry(*index, Entry{Entry::Resume{4}}));
        }
        EXPECT_EQ(read_file(path), k.after_open + c + "\n");
        auto read = read_index(dir.path());
        ASSERT_TRUE(read) << read.error();
        std::vector<Entry> expected;
        // Each non-empty start holds the pause line intact, with or without a torn line after it,
        // so one old entry is expected whatever the damage.
        if (!k.before.empty()) expected.push_back(Entry{Entry::Pause{1}});
        expected.push_back(Entry{Entry::Resume{4}});
        EXPECT_EQ(*read, expected);
    }
}

// Covers a write that fails while the index stays open, where no reopening gets the chance to
// repair the line end.
TEST(MeetingJournal, AnAppendAfterAFailedWriteEndsTheTornLineFirst) {
    TempDir dir;
    const auto path = dir / std::string(k_index_file_name);
    auto index = open_index(dir.path());
    ASSERT_TRUE(index) << index.error();
    ASSERT_TRUE(append_entry(*index, Entry{Entry::Pause{1}}));
    // Kept to separate the old content from what the failed write leaves behind it.
    const std::string first = read_file(path);
    {
        // Room for part of the next line only.
        vesk_test::FileSizeLimit full(std::filesystem::file_size(path) + 10);
        // The pause line takes 23 bytes and a line feed, so the limit is 24 + 10 = 34 bytes and
        // only the first ten bytes of this line fit.
        auto failed = append_entry(*index, Entry{Entry::Lang{.t_ms = 2, .lang = "de"}});
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().starts_with("index write: ")) << failed.error();
        // The file is now exactly at its limit, so not even the line feed that ends the torn line
        // can be written.
        auto again = append_entry(*index, Entry{Entry::Lang{.t_ms = 2, .lang = "de"}});
        EXPECT_FALSE(again) << "the disk is still full";
    }
    // The limit ended with its scope. Cutting off the first 24 bytes leaves the torn part, whose
    // size also proves that the second failed attempt added nothing.
    const std::string torn = read_file(path).substr(first.size());
    EXPECT_EQ(torn.size(), 10u) << "the failed write left part of its line";
    // The first append that has room again must put a line feed before its own line; the one after
    // it must not, or a blank line would appear.
    ASSERT_TRUE(append_entry(*index, Entry{Entry::Resume{3}}));
    ASSERT_TRUE(append_entry(*index, Entry{Entry::Resume{4}}));
    EXPECT_EQ(read_file(path), first + torn + "\n" + R"({"ev":"resume","t_ms":3})" + "\n" +
                                   R"({"ev":"resume","t_ms":4})" + "\n")
        << "one line feed ends the torn line, and only once";
    auto read = read_index(dir.path());
    ASSERT_TRUE(read) << read.error();
    // Neither failed lang entry comes back: the torn remains form a bad line of their own and are
    // skipped.
    EXPECT_EQ(*read, (std::vector<Entry>{Entry{Entry::Pause{1}}, Entry{Entry::Resume{3}}, Entry{Entry::Resume{4}}}));
}

// Opening creates the journal file but not the folder that should hold it.
TEST(MeetingJournal, OpeningInAMissingFolderFails) {
    TempDir dir;
    auto index = open_index(dir / "absent");
    ASSERT_FALSE(index);
    EXPECT_TRUE(index.error().starts_with("index open: ")) << index.error();
}

}  // namespace
