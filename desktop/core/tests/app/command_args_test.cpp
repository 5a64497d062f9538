/*
 * Checks how a single command argument is taken from a call's payload, and the exact error text
 * when it cannot be. Tables of cases go through check, which parses the payload, calls
 * take_argument and compares either the value, turned into text by shown, or the whole error.
 * Expected errors are formatted from shared templates, so the tests pin which template applies and
 * what fills it, not its wording. Record readers are shared state: a test that replaces one has to
 * reset them before it can return.
 */
#include "app/command_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace vesk_lib::lib {
namespace {

using vesk::shell::Payload;

// A taken value as text, so that one table can hold every kind's results.
std::string shown(const ArgValue& value) {
    struct Show {
        std::string operator()(std::monostate) const { return "<raw>"; }
        std::string operator()(const std::string& s) const { return Json(s).dump(); }
        std::string operator()(const std::optional<std::string>& s) const { return s ? Json(*s).dump() : "<none>"; }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(std::int64_t n) const { return std::to_string(n); }
        std::string operator()(const std::optional<std::uint32_t>& n) const {
            return n ? std::to_string(*n) : "<none>";
        }
        std::string operator()(const std::optional<Json>& j) const { return j ? j->dump() : "<none>"; }
        std::string operator()(const config::Combo& c) const { return config::serialize_combo(c); }
        std::string operator()(const std::vector<std::string>& v) const { return Json(v).dump(); }
        std::string operator()(const RecordValue& r) const {
            // The value is held behind a pointer that no longer knows its type, so each cast
            // stands behind a comparison with the type recorded beside it. A record of any other
            // type is shown only as a placeholder.
            if (r.type == typeid(config::AppConfig))
                return "AppConfig theme=" + static_cast<const config::AppConfig*>(r.value.get())->theme;
            if (r.type == typeid(Json)) return "json " + static_cast<const Json*>(r.value.get())->dump();
            return "<record>";
        }
    };
    return std::visit(Show{}, value);
}

// Wraps a cause in the message that names the key and the command. The helpers below and the
// tests' own lambdas build their expected errors through it.
std::string outer(std::string_view key, std::string_view command, std::string_view cause) {
    return fmt::format(k_invalid_args_error, key, command, cause);
}
std::string missing_key(std::string_view key, std::string_view command) {
    // The cause's template takes the command before the key, the reverse of the outer one. Both
    // are texts, so swapping them would compile and only show up as a wrong message.
    return outer(key, command, fmt::format(k_missing_key_cause, command, key));
}
std::string bytes_payload(std::string_view key, std::string_view command) {
    return outer(key, command, fmt::format(k_bytes_payload_cause, command, key));
}

// One row of a table. The payload is a bare pointer, so the text behind it has to live at least as
// long as the case; use good and bad to build rows, since they set the flag that decides how
// expected is read.
struct Case {
    const char* label;
    ArgSpec row;
    const char* payload;  // JSON text; nullptr stands for a byte body
    std::string expected;  // shown value, or the whole error text
    bool ok;
};

Case good(const char* label, ArgSpec row, const char* payload, std::string shown_value) {
    return {label, row, payload, std::move(shown_value), true};
}
Case bad(const char* label, ArgSpec row, const char* payload, std::string error) {
    return {label, row, payload, std::move(error), false};
}

void check(const std::string& command, const Case& c) {
    SCOPED_TRACE(c.label);
    // A null payload pointer becomes a two-byte raw body. Anything else must be valid JSON, or the
    // parse fails before the argument is looked at.
    const Payload payload = c.payload ? Payload(Json::parse(c.payload)) : Payload::bytes("\x01\x02");
    auto taken = take_argument(ArgItem{command, c.row.key, payload}, c.row);
    // A failed ASSERT returns from check only, so the calling loop goes on with the remaining
    // cases. The label in the trace tells which one failed.
    if (c.ok) {
        ASSERT_TRUE(taken.has_value()) << taken.error();
        EXPECT_EQ(shown(*taken), c.expected);
    } else {
        ASSERT_FALSE(taken.has_value()) << shown(*taken);
        EXPECT_EQ(taken.error(), c.expected);
    }
}

TEST(CommandArgs, TextBooleanAndTextList) {
    const ArgSpec theme{"theme", ArgKind::Text};
    const ArgSpec compact{"compact", ArgKind::Boolean};
    const ArgSpec roles{"roles", ArgKind::TextList};
    // Fills the wrong-type cause with a description of what was found and what was wanted. Scalars
    // are described with their value, as in "integer `5`", while arrays and objects are just
    // "sequence" and "map".
    const auto type_error = [](const char* key, const char* found, std::string_view expected) {
        return outer(key, "cmd_under_test", fmt::format(k_invalid_type_cause, found, expected));
    };
    // A payload that is an array or null is treated like an object without the key, so all of
    // these give the missing-key cause; only a byte body has a cause of its own. A key that is
    // present with null is a type error for these required kinds. In a text list the fault may lie
    // in a member: ["dev",7] complains about the 7 and wants a string, not a sequence.
    const std::vector<Case> cases = {
        good("text", theme, R"({"theme":"night"})", R"("night")"),
        good("empty text", theme, R"({"theme":""})", R"("")"),
        good("extra keys are ignored", theme, R"({"other":1,"theme":"day","state":false})", R"("day")"),
        bad("text absent", theme, R"({})", missing_key("theme", "cmd_under_test")),
        bad("key differs in case", theme, R"({"Theme":"day"})", missing_key("theme", "cmd_under_test")),
        bad("payload is not an object", theme, R"(["theme"])", missing_key("theme", "cmd_under_test")),
        bad("payload is null", theme, "null", missing_key("theme", "cmd_under_test")),
        bad("byte body", theme, nullptr, bytes_payload("theme", "cmd_under_test")),
        bad("null text", theme, R"({"theme":null})", type_error("theme", "null", "a string")),
        bad("boolean for text", theme, R"({"theme":true})", type_error("theme", "boolean `true`", "a string")),
        bad("integer for text", theme, R"({"theme":5})", type_error("theme", "integer `5`", "a string")),
        bad("negative integer", theme, R"({"theme":-5})", type_error("theme", "integer `-5`", "a string")),
        bad("float for text", theme, R"({"theme":12.5})", type_error("theme", "floating point `12.5`", "a string")),
        bad("array for text", theme, R"({"theme":["day"]})", type_error("theme", "sequence", "a string")),
        bad("object for text", theme, R"({"theme":{"v":"day"}})", type_error("theme", "map", "a string")),

        good("true", compact, R"({"compact":true})", "true"),
        good("false", compact, R"({"compact":false})", "false"),
        bad("boolean absent", compact, R"({})", missing_key("compact", "cmd_under_test")),
        bad("null boolean", compact, R"({"compact":null})", type_error("compact", "null", "a boolean")),
        bad("string for boolean", compact, R"({"compact":"x"})", type_error("compact", R"(string "x")", "a boolean")),
        bad("escaped string shown escaped", compact, R"({"compact":"a\"b"})",
            type_error("compact", R"(string "a\"b")", "a boolean")),
        bad("integer for boolean", compact, R"({"compact":1})", type_error("compact", "integer `1`", "a boolean")),

        good("texts", roles, R"({"roles":["dev","pm"]})", R"(["dev","pm"])"),
        good("no texts", roles, R"({"roles":[]})", "[]"),
        bad("list absent", roles, R"({})", missing_key("roles", "cmd_under_test")),
        bad("null list", roles, R"({"roles":null})", type_error("roles", "null", "a sequence")),
        bad("text for list", roles, R"({"roles":"dev"})", type_error("roles", R"(string "dev")", "a sequence")),
        bad("object for list", roles, R"({"roles":{}})", type_error("roles", "map", "a sequence")),
        bad("a member not a text", roles, R"({"roles":["dev",7]})", type_error("roles", "integer `7`", "a string")),
    };
    for (const auto& c : cases) check("cmd_under_test", c);
}

