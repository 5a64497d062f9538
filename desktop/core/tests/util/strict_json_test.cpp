// The strict body reader: value kinds, positions, malformed and trailing
// input, and the record reader in both of its forms.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/strict_json.h"

using namespace vesk_lib;
using strict_json::Document;
using strict_json::Kind;
using strict_json::Position;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The spelling decides, not the value: a fraction or an exponent makes a float, so "1.0" and "1e2"
// are floats although they are whole. Integers are split by range: what fits 64 signed bits is
// Integer, larger values up to 18446744073709551615 are Unsigned, and anything beyond either end
// is BigInteger.
TEST(StrictJsonParse, KindsTellIntegersFromFloatsByTheirText) {
    struct Case {
        const char* body;
        Kind kind;
    };
    const Case cases[] = {
        {"null", Kind::Null},
        {"false", Kind::Bool},
        {"0", Kind::Integer},
        {"-0", Kind::Integer},
        {"9223372036854775807", Kind::Integer},
        {"-9223372036854775808", Kind::Integer},
        {"9223372036854775808", Kind::Unsigned},
        {"18446744073709551615", Kind::Unsigned},
        {"18446744073709551616", Kind::BigInteger},
        {"-9223372036854775809", Kind::BigInteger},
        {"1.0", Kind::Float},
        {"1e2", Kind::Float},
        {"-2E-3", Kind::Float},
        {"\"1\"", Kind::String},
        {"[]", Kind::Array},
        {"{}", Kind::Object},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto doc = Document::parse(c.body);
        ASSERT_TRUE(doc) << doc.error();
        EXPECT_EQ(doc->root().kind(), c.kind);
    }

    auto low = Document::parse("-9223372036854775808");
    EXPECT_EQ(*low->root().as_i64(), std::numeric_limits<std::int64_t>::min());
    // A number too large for 64 bits keeps its digits as text, so nothing is rounded and errors
    // can quote it exactly.
    auto big = Document::parse("18446744073709551616");
    EXPECT_EQ(big->root().text(), "18446744073709551616");
}

TEST(StrictJsonParse, PositionsPointAtEachValuesLastByte) {
    // Numbers are only seen to end when the byte after them is read, so
    // they are the case where a position is easily one off.
    const std::string body = "{\"a\": 12 ,\n \"b\": [true, 345],\n\"c\": \"\xC3\xA9\"}";
    auto doc = Document::parse(body);
    ASSERT_TRUE(doc) << doc.error();
    auto object = doc->root().as_object();
    ASSERT_TRUE(object);
    // find has two layers: the outer one fails for a doubled key, the inner one is empty for a
    // missing key. Both are unwrapped here because every key asked for is there once.
    auto at = [&](const char* key) { return (**object->find(key)).position(); };
    EXPECT_EQ(at("a"), (Position{1, 8}));
    EXPECT_EQ(at("b"), (Position{2, 17}));
    EXPECT_EQ(at("c"), (Position{3, 9}));  // columns count bytes
    auto array = (**object->find("b")).as_array();
    EXPECT_EQ((*array)[0].position(), (Position{2, 11}));
    EXPECT_EQ((*array)[1].position(), (Position{2, 16}));
    EXPECT_EQ(doc->root().position(), (Position{3, 10}));

    // A number can end at the end of the input, at white space, at a line break or at a bracket.
    // Each must give the last digit, also where the byte after it has already moved the reader to
    // the next line.
    for (const char* number : {"12", "12 ", "12\n", "[12]"}) {
        SCOPED_TRACE(number);
        auto d = Document::parse(number);
        ASSERT_TRUE(d);
        auto v = d->root().kind() == Kind::Array ? (*d->root().as_array())[0] : d->root();
        EXPECT_EQ(v.position(), (Position{1, number[0] == '[' ? 3u : 2u}));
    }
}

