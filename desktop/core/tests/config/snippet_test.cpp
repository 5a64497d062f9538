// The sync records: how a history row is written for the service, and how
// strictly the service's answers are read.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/snippet.h"

using namespace vesk_lib;
using config::DeleteResponse;
using config::ListResponse;
using config::SnippetRow;
using ::testing::HasSubstr;

namespace {

// Sets all thirteen fields, so a key dropped by the writer or the reader shows up. The values are
// chosen to tell neighbours apart: text and raw_transcript differ by one letter, and the three
// times differ by a few milliseconds, so two swapped fields fail the comparison.
SnippetRow full_row() {
    SnippetRow row;
    row.id = "01HXAMPLE";
    row.text = "two words";
    row.raw_transcript = "two word";
    row.lang = "en";
    row.translation_pair = "EN \xE2\x86\x92 DE";
    row.source = "mac";
    row.host_app = "Notes";
    row.duration_ms = 1200;
    row.word_count = 2;
    row.audio_key = "a/b.ogg";
    row.created_at = 1'700'000'000'000;
    row.updated_at = 1'700'000'000'005;
    row.deleted_at = 1'700'000'000'009;
    return row;
}

// Sets just the five fields that a row can't be read without. The optional ones keep their
// defaults, which the writer must treat as absent and the reader must produce for a missing key.
SnippetRow minimal_row() {
    SnippetRow row;
    row.id = "s1";
    row.text = "hi";
    row.source = "web";
    row.created_at = 10;
    row.updated_at = 20;
    return row;
}

// The row that ReadsPages spells in array form, after minimal_row() spelled as an object. It
// differs in id, text and both times, so rows returned in the wrong order are noticed.
SnippetRow second_row() {
    SnippetRow row = minimal_row();
    row.id = "s2";
    row.text = "b";
    row.created_at = 1;
    row.updated_at = 2;
    return row;
}

// Must stay byte for byte what the writer gives for minimal_row(), since one test compares the
// two. The page test also embeds it as a list element, so a change to minimal_row() has to be made
// here too.
constexpr const char* k_minimal_json = R"({"id":"s1","text":"hi","source":"web","created_at":10,"updated_at":20})";

TEST(SnippetRecordsWrite, KeysInTableOrderAndAbsentValuesLeftOut) {
    EXPECT_EQ(config::serialize_snippet_row(full_row()),
              "{\"id\":\"01HXAMPLE\",\"text\":\"two words\",\"raw_transcript\":\"two word\",\"lang\":\"en\","
              "\"translation_pair\":\"EN \xE2\x86\x92 DE\",\"source\":\"mac\",\"host_app\":\"Notes\","
              "\"duration_ms\":1200,\"word_count\":2,\"audio_key\":\"a/b.ogg\",\"created_at\":1700000000000,"
              "\"updated_at\":1700000000005,\"deleted_at\":1700000000009}");
    EXPECT_EQ(config::serialize_snippet_row(minimal_row()), k_minimal_json);
}

TEST(SnippetRecordsWrite, EscapesTextAndNeverFails) {
    SnippetRow row = minimal_row();
    row.text = "say \"hi\"\\\n\t\x01\xC3\xA9";
    // The expected text is in three pieces because a raw literal would keep \xC3\xA9 as eight
    // plain characters, so the letter's two bytes need an ordinary literal between the raw ones.
    EXPECT_EQ(config::serialize_snippet_row(row),
              R"({"id":"s1","text":"say \"hi\"\\\n\t\u0001)"
              "\xC3\xA9"
              R"(","source":"web","created_at":10,"updated_at":20})");

    // Bytes that are not UTF-8 can sit in the table; the push still goes out.
    row.text = "a\xFF" "b";
    // The lone byte 0xFF comes out as U+FFFD, the bytes EF BF BD, and its neighbours a and b
    // survive. Both literals break before the b, which would otherwise be read as one more hex
    // digit of the escape.
    EXPECT_EQ(config::serialize_snippet_row(row),
              "{\"id\":\"s1\",\"text\":\"a\xEF\xBF\xBD"
              "b\",\"source\":\"web\",\"created_at\":10,\"updated_at\":20}");
}

TEST(SnippetRecordsRead, WrittenRowsReadBackUnchanged) {
    for (const SnippetRow& row : {full_row(), minimal_row()}) {
        auto back = config::read_snippet_row(config::serialize_snippet_row(row));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, row);
    }
}