TEST(CommandArgs, IntegerAndOptionalCount) {
    const ArgSpec id{"id", ArgKind::Integer};
    const ArgSpec limit{"limit", ArgKind::OptionalCount};
    // The template is a parameter because two causes occur here: a wrong type, and a right type
    // out of range. Since it is not known at compile time, fmt needs the runtime wrapper to accept
    // it.
    const auto error = [](const char* key, std::string_view templ, const char* found, std::string_view expected) {
        return outer(key, "get_history", fmt::format(fmt::runtime(templ), found, expected));
    };
    // The limits are tried on both sides. 9223372036854775807 fits an i64 and one more is an
    // invalid value, just as 4294967295 fits the count and 4294967296 does not. A number written
    // with a decimal point is an invalid type even when whole, so 1.0 is refused as an integer.
    // For the count, absent and null both mean none, while 0 stays a real value.
    const std::vector<Case> cases = {
        good("integer", id, R"({"id":12})", "12"),
        good("lowest i64", id, R"({"id":-9223372036854775808})", "-9223372036854775808"),
        good("highest i64", id, R"({"id":9223372036854775807})", "9223372036854775807"),
        bad("above i64", id, R"({"id":9223372036854775808})",
            error("id", k_invalid_value_cause, "integer `9223372036854775808`", "i64")),
        bad("fraction", id, R"({"id":12.5})", error("id", k_invalid_type_cause, "floating point `12.5`", "i64")),
        bad("whole number written as a float", id, R"({"id":1.0})",
            error("id", k_invalid_type_cause, "floating point `1.0`", "i64")),
        bad("integer as text", id, R"({"id":"12"})", error("id", k_invalid_type_cause, R"(string "12")", "i64")),
        bad("null integer", id, R"({"id":null})", error("id", k_invalid_type_cause, "null", "i64")),
        bad("integer absent", id, R"({})", missing_key("id", "get_history")),

        good("count absent", limit, R"({})", "<none>"),
        good("count null", limit, R"({"limit":null})", "<none>"),
        good("count zero", limit, R"({"limit":0})", "0"),
        good("highest count", limit, R"({"limit":4294967295})", "4294967295"),
        bad("negative count", limit, R"({"limit":-1})", error("limit", k_invalid_value_cause, "integer `-1`", "u32")),
        bad("count above u32", limit, R"({"limit":4294967296})",
            error("limit", k_invalid_value_cause, "integer `4294967296`", "u32")),
        bad("count with a fraction", limit, R"({"limit":2.5})",
            error("limit", k_invalid_type_cause, "floating point `2.5`", "u32")),
        bad("count as text", limit, R"({"limit":"5"})", error("limit", k_invalid_type_cause, R"(string "5")", "u32")),
        bad("count with a byte body", limit, nullptr, bytes_payload("limit", "get_history")),
    };
    for (const auto& c : cases) check("get_history", c);
}