TEST(StrictJsonParse, RefusesAnythingButOneValue) {
    struct Case {
        const char* body;
        const char* error;
    };
    const Case cases[] = {
        {"{} x", "trailing characters at line 1 column 4"},
        {"12 13", "trailing characters at line 1 column 4"},
        {"{\"a\":1} {\"b\":2}", "trailing characters at line 1 column 9"},
        {"\"a\"\n\n  \"b\"", "trailing characters at line 3 column 3"},
        {"{}\n\"unterminated", "trailing characters at line 2 column 1"},
        {"\xEF\xBB\xBF{}", "unexpected byte order mark at line 1 column 1"},
        {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 "
             "column 0"},
        {"{\"a\":1,}", "syntax error while parsing object key - unexpected '}'; expected string literal at line 1 "
                       "column 8"},
        {"{\"a\" 1}", "syntax error while parsing object separator - unexpected number literal; expected ':' at line "
                      "1 column 6"},
        {"{\"a\":1\n,\n\"b\"\n:\n}", "syntax error while parsing value - unexpected '}'; expected '[', '{', or a "
                                   "literal at line 5 column 1"},
        {"[1 2]", "syntax error while parsing array - unexpected number literal; expected ']' at line 1 column 4"},
        {"1e999", "number overflow parsing '1e999' at line 1 column 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto doc = Document::parse(c.body);
        ASSERT_FALSE(doc);
        EXPECT_EQ(doc.error(), c.error);
    }

    // Only JSON's own four white-space bytes may follow the value.
    EXPECT_TRUE(Document::parse("{} \t\r\n"));
    // Vertical tab, form feed and the no-break space are not JSON white space. The rest are
    // comments, single quotes, a byte that is not UTF-8, a leading zero, a cut-off literal and an
    // unknown escape. Only the position part of the message is checked, so the wording before it
    // may change.
    for (const char* body : {"{}\v", "{}\xC2\xA0", "{}\f", "{} // note", "/* note */ {}", "{'a':1}", "\"\xFF\"",
                             "[01]", "nul", "\"a\\q\""}) {
        SCOPED_TRACE(body);
        auto doc = Document::parse(body);
        ASSERT_FALSE(doc);
        EXPECT_THAT(doc.error(), HasSubstr(" at line 1 column "));
    }
}

// The limit itself is still allowed; one bracket more is refused. The error points at the first
// bracket over the limit, so column 129 stands for a limit of 128, and this text has to change
// together with k_max_depth.
TEST(StrictJsonParse, NestingBeyondTheLimitIsRefused) {
    const std::string deepest_allowed = std::string(strict_json::k_max_depth, '[') +
                                        std::string(strict_json::k_max_depth, ']');
    EXPECT_TRUE(Document::parse(deepest_allowed));

    const std::string too_deep(strict_json::k_max_depth + 1, '[');
    auto doc = Document::parse(too_deep + std::string(strict_json::k_max_depth + 1, ']'));
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error(), "recursion limit exceeded at line 1 column 129");

    // A hostile body far deeper than that fails the same way, without the
    // stack or memory of the reader noticing.
    auto hostile = Document::parse(std::string(1'000'000, '['));
    // The brackets are never closed, so the message also shows that the reader gave up at the
    // limit and did not run on to the missing end.
    ASSERT_FALSE(hostile);
    EXPECT_THAT(hostile.error(), StartsWith("recursion limit exceeded"));
}

// A record with one field of each reading rule.
struct Probe {
    std::string name;                 // required
    std::int64_t count = 0;           // required
    std::optional<std::string> note;  // may be left out or null
    std::optional<bool> flag;         // may be left out, never null

    bool operator==(const Probe&) const = default;
};
// The order matters: in the array form the elements are matched to these names by place, so
// ["a",1,"n",true] fills name, count, note and flag. The size is also the "4 elements" in the
// length errors.
constexpr std::array<std::string_view, 4> k_probe_fields = {"name", "count", "note", "flag"};

// Fields are read one after the other and the first failure is returned, so a body with several
// faults reports only one of them. The result holds its own strings and stays valid after the
// document is gone.
Result<Probe> read_probe(std::string_view body) {
    auto doc = Document::parse(body);
    if (!doc) return fail(doc.error());
    // The second argument is the wording that errors put after "expected" when the body is not a
    // record at all, as for a bare string.
    auto rec = strict_json::Record::open(doc->root(), "struct Probe", k_probe_fields);
    if (!rec) return fail(rec.error());
    Probe p;
    auto name = rec->required_string("name");
    if (!name) return fail(name.error());
    auto count = rec->required_i64("count");
    if (!count) return fail(count.error());
    auto note = rec->nullable_string("note");
    if (!note) return fail(note.error());
    auto flag = rec->optional_bool("flag");
    if (!flag) return fail(flag.error());
    return Probe{*name, *count, *note, *flag};
}