TEST(SnippetRecordsRead, AcceptedForms) {
    // Starts from minimal_row() and applies one change, so a case states just what its body adds
    // to the five required fields.
    auto with = [](auto change) {
        SnippetRow row = minimal_row();
        change(row);
        return row;
    };
    struct Case {
        const char* name;
        std::string body;
        SnippetRow expected;
    };
    // Keys match by exact case and at the top level: "ID":7 and the id nested in "extra" are both
    // skipped, though their types would be wrong for id. In the array form the position decides
    // the field, in the order the writer uses: index 3 is lang, 10 and 11 are the times, and
    // deleted_at at index 12 may be left off, so twelve elements are enough.
    const Case cases[] = {
        {"any key order, white space around",
         " \r\n{ \"updated_at\" : 20 ,\n\t\"created_at\":10,\"source\":\"web\",\"text\":\"hi\",\"id\":\"s1\"}\r\n\t ",
         minimal_row()},
        {"unknown keys of any kind",
         R"({"id":"s1","extra":{"id":5,"nested":[1,2]},"list":[{"text":null}],"ID":7,"text":"hi","source":"web",)"
         R"("created_at":10,"updated_at":20,"flag":true})",
         minimal_row()},
        {"null for every optional key",
         R"({"id":"s1","text":"hi","raw_transcript":null,"lang":null,"translation_pair":null,"source":"web",)"
         R"("host_app":null,"duration_ms":null,"word_count":null,"audio_key":null,"created_at":10,"updated_at":20,)"
         R"("deleted_at":null})",
         minimal_row()},
        {"negative counts are in range",
         R"({"id":"s1","text":"hi","source":"web","created_at":10,"updated_at":20,"duration_ms":-1,"word_count":-5})",
         with([](SnippetRow& r) {
             r.duration_ms = -1;
             r.word_count = -5;
         })},
        {"array form, optional tail left off", R"(["s1","hi",null,"de",null,"web",null,null,null,null,10,20])",
         with([](SnippetRow& r) { r.lang = "de"; })},
        {"array form, all thirteen", R"(["s1","hi","raw",null,null,"web","App",5,1,null,10,20,30])",
         with([](SnippetRow& r) {
             r.raw_transcript = "raw";
             r.host_app = "App";
             r.duration_ms = 5;
             r.word_count = 1;
             r.deleted_at = 30;
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto row = config::read_snippet_row(c.body);
        ASSERT_TRUE(row) << row.error();
        EXPECT_EQ(*row, c.expected);
    }
}

TEST(SnippetRecordsRead, RefusedBodies) {
    struct Case {
        const char* body;
        const char* error;
    };
    // The column counts from 1 and tells where reading stopped. A missing key is noticed at the
    // closing brace: {"id":"s1","updated_at":20} is 27 characters long, hence column 27. A
    // duplicate is noticed at the end of the second key, before its value, and a bad value at its
    // last character. 9223372036854775808 is one more than an i64 holds. A short array is reported
    // at its closing bracket, a long one at the first element too many.
    const Case cases[] = {
        // The first missing key in the order id, text, source, created_at, updated_at.
        {R"({"source":"web","created_at":10,"updated_at":20})", "missing field `id` at line 1 column 48"},
        {R"({"id":"s1","updated_at":20})", "missing field `text` at line 1 column 27"},
        {R"({"id":"s1","text":"hi","updated_at":20})", "missing field `source` at line 1 column 39"},
        {R"({"id":"s1","text":"hi","source":"web","created_at":10})", "missing field `updated_at` at line 1 column 54"},
        {R"({"id":"s1","id":"s2","text":"hi","source":"web","created_at":10,"updated_at":20})",
         "duplicate field `id` at line 1 column 15"},
        {R"({"id":"s1","text":"hi","source":"web","created_at":10,"updated_at":20,"deleted_at":1.5})",
         "invalid type: floating point `1.5`, expected i64 at line 1 column 86"},
        {R"({"id":"s1","text":"hi","source":"web","created_at":"x","updated_at":20})",
         "invalid type: string \"x\", expected i64 at line 1 column 54"},
        {R"({"id":"s1","text":"hi","source":"web","created_at":10,"updated_at":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 86"},
        {R"({"id":null,"text":"hi","source":"web","created_at":10,"updated_at":20})",
         "invalid type: null, expected a string at line 1 column 10"},
        {R"({"id":"s1","text":"hi","source":"web","created_at":10,"updated_at":20,"lang":5})",
         "invalid type: integer `5`, expected a string at line 1 column 78"},
        {R"({"id":"s1","text":"hi","source":"web","created_at":10,"updated_at":20}{"id":"s2"})",
         "trailing characters at line 1 column 71"},
        {R"(["s1","hi",null,null,null,"web",null,null,null,null,10])",
         "invalid length 11, expected struct SnippetRow with 13 elements at line 1 column 55"},
        {R"(["s1","hi",null,null,null,"web",null,null,null,null,10,20,null,1])",
         "invalid length 14, expected struct SnippetRow with 13 elements at line 1 column 64"},
        {R"("s1")", "invalid type: string \"s1\", expected struct SnippetRow at line 1 column 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto row = config::read_snippet_row(c.body);
        ASSERT_FALSE(row);
        EXPECT_EQ(row.error(), c.error);
    }

    // The body stops after a comma, so this is broken JSON and not a wrong field. The message is
    // matched in parts, leaving the rest of its wording open; column 23 is the last character
    // present.
    auto malformed = config::read_snippet_row(R"({"id":"s1","text":"hi",)");
    ASSERT_FALSE(malformed);
    EXPECT_THAT(malformed.error(), HasSubstr("unexpected end of input"));
    EXPECT_THAT(malformed.error(), HasSubstr(" at line 1 column 23"));
}

TEST(SnippetRecordsList, ReadsPages) {
    struct Case {
        const char* name;
        std::string body;
        ListResponse expected;
    };
    // The expected values are in the order snippets, cursor, has_more, which is also the order of
    // the array form. A missing has_more reads as false, in both forms. The third case mixes an
    // object row and an array row in one page.
    const Case cases[] = {
        {"has_more left out", R"({"snippets":[],"cursor":7})", {{}, 7, false}},
        {"empty page that has more", R"({"has_more":true,"cursor":-3,"snippets":[]})", {{}, -3, true}},
        {"rows in page order",
         std::string(R"({"snippets":[)") + k_minimal_json + "," +
             R"(["s2","b",null,null,null,"web",null,null,null,null,1,2]],"cursor":9,"has_more":false})",
         {{minimal_row(), second_row()}, 9, false}},
        {"array form", R"([[],5])", {{}, 5, false}},
        {"array form with has_more", R"([[],5,true])", {{}, 5, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = config::read_list_response(c.body);
        ASSERT_TRUE(page) << page.error();
        EXPECT_EQ(*page, c.expected);
    }
}

TEST(SnippetRecordsList, RefusedPages) {
    struct Case {
        const char* body;
        const char* error;
    };
    // has_more may be missing but not null, unlike the optional keys of a row. A cursor of 1.0 is
    // refused although it is a whole number, because the decimal point makes it a floating point
    // value.
    const Case cases[] = {
        {R"({"snippets":[]})", "missing field `cursor` at line 1 column 15"},
        {R"({"has_more":true})", "missing field `snippets` at line 1 column 17"},
        {R"({"snippets":[],"cursor":1,"has_more":null})", "invalid type: null, expected a boolean at line 1 column 41"},
        {R"({"snippets":[],"cursor":1,"has_more":1})", "invalid type: integer `1`, expected a boolean at line 1 column 38"},
        {R"({"snippets":{},"cursor":1})", "invalid type: map, expected a sequence at line 1 column 14"},
        {R"({"snippets":[],"cursor":1.0})", "invalid type: floating point `1.0`, expected i64 at line 1 column 27"},
        // A fault inside one row fails the whole page, placed in the page's body.
        {"{\"cursor\":1,\"snippets\":[\n{\"id\":\"s1\",\"text\":\"hi\",\"source\":\"web\",\"created_at\":10}]}",
         "missing field `updated_at` at line 2 column 54"},
        {R"([[],5,true,1])", "invalid length 4, expected struct ListResponse with 3 elements at line 1 column 12"},
        {R"([[]])", "invalid length 1, expected struct ListResponse with 3 elements at line 1 column 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto page = config::read_list_response(c.body);
        ASSERT_FALSE(page);
        EXPECT_EQ(page.error(), c.error);
    }
}

TEST(SnippetRecordsDelete, ReadsAnswers) {
    auto answer = config::read_delete_response(R"({"deleted_at":1700000000000,"id":"s1","ok":true})");
    ASSERT_TRUE(answer) << answer.error();
    // The extra parentheses keep the macro from splitting the braced value at its comma. The
    // answer also carried an unknown "ok" key and had its keys in reverse order; neither matters.
    EXPECT_EQ(*answer, (DeleteResponse{"s1", 1'700'000'000'000}));
    EXPECT_EQ(*config::read_delete_response(R"(["s1",5])"), (DeleteResponse{"s1", 5}));

    struct Case {
        const char* body;
        const char* error;
    };
    // Both keys are required here, so deleted_at refuses the null that a history row accepts for
    // it. In the last case the space after the closing brace is skipped and the x at column 28 is
    // what gets reported.
    const Case cases[] = {
        {R"({"id":"s1"})", "missing field `deleted_at` at line 1 column 11"},
        {R"({"deleted_at":5})", "missing field `id` at line 1 column 16"},
        {R"({"id":"s1","deleted_at":null})", "invalid type: null, expected i64 at line 1 column 28"},
        {R"({"id":"s1","deleted_at":5} x)", "trailing characters at line 1 column 28"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto refused = config::read_delete_response(c.body);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
    }
}

}  // namespace