TEST(CommandArgs, OptionalTextAndJson) {
    const ArgSpec id{"id", ArgKind::OptionalText};
    const ArgSpec entry{"entry", ArgKind::OptionalJson};
    // Optional kinds forgive a payload that is not an object: the bare text "m-1" gives none where
    // a required kind would report a missing key. A byte body is still refused, and so is a value
    // of the wrong type. In the JSON case "z" comes before "a" and must stay there, so a Json type
    // that sorts its members would fail.
    const std::vector<Case> cases = {
        good("text absent", id, R"({})", "<none>"),
        good("text null", id, R"({"id":null})", "<none>"),
        good("text given", id, R"({"id":"m-1"})", R"("m-1")"),
        good("payload not an object", id, R"("m-1")", "<none>"),
        bad("integer for optional text", id, R"({"id":5})",
            outer("id", "meeting_stop", fmt::format(k_invalid_type_cause, "integer `5`", "a string"))),
        bad("optional text with a byte body", id, nullptr, bytes_payload("id", "meeting_stop")),

        good("json absent", entry, R"({})", "<none>"),
        good("json null", entry, R"({"entry":null})", "<none>"),
        good("json kept as sent, member order too", entry, R"({"entry":{"z":1,"a":[true,"x"]}})",
             R"({"z":1,"a":[true,"x"]})"),
        good("json scalar", entry, R"({"entry":12.5})", "12.5"),
    };
    for (const auto& c : cases) check("meeting_stop", c);
}