// Unknown keys are skipped with their whole value, and being doubled does not matter for them.
// Names are compared with their letter case, so "Name":5 is unknown and its number is no type
// error. The array form may stop early once the required fields are there, leaving note and flag
// empty.
TEST(StrictJsonRecord, ReadsEitherFormAndIgnoresUnknownKeys) {
    struct Case {
        const char* body;
        Probe expected;
    };
    const Case cases[] = {
        {R"({"name":"a","count":1})", {"a", 1, {}, {}}},
        {R"({"flag":false, "count":-7, "note":"n", "name":"a"})", {"a", -7, "n", false}},
        {R"({"note":null,"name":"a","count":1})", {"a", 1, {}, {}}},
        {R"({"x":1,"x":{"y":[1,{"z":null}]},"Name":5,"name":"a","count":1})", {"a", 1, {}, {}}},
        {R"(["a",1])", {"a", 1, {}, {}}},
        {R"(["a",1,null])", {"a", 1, {}, {}}},
        {R"(["a",1,"n",true])", {"a", 1, "n", true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto probe = read_probe(c.body);
        ASSERT_TRUE(probe) << probe.error();
        EXPECT_EQ(*probe, c.expected);
    }
}

// Each fault has its own place. A missing field is put at the closing brace, since only there is
// it known to be missing; a duplicate at the closing quote of the second key; a wrong value at its
// own last byte. An array that is too short is placed at its closing bracket, but one that is too
// long at the surplus element: column 18, not 19. Integers out of range are an "invalid value",
// whereas 1.0 is an "invalid type" for a count.
TEST(StrictJsonRecord, NamesEachFaultAndWhereItIs) {
    struct Case {
        const char* body;
        const char* error;
    };
    const Case cases[] = {
        {R"({"count":1})", "missing field `name` at line 1 column 11"},
        {"{\n  \"note\": \"n\"\n}", "missing field `name` at line 3 column 1"},
        {R"({"name":"a","name":"b","count":1})", "duplicate field `name` at line 1 column 18"},
        {R"({"name":"a","count":1,"count":1})", "duplicate field `count` at line 1 column 29"},
        {R"({"name":"a","count":"x"})", "invalid type: string \"x\", expected i64 at line 1 column 23"},
        {R"({"name":"a","count":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 39"},
        {R"({"name":"a","count":-9223372036854775809})",
         "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 40"},
        {R"({"name":"a","count":1.0})", "invalid type: floating point `1.0`, expected i64 at line 1 column 23"},
        {R"({"name":"a","count":1e3})", "invalid type: floating point `1e3`, expected i64 at line 1 column 23"},
        {R"({"name":null,"count":1})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"name":true,"count":1})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
        {R"({"name":[1],"count":1})", "invalid type: sequence, expected a string at line 1 column 11"},
        {R"({"name":{},"count":1})", "invalid type: map, expected a string at line 1 column 10"},
        {R"({"name":"a","count":1,"flag":null})", "invalid type: null, expected a boolean at line 1 column 33"},
        {R"({"name":"a","count":1,"note":7})", "invalid type: integer `7`, expected a string at line 1 column 30"},
        {R"("text")", "invalid type: string \"text\", expected struct Probe at line 1 column 6"},
        {R"(["a"])", "invalid length 1, expected struct Probe with 4 elements at line 1 column 5"},
        {R"([])", "invalid length 0, expected struct Probe with 4 elements at line 1 column 2"},
        {R"(["a",1,null,true,5])", "invalid length 5, expected struct Probe with 4 elements at line 1 column 18"},
        {R"([null,1])", "invalid type: null, expected a string at line 1 column 5"},
        {R"({"name":"a","count":1} 2)", "trailing characters at line 1 column 24"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto probe = read_probe(c.body);
        ASSERT_FALSE(probe);
        EXPECT_EQ(probe.error(), c.error);
    }
}

TEST(StrictJsonRecord, LongStringsAreShortenedInErrors) {
    const std::string long_text(10'000, 'x');
    // The raw literal ends with the quote that opens the long string. That quote is column 21, the
    // 10,000 letters take columns 22 to 10021 and the closing quote is column 10022, so the
    // position refers to the real body and not to the shortened text.
    auto probe = read_probe(R"({"name":"a","count":")" + long_text + "\"}");
    ASSERT_FALSE(probe);
    EXPECT_THAT(probe.error(), StartsWith("invalid type: string \"xxxx"));
    EXPECT_THAT(probe.error(), EndsWith("...\", expected i64 at line 1 column 10022"));
    // The message must stay short however long the value sent was.
    EXPECT_LT(probe.error().size(), 200u);

    // A cut never splits a character, so the text stays valid UTF-8.
    std::string accents = "a";  // puts the cut inside a two-byte character
    for (int i = 0; i < 100; ++i) accents += "\xC3\xA9";
    auto accented = read_probe(R"({"name":"a","count":")" + accents + "\"}");
    ASSERT_FALSE(accented);
    // With one byte in front, the two-byte letters begin at odd offsets, so a cut at an even
    // offset would leave half a letter. Seeing both bytes right before the dots shows that the cut
    // moved to a letter's edge.
    EXPECT_THAT(accented.error(), HasSubstr("\xC3\xA9...\""));
}

// A doubled key does not fail the parse or the opening of the object. It is reported only when
// that key is asked for, so "other" can still be read. The two values need not be of the same
// kind, and the error points at the closing quote of the second "k", column 20.
TEST(StrictJsonObject, FindReportsADoubledKeyWhateverItsValue) {
    auto doc = Document::parse(R"({"k":1,"other":2,"k":[3]})");
    auto object = doc->root().as_object();
    ASSERT_TRUE(object);
    auto other = object->find("other");
    ASSERT_TRUE(other && *other);
    EXPECT_EQ((*other)->int_value(), 2);
    // A missing key is a success with nothing in it, not an error, which leaves the caller to
    // decide whether the field was required.
    EXPECT_FALSE(*object->find("missing"));
    auto k = object->find("k");
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error(), "duplicate field `k` at line 1 column 20");
}

}  // namespace
