/*
 * Pins down the JSON contract of AppConfig, RecordingMode and Combo: the exact text the
 * serializers write, the values the readers accept and the wording of their errors. The tests
 * share two records, the defaults and one that differs from them throughout, and derive their
 * input by changing, removing, adding or repeating members of the parsed text. Readers answer
 * either a value or an error string, so a test checks which of the two it got before it looks
 * inside. Much of this rests on Json keeping members in insertion order, because the array form
 * identifies members by position and the error reported depends on the order in which members are
 * met.
 */
#include "config/app_config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk_lib::config {
namespace {

// The exact get_config answer for a fresh install.
constexpr std::string_view k_default_json =
    R"({"api_key":"","language":"auto","languages":"","recording_mode":"push_to_talk",)"
    R"("hotkey":"RightControl","audio_feedback":true,"translate_from":"","translate_to":"",)"
    R"("auto_cleanup":true,"cleanup_model":"gpt-4o-mini","transcribe_model":"whisper-1",)"
    R"("groq_api_key":"","combo_repaste":"","combo_rewrite":"","combo_prompt":"",)"
    R"("combo_translate":"","combo_manual_start":"","theme":"auto","onboarding_completed":false,)"
    R"("mic_always_on":false,"mute_speaker_during_dictation":true,"dictation_provider":"plinox_api",)"
    R"("gpu_endpoint":"","usage_counts":true,"share_recordings":true,"sound_volume":70,)"
    R"("error_reports":null})";

// A record in which every member differs from its default.
AppConfig changed_config() {
    // A new AppConfig member needs a non-default value here. An optional member left at its
    // default would pass the round-trip tests even if the serializer or the reader dropped it,
    // since the reader fills the gap with that same default. The quote and backslash in `api_key`
    // and the newline and tab in `combo_manual_start` put the string escaping through the same
    // round trip.
    AppConfig c;
    c.api_key = "prov01tok\"en\\";
    c.language = "de";
    c.languages = "de,en,fr";
    c.recording_mode = RecordingMode::Toggle;
    c.hotkey = "F13";
    c.audio_feedback = false;
    c.translate_from = "German";
    c.translate_to = "English";
    c.auto_cleanup = false;
    c.cleanup_model = "m1";
    c.transcribe_model = "m2";
    c.groq_api_key = "ana@example.org";
    c.combo_repaste = R"({"keycode":9,"ctrl":true,"cmd":false,"shift":false,"alt":false})";
    c.combo_rewrite = "r";
    c.combo_prompt = "p";
    c.combo_translate = "t";
    c.combo_manual_start = "m\n\t";
    c.theme = "night";
    c.onboarding_completed = true;
    c.mic_always_on = true;
    c.mute_speaker_during_dictation = false;
    c.dictation_provider = "gpu_direct";
    c.gpu_endpoint = "http://10.0.0.2:9000";
    c.usage_counts = false;
    c.share_recordings = false;
    c.sound_volume = 200;
    c.error_reports = false;
    return c;
}

// Parsing the expected text, not the serializer's output, keeps the reader tests independent of
// the serializer: a fault in writing does not change what they feed in.
Json default_object() { return Json::parse(k_default_json); }

// The values of the default record in declaration order, as the array form.
Json default_array() {
    // The parsed object needs a name of its own. `items()` refers back to the object it was called
    // on, so calling it on the temporary returned by `default_object()` could leave the loop
    // walking a destroyed value.
    Json object = default_object();
    Json array = Json::array();
    for (auto& [name, value] : object.items()) array.push_back(value);
    return array;
}

// Json objects keep one value per name; the reader's walk still has to
// refuse a repeat, so the test reaches past the map to its member list.
void append_member(Json& object, const std::string& name, Json value) {
    // `object` must already hold a JSON object, as `get_ref` throws for other types. The cast
    // reaches the underlying sequence, whose `emplace_back` appends without looking for an equal
    // name, whereas `object[name] = value` would overwrite the first entry and no repeat would be
    // left to find.
    auto& members = object.get_ref<Json::object_t&>();
    static_cast<Json::object_t::Container&>(members).emplace_back(name, std::move(value));
}

// ---- AppConfig ----

TEST(AppConfigJson, DefaultRecordSerializesAllMembersInDeclarationOrder) {
    // Comparing the raw text, not parsed values, makes the member order, the missing white space
    // and the written-out `null` of `error_reports` part of the contract.
    EXPECT_EQ(serialize_app_config(default_app_config()), k_default_json);
}

// Parsing the output again checks the values apart from their layout. `api_key` is the telling
// one: its quote and backslash are escaped in the text and must come back as the original
// characters.
TEST(AppConfigJson, SerializesValuesAsHeld) {
    AppConfig c = changed_config();
    Json parsed = Json::parse(serialize_app_config(c));
    EXPECT_EQ(parsed["recording_mode"], "toggle");
    EXPECT_EQ(parsed["sound_volume"], 200) << "the serializer does not cap the volume";
    EXPECT_EQ(parsed["error_reports"], false);
    EXPECT_TRUE(parsed["combo_repaste"].is_string()) << "combinations travel as JSON text";
    EXPECT_EQ(parsed["api_key"], c.api_key);

    // `error_reports` has three states. The default text covers null, the changed record covers
    // false, and this covers true.
    c.error_reports = true;
    EXPECT_EQ(Json::parse(serialize_app_config(c))["error_reports"], true);
}

// The newline in the key must appear in the output as the two characters backslash and n. The
// search for a blank works on the whole text because no string value in this record contains one;
// a default value with a space in it would fail the last check without any change in layout.
TEST(AppConfigJson, SerializedTextIsCompactAndEscaped) {
    AppConfig c;
    c.api_key = "a\"b\\c\nd";
    std::string text = serialize_app_config(c);
    EXPECT_NE(text.find(R"("api_key":"a\"b\\c\nd")"), std::string::npos) << text;
    EXPECT_EQ(text.find(' '), std::string::npos) << "no white space outside strings";
}

// One entry point serves both forms and picks the reader by the JSON type it is given. Using the
// changed record means that a member silently replaced by its default shows up as a difference.
TEST(AppConfigJson, ObjectAndArrayFormsReadBackWhatWasSerialized) {
    AppConfig c = changed_config();
    Json object = Json::parse(serialize_app_config(c));
    auto from_object = deserialize_app_config(object);
    ASSERT_TRUE(from_object) << from_object.error();
    EXPECT_EQ(*from_object, c);

    // The array carries no names, so the values have to be pushed in declaration order. The object
    // yields that order because it was parsed from text written in it.
    Json array = Json::array();
    for (auto& [name, value] : object.items()) array.push_back(value);
    auto from_array = deserialize_app_config(array);
    ASSERT_TRUE(from_array) << from_array.error();
    EXPECT_EQ(*from_array, c);
}

// The added members would each break the read if they were not ignored. `Hotkey` holds a number
// where `hotkey` wants a string, and the inner `hotkey` is null, which would be an error if the
// reader looked into nested objects.
TEST(AppConfigJson, UnknownMembersOfAnyTypeAreSkipped) {
    Json object = default_object();
    object["extra_text"] = "x";
    object["Hotkey"] = 5;  // names are matched with case
    object["nested"] = {{"hotkey", nullptr}, {"list", {1, 2}}};
    object["nothing"] = nullptr;
    auto config = deserialize_app_config_map(object);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(*config, default_app_config());
}

// Starting from the changed record proves where the results come from: its volume is 200 and its
// two flags are false, so 70 and true can only be the reader's defaults and not values left over
// from the input.
TEST(AppConfigJson, OptionalMembersTakeTheirDefaultsWhenMissing) {
    Json object = Json::parse(serialize_app_config(changed_config()));
    for (auto key : {"languages", "usage_counts", "share_recordings", "sound_volume", "error_reports"})
        object.erase(key);
    auto config = deserialize_app_config_map(object);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->languages, "");
    EXPECT_TRUE(config->usage_counts);
    EXPECT_TRUE(config->share_recordings);
    EXPECT_EQ(config->sound_volume, 70);
    EXPECT_EQ(config->error_reports, std::nullopt);
    EXPECT_EQ(config->hotkey, "F13") << "the members present are still read";
}

TEST(AppConfigJson, FirstMissingRequiredMemberInDeclarationOrderIsReported) {
    struct Case {
        std::vector<std::string> removed;
        std::string error;
    };
    // The order within `removed` is deliberately not the declaration order. In the third case
    // `gpu_endpoint` is removed first, yet `mic_always_on` is named because it is declared
    // earlier. `languages` comes before both but is optional, so its absence is passed over.
    const Case cases[] = {
        {{"hotkey"}, "missing field `hotkey`"},
        {{"theme", "api_key"}, "missing field `api_key`"},
        {{"gpu_endpoint", "mic_always_on", "languages"}, "missing field `mic_always_on`"},
        {{"combo_prompt"}, "missing field `combo_prompt`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Json object = default_object();
        for (const auto& key : c.removed) object.erase(key);
        auto config = deserialize_app_config_map(object);
        ASSERT_FALSE(config);
        EXPECT_EQ(config.error(), c.error);
    }
    EXPECT_EQ(deserialize_app_config_map(Json::object()).error(), "missing field `api_key`");
}

// No value is converted to the type wanted: 1 is not true and "70" is not 70. The errors come in
// two kinds. "invalid type" means the wrong sort of JSON value, "invalid value" an integer outside
// the range of the member. So 300 and -1 are bad values for a u8, while 70.0 is a bad type
// although it is a whole number.
TEST(AppConfigJson, MemberValuesOfTheWrongTypeFail) {
    struct Case {
        const char* key;
        Json value;
        std::string error;
    };
    const Case cases[] = {
        {"language", nullptr, "invalid type: null, expected a string"},
        {"api_key", Json::array(), "invalid type: sequence, expected a string"},
        {"hotkey", 62, "invalid type: integer `62`, expected a string"},
        {"combo_prompt", Json::parse(R"({"keycode":1,"ctrl":true,"cmd":false,"shift":false,"alt":false})"),
         "invalid type: map, expected a string"},
        {"audio_feedback", "true", R"(invalid type: string "true", expected a boolean)"},
        {"onboarding_completed", nullptr, "invalid type: null, expected a boolean"},
        {"mic_always_on", 1, "invalid type: integer `1`, expected a boolean"},
        {"sound_volume", 300, "invalid value: integer `300`, expected u8"},
        {"sound_volume", -1, "invalid value: integer `-1`, expected u8"},
        {"sound_volume", 70.5, "invalid type: floating point `70.5`, expected u8"},
        {"sound_volume", 70.0, "invalid type: floating point `70.0`, expected u8"},
        {"sound_volume", "70", R"(invalid type: string "70", expected u8)"},
        {"sound_volume", nullptr, "invalid type: null, expected u8"},
        {"error_reports", "false", R"(invalid type: string "false", expected a boolean)"},
        {"error_reports", 0, "invalid type: integer `0`, expected a boolean"},
        {"recording_mode", "Toggle", "unknown variant `Toggle`, expected `push_to_talk` or `toggle`"},
        {"recording_mode", true, "invalid type: boolean `true`, expected string or map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
        // A fresh default object for each case leaves exactly one member wrong, so the error can
        // come from nowhere else. Assigning to an existing name replaces its value in place and
        // does not create a repeat.
        Json object = default_object();
        object[c.key] = c.value;
        auto config = deserialize_app_config_map(object);
        ASSERT_FALSE(config);
        EXPECT_EQ(config.error(), c.error);
    }
}

TEST(AppConfigJson, VolumeBoundsAndNullErrorReportsRead) {
    struct Case {
        Json volume;
        Json reports;
        std::uint8_t want_volume;
        std::optional<bool> want_reports;
    };
    // 0 and 255 are the two ends of the u8 range, and 256 is refused in the array test further
    // down. A written null for `error_reports` reads the same as a missing member: both give an
    // empty optional.
    const Case cases[] = {
        {0, nullptr, 0, std::nullopt},
        {255, true, 255, true},  // capping is the store's business, not the reader's
        {100, false, 100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.volume.dump());
        Json object = default_object();
        object["sound_volume"] = c.volume;
        object["error_reports"] = c.reports;
        auto config = deserialize_app_config_map(object);
        ASSERT_TRUE(config) << config.error();
        EXPECT_EQ(config->sound_volume, c.want_volume);
        EXPECT_EQ(config->error_reports, c.want_reports);
    }
}

// Bad values and missing members follow different orders. Values are checked while walking the
// object as sent, so the first bad one met wins. Missing members are looked for after that walk,
// in declaration order.
TEST(AppConfigJson, FirstBadMemberInTheSendersOrderEndsTheRead) {
    // Built by hand so that a late key comes first.
    Json object = Json::object();
    // Insertion order stands for the order on the wire. `api_key` is declared first and is bad
    // too, but `theme` is met first, so the message speaks of a string and the integer 1.
    object["theme"] = 1;
    object["api_key"] = false;
    EXPECT_EQ(deserialize_app_config_map(object).error(), "invalid type: integer `1`, expected a string");

    // A bad value is reported even when required members are missing too.
    Json partial = Json::object();
    // Without the bad volume this object would fail with "missing field `api_key`", as the empty
    // object does. The volume error shows that the walk ends before that check is reached.
    partial["sound_volume"] = 999;
    EXPECT_EQ(deserialize_app_config_map(partial).error(), "invalid value: integer `999`, expected u8");
}

TEST(AppConfigJson, RepeatedMemberFails) {
    Json object = default_object();
    // "F5" is a valid hotkey, so it is the repeat itself that fails and not the second value.
    append_member(object, "hotkey", "F5");
    EXPECT_EQ(deserialize_app_config_map(object).error(), "duplicate field `hotkey`");

    // Unknown names may repeat.
    Json other = default_object();
    append_member(other, "extra", 1);
    append_member(other, "extra", 2);
    EXPECT_TRUE(deserialize_app_config_map(other));
}

TEST(AppConfigJson, ArrayLengths) {
    struct Case {
        std::size_t length;
        std::string error;  // empty: reads
    };
    // The boundaries follow from the optional members. The last four of the 27 are optional, so 23
    // elements are enough, while 22 lacks the required `gpu_endpoint`. The message gives the
    // length received and not the position that failed: with 2 elements `languages` takes its
    // default, `recording_mode` at index 3 has no value, and the error still says 2.
    const Case cases[] = {
        {27, ""},
        {23, ""},
        {22, "invalid length 22, expected struct AppConfig with 27 elements"},
        {3, "invalid length 3, expected struct AppConfig with 27 elements"},
        // The optional `languages` is passed over; the next required key fails.
        {2, "invalid length 2, expected struct AppConfig with 27 elements"},
        {0, "invalid length 0, expected struct AppConfig with 27 elements"},
        {28, "invalid length 28, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        Json full = Json::parse(serialize_app_config(changed_config()));
        Json array = Json::array();
        for (auto& [name, value] : full.items()) array.push_back(value);
        // One surplus element makes 28, the longest length tested, and the erase then cuts the
        // array down to the case's length. For 28 the erased range is empty.
        array.push_back("surplus");
        array.erase(array.begin() + static_cast<std::ptrdiff_t>(c.length), array.end());
        auto config = deserialize_app_config_seq(array);
        if (c.error.empty()) {
            ASSERT_TRUE(config) << config.error();
        } else {
            ASSERT_FALSE(config);
            EXPECT_EQ(config.error(), c.error);
        }
    }
}

// The reader can only fill in defaults at the end of an array, since a gap in the middle would
// shift the later values. `languages` is optional as well, but at index 2 it is present here and
// keeps "de,en,fr".
TEST(AppConfigJson, ShortArrayLeavesTheLastFourKeysAtTheirDefaults) {
    Json full = Json::parse(serialize_app_config(changed_config()));
    Json array = Json::array();
    for (auto& [name, value] : full.items()) array.push_back(value);
    array.erase(array.begin() + 23, array.end());
    auto config = deserialize_app_config_seq(array);
    ASSERT_TRUE(config) << config.error();
    AppConfig want = changed_config();
    want.usage_counts = true;
    want.share_recordings = true;
    want.sound_volume = 70;
    want.error_reports = std::nullopt;
    EXPECT_EQ(*config, want);
}

// Indices are declaration positions counted from 0: 25 is `sound_volume`, 0 is `api_key` and 3 is
// `recording_mode`. Inserting a member earlier in AppConfig shifts them, and these numbers have to
// follow.
TEST(AppConfigJson, ArrayElementsFollowTheMemberTypeRules) {
    Json array = default_array();
    array[25] = 256;
    EXPECT_EQ(deserialize_app_config_seq(array).error(), "invalid value: integer `256`, expected u8");
    array = default_array();
    array[0] = nullptr;
    EXPECT_EQ(deserialize_app_config_seq(array).error(), "invalid type: null, expected a string");
    array = default_array();
    // Builds the object {"toggle":null}, because an inner list that starts with a string is taken
    // as a name and its value. This is the map form of a mode, which must work inside a record as
    // it does alone.
    array[3] = Json{{"toggle", nullptr}};
    auto config = deserialize_app_config_seq(array);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->recording_mode, RecordingMode::Toggle);
}

// Objects and arrays are the two forms accepted for a record. Other types are refused before a
// member is read, so the message names the struct and not a member type.
TEST(AppConfigJson, OtherJsonTypesAreRefused) {
    struct Case {
        Json value;
        std::string error;
    };
    const Case cases[] = {
        {nullptr, "invalid type: null, expected struct AppConfig"},
        {"config", R"(invalid type: string "config", expected struct AppConfig)"},
        {false, "invalid type: boolean `false`, expected struct AppConfig"},
        {12, "invalid type: integer `12`, expected struct AppConfig"},
        {1.5, "invalid type: floating point `1.5`, expected struct AppConfig"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        auto config = deserialize_app_config(c.value);
        ASSERT_FALSE(config);
        EXPECT_EQ(config.error(), c.error);
    }
}

// ---- RecordingMode ----

TEST(AppConfigModeJson, TextFormIsAJsonString) {
    // The result is JSON text with its quotation marks, not the bare name.
    EXPECT_EQ(serialize_recording_mode(RecordingMode::PushToTalk), R"("push_to_talk")");
    EXPECT_EQ(serialize_recording_mode(RecordingMode::Toggle), R"("toggle")");
}

TEST(AppConfigModeJson, Readers) {
    struct Case {
        const char* json;
        std::optional<RecordingMode> mode;  // nothing: fails with error
        std::string error;
    };
    // A mode is either its name or a map with that name as its single key and null as the value.
    // Zero keys and two keys give the same message. Names match with case and the empty string is
    // just another unknown name.
    const Case cases[] = {
        {R"("push_to_talk")", RecordingMode::PushToTalk, ""},
        {R"("toggle")", RecordingMode::Toggle, ""},
        {R"({"toggle":null})", RecordingMode::Toggle, ""},
        {R"({"push_to_talk":null})", RecordingMode::PushToTalk, ""},
        {R"("Toggle")", std::nullopt, "unknown variant `Toggle`, expected `push_to_talk` or `toggle`"},
        {R"("")", std::nullopt, "unknown variant ``, expected `push_to_talk` or `toggle`"},
        {R"({"toggle":1})", std::nullopt, "invalid type: integer `1`, expected unit"},
        {R"({"toggle":{}})", std::nullopt, "invalid type: map, expected unit"},
        // The name is checked before its value.
        {R"({"Toggle":1})", std::nullopt, "unknown variant `Toggle`, expected `push_to_talk` or `toggle`"},
        {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
        {R"({"toggle":null,"push_to_talk":null})", std::nullopt,
         "invalid value: map, expected map with a single key"},
        {R"(null)", std::nullopt, "invalid type: null, expected string or map"},
        {R"(["toggle"])", std::nullopt, "invalid type: sequence, expected string or map"},
        {R"(0)", std::nullopt, "invalid type: integer `0`, expected string or map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // The cases have to be well-formed JSON: `Json::parse` throws on broken text before the
        // reader under test is called.
        auto mode = deserialize_recording_mode_value(Json::parse(c.json));
        if (c.mode) {
            ASSERT_TRUE(mode) << mode.error();
            EXPECT_EQ(*mode, *c.mode);
        } else {
            ASSERT_FALSE(mode);
            EXPECT_EQ(mode.error(), c.error);
        }
    }
}

// ---- Combo ----

TEST(AppConfigComboJson, SerializesCompactlyInMemberOrder) {
    // The braces fill Combo in the order keycode, ctrl, cmd, shift, alt, which is also the order
    // written. The negative keycode shows that the number is signed.
    EXPECT_EQ(serialize_combo(Combo{61, false, false, false, true}),
              R"({"keycode":61,"ctrl":false,"cmd":false,"shift":false,"alt":true})");
    EXPECT_EQ(serialize_combo(Combo{-9, true, true, true, false}),
              R"({"keycode":-9,"ctrl":true,"cmd":true,"shift":true,"alt":false})");
}

TEST(AppConfigComboJson, ReadsWhatItWrites) {
    // The two extreme keycodes guard against a detour through floating point: a double cannot hold
    // INT64_MAX exactly, so such a path would change the value.
    for (const Combo& combo : {Combo{61, false, false, false, true}, Combo{-9, true, true, true, false},
                               Combo{INT64_MIN, false, true, false, true}, Combo{INT64_MAX, true, false, true, false}}) {
        SCOPED_TRACE(serialize_combo(combo));
        auto read = deserialize_combo(Json::parse(serialize_combo(combo)));
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, combo);
    }
}

TEST(AppConfigComboJson, Readers) {
    struct Case {
        const char* json;
        std::optional<Combo> combo;  // nothing: fails with error
        std::string error;
    };
    // Unlike AppConfig, Combo has no optional members, so four elements are already too few.
    // `keyCode` is skipped as an unknown name, which leaves `keycode` missing. 9223372036854775808
    // is INT64_MAX + 1; it still parses as an unsigned integer, so the error is about its value
    // and not its type.
    const Case cases[] = {
        {R"([61,false,false,false,true])", Combo{61, false, false, false, true}, ""},
        {R"({"alt":true,"keycode":-3,"shift":false,"cmd":true,"ctrl":false,"extra":[1]})",
         Combo{-3, false, true, false, true}, ""},
        {R"({"keycode":61,"ctrl":false,"cmd":false,"shift":false})", std::nullopt, "missing field `alt`"},
        // Names match with case; the first missing member in declaration order is named.
        {R"({"keyCode":61,"shift":false,"alt":true})", std::nullopt, "missing field `keycode`"},
        {R"({"keycode":61,"alt":true})", std::nullopt, "missing field `ctrl`"},
        {R"({"keycode":1.5,"ctrl":false,"cmd":false,"shift":false,"alt":true})", std::nullopt,
         "invalid type: floating point `1.5`, expected i64"},
        {R"({"keycode":9223372036854775808,"ctrl":false,"cmd":false,"shift":false,"alt":true})", std::nullopt,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"keycode":"61","ctrl":false,"cmd":false,"shift":false,"alt":true})", std::nullopt,
         R"(invalid type: string "61", expected i64)"},
        {R"({"keycode":61,"ctrl":0,"cmd":false,"shift":false,"alt":true})", std::nullopt,
         "invalid type: integer `0`, expected a boolean"},
        {R"([61,false,false,false])", std::nullopt, "invalid length 4, expected struct Combo with 5 elements"},
        {R"([])", std::nullopt, "invalid length 0, expected struct Combo with 5 elements"},
        {R"([61,false,false,false,true,true])", std::nullopt, "invalid length 6, expected fewer elements in array"},
        {R"([61,false,null,false,true])", std::nullopt, "invalid type: null, expected a boolean"},
        {R"("61")", std::nullopt, R"(invalid type: string "61", expected struct Combo)"},
        {R"(null)", std::nullopt, "invalid type: null, expected struct Combo"},
        {R"(61)", std::nullopt, "invalid type: integer `61`, expected struct Combo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto combo = deserialize_combo(Json::parse(c.json));
        if (c.combo) {
            ASSERT_TRUE(combo) << combo.error();
            EXPECT_EQ(*combo, *c.combo);
        } else {
            ASSERT_FALSE(combo);
            EXPECT_EQ(combo.error(), c.error);
        }
    }
}

TEST(AppConfigComboJson, RepeatedMemberFails) {
    Json object = Json::parse(serialize_combo(Combo{61, false, false, false, true}));
    // The original `ctrl` is false and the repeat is true. The reader refuses the pair instead of
    // letting the first or the last one win.
    append_member(object, "ctrl", true);
    EXPECT_EQ(deserialize_combo_map(object).error(), "duplicate field `ctrl`");
}

}  // namespace
}  // namespace vesk_lib::config