TEST(CommandArgs, ComboAndRecordsCarryTheReadersCause) {
    const ArgSpec combo{"combo", ArgKind::Combo};
    const ArgSpec config{"config", ArgKind::Record, RecordType::AppConfig};
    const ArgSpec entries{"entries", ArgKind::Record, RecordType::GlossaryTermList};
    // Runs the reader itself on the same bad value and uses its error as the expected cause, so
    // the reader's wording is not repeated here. It also expects that the reader does refuse the
    // value; otherwise the case would prove nothing.
    const auto reader_error = [](const char* key, const char* command, const auto& read) {
        EXPECT_FALSE(read.has_value());
        return outer(key, command, read.error());
    };

    // The settings reader refuses an object that lacks members, as a case below shows, so the good
    // case starts from the complete defaults and changes one field that can be recognised
    // afterwards.
    config::AppConfig night = config::default_app_config();
    night.theme = "night";
    // Must stay declared ahead of the table that uses it and live as long, since the case keeps
    // only the pointer from c_str().
    const std::string night_text = R"({"config":)" + config::serialize_app_config(night) + "}";

    // A combo may also come as an array, read by position in the order keycode, ctrl, cmd, shift,
    // alt. In [65,false,false,true,false] the fourth entry is therefore shift.
    const std::vector<Case> cases = {
        good("combo object", combo, R"({"combo":{"keycode":65,"ctrl":true,"cmd":false,"shift":false,"alt":true}})",
             R"({"keycode":65,"ctrl":true,"cmd":false,"shift":false,"alt":true})"),
        good("combo array", combo, R"({"combo":[65,false,false,true,false]})",
             R"({"keycode":65,"ctrl":false,"cmd":false,"shift":true,"alt":false})"),
        bad("combo absent", combo, R"({})", missing_key("combo", "set_combo_hotkey")),
        bad("combo null", combo, R"({"combo":null})",
            reader_error("combo", "set_combo_hotkey", config::deserialize_combo(Json(nullptr)))),
        bad("combo member missing", combo, R"({"combo":{"keycode":65}})",
            reader_error("combo", "set_combo_hotkey", config::deserialize_combo(Json::parse(R"({"keycode":65})")))),
        bad("combo with a byte body", combo, nullptr, bytes_payload("combo", "set_combo_hotkey")),
    };
    for (const auto& c : cases) check("set_combo_hotkey", c);

    const std::vector<Case> record_cases = {
        good("settings record", config, night_text.c_str(), "AppConfig theme=night"),
        bad("settings absent", config, R"({})", missing_key("config", "save_config")),
        bad("settings null", config, R"({"config":null})",
            reader_error("config", "save_config", config::deserialize_app_config(Json(nullptr)))),
        bad("settings lacking members", config, R"({"config":{"theme":"day"}})",
            reader_error("config", "save_config", config::deserialize_app_config(Json::parse(R"({"theme":"day"})")))),
    };
    for (const auto& c : record_cases) check("save_config", c);

    // Without a registered reader the list is kept as plain JSON, hence the "json" prefix in the
    // shown value. The default does insist on an array, so a single object is refused as a map.
    const std::vector<Case> list_cases = {
        good("term list kept as sent", entries, R"({"entries":[{"term":"Vesk"}]})", R"(json [{"term":"Vesk"}])"),
        bad("term list absent", entries, R"({})", missing_key("entries", "import_glossary")),
        bad("term list is an object", entries, R"({"entries":{"term":"Vesk"}})",
            outer("entries", "import_glossary", fmt::format(k_invalid_type_cause, "map", "a sequence"))),
    };
    for (const auto& c : list_cases) check("import_glossary", c);
}

TEST(CommandArgs, RegisteredRecordReaderReplacesTheDefault) {
    constexpr std::string_view k_reader_cause = "missing field `term`";
    // Takes the place of the default for this record type. The default would accept this array, so
    // the error can only come from the registered reader.
    register_record_reader(RecordType::GlossaryTermList,
                           [&](const Json&) -> Result<RecordValue> { return fail(std::string(k_reader_cause)); });
    const Payload payload(Json::parse(R"({"entries":[{"category":"x"}]})"));
    auto taken = take_record(ArgItem{"import_glossary", "entries", payload}, RecordType::GlossaryTermList);
    // Reset ahead of the checks, because a failing ASSERT returns at once. The reader captures
    // this test's locals by reference and must not remain registered after they are gone.
    reset_record_readers_for_tests();
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error(), outer("entries", "import_glossary", k_reader_cause));
}

TEST(CommandArgs, RawBodyTakesNothingEvenFromBytes) {
    // The same byte body that the other kinds refuse is accepted here. The row has no key, and the
    // result is the empty alternative, shown as <raw>: the argument itself carries none of the
    // bytes.
    check("feedback_draft_add", good("raw body", ArgSpec{{}, ArgKind::RawBody}, nullptr, "<raw>"));
}

TEST(CommandArgs, MissingStateNamesFieldAndCommandThenAdvises) {
    const std::string text = missing_state_text("state", "get_theme");
    const std::string head = "state not managed for field `state` on command `get_theme`";
    // Makes sure that something follows the fixed part before the text is cut there. Only the
    // opening and the ". " after it are pinned, so the advice can be reworded freely.
    ASSERT_GT(text.size(), head.size());
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.substr(head.size(), 2), ". ");
}

}  // namespace
}  // namespace vesk_lib::lib
