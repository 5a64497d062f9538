/*
 * Turns the settings record, the recording mode and the key combination into JSON text and back.
 * The readers take already parsed Json and return either a value or an error text, and the first
 * bad value ends the read. For the settings record, a member name or an array position becomes an
 * AppConfigField, the field becomes a typed pointer into the record, and the pointer's type picks
 * the reader or writer. Enum, key table and slot switch therefore have to agree: a new setting
 * goes into all of them, at the same position in enum and table.
 */
#include "config/app_config.h"

#include "util/json_text.h"

#include <limits>
#include <type_traits>

#include <fmt/format.h>

namespace vesk_lib::config {
namespace {

// Error templates of the JSON readers. The found value is rendered by
// `describe`, the expected one is a short phrase such as "a string".
constexpr std::string_view k_invalid_type_error = "invalid type: {}, expected {}";
// For a value of an accepted JSON kind that still cannot be taken, such as 300 for a u8. A wrong
// kind gets the template above.
constexpr std::string_view k_invalid_value_error = "invalid value: {}, expected {}";
constexpr std::string_view k_missing_field_error = "missing field `{}`";
constexpr std::string_view k_duplicate_field_error = "duplicate field `{}`";
// Used for arrays that are too short and for those that are too long; only the expected phrase
// differs.
constexpr std::string_view k_invalid_length_error = "invalid length {}, expected {}";
constexpr std::string_view k_unknown_variant_error = "unknown variant `{}`, expected {}";

constexpr std::string_view k_expect_string = "a string";
constexpr std::string_view k_expect_boolean = "a boolean";
constexpr std::string_view k_expect_u8 = "u8";
constexpr std::string_view k_expect_i64 = "i64";
constexpr std::string_view k_expect_unit = "unit";
constexpr std::string_view k_expect_mode = "string or map";
constexpr std::string_view k_expect_single_key = "map with a single key";
constexpr std::string_view k_expect_mode_names = "`push_to_talk` or `toggle`";
constexpr std::string_view k_expect_app_config = "struct AppConfig";
// The element counts here and in k_expect_combo_seq are plain text, so they have to be changed by
// hand when a field is added.
constexpr std::string_view k_expect_app_config_seq = "struct AppConfig with 27 elements";
constexpr std::string_view k_expect_combo = "struct Combo";
constexpr std::string_view k_expect_combo_seq = "struct Combo with 5 elements";
constexpr std::string_view k_expect_shorter = "fewer elements in array";
constexpr std::string_view k_found_map = "map";

constexpr std::string_view k_combo_keycode = "keycode";
constexpr std::string_view k_combo_ctrl = "ctrl";
constexpr std::string_view k_combo_cmd = "cmd";
constexpr std::string_view k_combo_shift = "shift";
constexpr std::string_view k_combo_alt = "alt";
// Same order as ComboField, because an index into this table is cast to the enum and back.
constexpr std::array<std::string_view, 5> k_combo_keys = {k_combo_keycode, k_combo_ctrl, k_combo_cmd,
                                                           k_combo_shift, k_combo_alt};

// Joins several lambdas into one callable, so that std::visit picks the one whose parameter
// matches the pointer type held. A slot type without a lambda fails to compile instead of being
// skipped at run time.
template <class... F>
struct AppConfigOverloaded : F... {
    using F::operator()...;
};

using json_text::describe;
using json_text::dump_compact;

std::string invalid_type(const Json& found, std::string_view expected) {
    return fmt::format(k_invalid_type_error, describe(found), expected);
}
// Takes the found value as finished text, so a caller can pass a fixed word such as k_found_map
// instead of rendering the whole value.
std::string invalid_value(std::string_view found, std::string_view expected) {
    return fmt::format(k_invalid_value_error, found, expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format(k_invalid_length_error, length, expected);
}

Result<std::string> read_string(const Json& value) {
    if (!value.is_string()) return fail(invalid_type(value, k_expect_string));
    return value.get<std::string>();
}

Result<bool> read_bool(const Json& value) {
    if (!value.is_boolean()) return fail(invalid_type(value, k_expect_boolean));
    return value.get<bool>();
}

// Null reads as unset, the same form serialize_app_config writes, so unset, true and false all
// survive a round trip.
Result<std::optional<bool>> read_opt_bool(const Json& value) {
    if (value.is_null()) return std::optional<bool>{};
    auto flag = read_bool(value);
    if (!flag) return fail(flag.error());
    return std::optional<bool>{*flag};
}

// Accepts whole numbers from 0 to 255: 255 is stored, while 256 and -1 are invalid values. A
// number with a fraction part, even 70.0, is held as floating point and ends as a type error.
Result<std::uint8_t> read_u8(const Json& value) {
    constexpr auto max = std::numeric_limits<std::uint8_t>::max();
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > max) return fail(invalid_value(describe(value), k_expect_u8));
        return static_cast<std::uint8_t>(n);
    }
    // Parsed negative numbers arrive here, and so can a positive one built in code from a signed
    // type, hence the check of both bounds.
    if (value.is_number_integer()) {
        auto n = value.get<std::int64_t>();
        if (n < 0 || n > max) return fail(invalid_value(describe(value), k_expect_u8));
        return static_cast<std::uint8_t>(n);
    }
    return fail(invalid_type(value, k_expect_u8));
}

// The unsigned test has to come first, because is_number_integer is true for unsigned numbers too.
// Without it 18446744073709551615 would be read as -1 instead of being refused.
Result<std::int64_t> read_i64(const Json& value) {
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        // 9223372036854775807 still fits; one more is an invalid value.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail(invalid_value(describe(value), k_expect_i64));
        return static_cast<std::int64_t>(n);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return fail(invalid_type(value, k_expect_i64));
}

// Reads one value into the member the slot points at, by the member's kind.
Status read_into(AppConfigSlot slot, const Json& value) {
    // The target is written only after a successful read, so a bad value leaves the member as it
    // was.
    auto store = [&](auto* target, auto read) -> Status {
        auto parsed = read(value);
        if (!parsed) return fail(parsed.error());
        *target = std::move(*parsed);
        return {};
    };
    return std::visit(AppConfigOverloaded{
                          [&](std::string* s) { return store(s, read_string); },
                          [&](bool* b) { return store(b, read_bool); },
                          [&](RecordingMode* m) { return store(m, deserialize_recording_mode_value); },
                          [&](std::uint8_t* v) { return store(v, read_u8); },
                          [&](std::optional<bool>* o) { return store(o, read_opt_bool); },
                      },
                      slot);
}

// Names are compared exactly: "Toggle" gives "unknown variant `Toggle`, expected `push_to_talk` or
// `toggle`".
Result<RecordingMode> mode_from_name(std::string_view name) {
    if (name == k_push_to_talk_name) return RecordingMode::PushToTalk;
    if (name == k_toggle_name) return RecordingMode::Toggle;
    return fail(fmt::format(k_unknown_variant_error, name, k_expect_mode_names));
}

// Reads one value into the member that `field` names. Both combo readers go through here, so the
// object and array forms accept the same types. `ignored` succeeds and changes nothing.
Status read_combo_member(Combo& combo, ComboField field, const Json& value) {
    auto store = [&](auto& target, auto read) -> Status {
        auto parsed = read(value);
        if (!parsed) return fail(parsed.error());
        target = *parsed;
        return {};
    };
    switch (field) {
        case ComboField::keycode: return store(combo.keycode, read_i64);
        case ComboField::ctrl: return store(combo.ctrl, read_bool);
        case ComboField::cmd: return store(combo.cmd, read_bool);
        case ComboField::shift: return store(combo.shift, read_bool);
        case ComboField::alt: return store(combo.alt, read_bool);
        case ComboField::ignored: break;
    }
    return {};
}

}  // namespace

// Any mode other than Toggle is written as "push_to_talk", so a third mode would need its own case
// here.
std::string_view recording_mode_name(RecordingMode mode) {
    return mode == RecordingMode::Toggle ? k_toggle_name : k_push_to_talk_name;
}

// The field is used as an index without a range check, so it must be one of the enum's values and
// not a number cast from outside.
std::string_view app_config_key(AppConfigField field) { return k_app_config_keys[static_cast<std::size_t>(field)]; }

// The position found in the key table is the enum value: "hotkey" is at index 4, which is
// AppConfigField::hotkey.
std::optional<AppConfigField> app_config_field_id(std::string_view name) {
    for (std::size_t i = 0; i < k_app_config_keys.size(); ++i)
        if (k_app_config_keys[i] == name) return static_cast<AppConfigField>(i);
    return std::nullopt;
}

// Four of these are the last fields in declaration order, so an array may end after gpu_endpoint,
// its 23rd value. `languages` is the third field with required ones after it, so only the object
// form can really leave it out.
bool app_config_field_optional(AppConfigField field) {
    switch (field) {
        case AppConfigField::languages:
        case AppConfigField::usage_counts:
        case AppConfigField::share_recordings:
        case AppConfigField::sound_volume:
        case AppConfigField::error_reports: return true;
        default: return false;
    }
}

namespace {

// One switch serves both constness: the caller's record decides the pointer types.
template <class Config>
auto slot_of(Config& c, AppConfigField field) {
    using Slot = std::conditional_t<std::is_const_v<Config>, ConstAppConfigSlot, AppConfigSlot>;
    // There is no default case, so a compiler that checks enum switches can point out a field that
    // was forgotten. error_reports leaves by `break` to give the function a return on its last
    // path.
    switch (field) {
        case AppConfigField::api_key: return Slot{&c.api_key};
        case AppConfigField::language: return Slot{&c.language};
        case AppConfigField::languages: return Slot{&c.languages};
        case AppConfigField::recording_mode: return Slot{&c.recording_mode};
        case AppConfigField::hotkey: return Slot{&c.hotkey};
        case AppConfigField::audio_feedback: return Slot{&c.audio_feedback};
        case AppConfigField::translate_from: return Slot{&c.translate_from};
        case AppConfigField::translate_to: return Slot{&c.translate_to};
        case AppConfigField::auto_cleanup: return Slot{&c.auto_cleanup};
        case AppConfigField::cleanup_model: return Slot{&c.cleanup_model};
        case AppConfigField::transcribe_model: return Slot{&c.transcribe_model};
        case AppConfigField::groq_api_key: return Slot{&c.groq_api_key};
        case AppConfigField::combo_repaste: return Slot{&c.combo_repaste};
        case AppConfigField::combo_rewrite: return Slot{&c.combo_rewrite};
        case AppConfigField::combo_prompt: return Slot{&c.combo_prompt};
        case AppConfigField::combo_translate: return Slot{&c.combo_translate};
        case AppConfigField::combo_manual_start: return Slot{&c.combo_manual_start};
        case AppConfigField::theme: return Slot{&c.theme};
        case AppConfigField::onboarding_completed: return Slot{&c.onboarding_completed};
        case AppConfigField::mic_always_on: return Slot{&c.mic_always_on};
        case AppConfigField::mute_speaker_during_dictation: return Slot{&c.mute_speaker_during_dictation};
        case AppConfigField::dictation_provider: return Slot{&c.dictation_provider};
        case AppConfigField::gpu_endpoint: return Slot{&c.gpu_endpoint};
        case AppConfigField::usage_counts: return Slot{&c.usage_counts};
        case AppConfigField::share_recordings: return Slot{&c.share_recordings};
        case AppConfigField::sound_volume: return Slot{&c.sound_volume};
        case AppConfigField::error_reports: break;
    }
    return Slot{&c.error_reports};
}

}  // namespace

// The slot points into `config` itself: writing through it changes the record, and it must not be
// used after the record is gone.
AppConfigSlot app_config_slot(AppConfig& config, AppConfigField field) { return slot_of(config, field); }

// Gives pointers to const, so the serializer can share the field table without being able to
// change the record.
ConstAppConfigSlot app_config_slot(const AppConfig& config, AppConfigField field) {
    return slot_of(config, field);
}

// The defaults are the member initializers of AppConfig. Both readers start from this record, so
// an optional field the sender left out keeps its initializer, for example 70 for sound_volume.
AppConfig default_app_config() { return AppConfig{}; }

std::string serialize_app_config(const AppConfig& config) {
    Json out = Json::object();
    for (std::size_t i = 0; i < k_app_config_field_count; ++i) {
        auto field = static_cast<AppConfigField>(i);
        // Looking up a new key adds it as null and returns a reference for the visitor to fill.
        // The reference is used only within this pass, since adding the next key may move the
        // members.
        Json& member = out[std::string(app_config_key(field))];
        std::visit(AppConfigOverloaded{
                       [&](const std::string* s) { member = *s; },
                       [&](const bool* b) { member = *b; },
                       [&](const RecordingMode* m) { member = recording_mode_name(*m); },
                       [&](const std::uint8_t* v) { member = static_cast<unsigned>(*v); },
                       [&](const std::optional<bool>* o) { member = *o ? Json(**o) : Json(nullptr); },
                   },
                   app_config_slot(config, field));
    }
    return dump_compact(out);
}

// The `seen` flags do two jobs: they catch a known key that comes twice, and after the walk they
// show which required keys never came.
Result<AppConfig> deserialize_app_config_map(const Json& object) {
    if (!object.is_object()) return fail(invalid_type(object, k_expect_app_config));
    AppConfig config = default_app_config();
    std::array<bool, k_app_config_field_count> seen{};
    // The object's own storage, walked in the sender's order.
    for (const auto& [name, value] : object.get_ref<const Json::object_t&>()) {
        auto field = app_config_field_id(name);
        // Skipped before any check, so an unknown member may hold any value and may even be
        // repeated.
        if (!field) continue;
        auto index = static_cast<std::size_t>(*field);
        if (seen[index]) return fail(fmt::format(k_duplicate_field_error, name));
        seen[index] = true;
        // A null is not the same as a missing member: "usage_counts": null is a type error,
        // although leaving the key out is fine. Only error_reports takes null.
        if (auto read = read_into(app_config_slot(config, *field), value); !read) return fail(read.error());
    }
    // Runs after the walk, so a bad value is reported ahead of a missing key. Among missing keys
    // the first in declaration order is named: an empty object gives "missing field `api_key`".
    for (std::size_t i = 0; i < k_app_config_field_count; ++i) {
        auto field = static_cast<AppConfigField>(i);
        if (!seen[i] && !app_config_field_optional(field))
            return fail(fmt::format(k_missing_field_error, app_config_key(field)));
    }
    return config;
}

// `read` counts the elements used and equals `i` until the array runs out. From then on each
// remaining field must be optional. With 24 values, usage_counts is read and the last three fields
// keep their defaults.
Result<AppConfig> deserialize_app_config_seq(const Json& array) {
    if (!array.is_array()) return fail(invalid_type(array, k_expect_app_config));
    AppConfig config = default_app_config();
    std::size_t read = 0;
    for (std::size_t i = 0; i < k_app_config_field_count; ++i) {
        auto field = static_cast<AppConfigField>(i);
        if (read == array.size()) {
            if (app_config_field_optional(field)) continue;
            // With two values, `languages` is passed over as optional and recording_mode then
            // fails here with "invalid length 2, expected struct AppConfig with 27 elements".
            return fail(invalid_length(read, k_expect_app_config_seq));
        }
        if (auto r = read_into(app_config_slot(config, field), array[read]); !r) return fail(r.error());
        ++read;
    }
    // Surplus values are an error, not ignored as unknown object members are: 28 values give
    // "invalid length 28, expected fewer elements in array".
    if (read < array.size()) return fail(invalid_length(array.size(), k_expect_shorter));
    return config;
}

Result<AppConfig> deserialize_app_config(const Json& value) {
    if (value.is_object()) return deserialize_app_config_map(value);
    if (value.is_array()) return deserialize_app_config_seq(value);
    return fail(invalid_type(value, k_expect_app_config));
}

std::string serialize_recording_mode(RecordingMode mode) { return dump_compact(Json(recording_mode_name(mode))); }

Result<RecordingMode> deserialize_recording_mode_value(const Json& value) {
    if (value.is_string()) return mode_from_name(value.get_ref<const std::string&>());
    if (value.is_object()) {
        const auto& members = value.get_ref<const Json::object_t&>();
        // An empty object ends here too, which is what makes front() valid below.
        if (members.size() != 1) return fail(invalid_value(k_found_map, k_expect_single_key));
        const auto& [name, unit] = members.front();
        // The name is judged before its value, so an object with an unknown name reports the name
        // even if the value is wrong as well.
        auto mode = mode_from_name(name);
        if (!mode) return mode;
        if (!unit.is_null()) return fail(invalid_type(unit, k_expect_unit));
        return mode;
    }
    return fail(invalid_type(value, k_expect_mode));
}

ComboField combo_field_id(std::string_view name) {
    for (std::size_t i = 0; i < k_combo_keys.size(); ++i)
        if (k_combo_keys[i] == name) return static_cast<ComboField>(i);
    return ComboField::ignored;
}

std::string serialize_combo(const Combo& combo) {
    Json out = Json::object();
    out[std::string(k_combo_keycode)] = combo.keycode;
    out[std::string(k_combo_ctrl)] = combo.ctrl;
    out[std::string(k_combo_cmd)] = combo.cmd;
    out[std::string(k_combo_shift)] = combo.shift;
    out[std::string(k_combo_alt)] = combo.alt;
    return dump_compact(out);
}

// Unlike the settings record, a combination has no optional members: all five must be present, and
// an empty object gives "missing field `keycode`".
Result<Combo> deserialize_combo_map(const Json& object) {
    if (!object.is_object()) return fail(invalid_type(object, k_expect_combo));
    Combo combo;
    std::array<bool, k_combo_keys.size()> seen{};
    for (const auto& [name, value] : object.get_ref<const Json::object_t&>()) {
        auto field = combo_field_id(name);
        // `ignored` has the value 5, one past the end of `seen`, so it must be filtered out before
        // it can become an index.
        if (field == ComboField::ignored) continue;
        auto index = static_cast<std::size_t>(field);
        if (seen[index]) return fail(fmt::format(k_duplicate_field_error, name));
        seen[index] = true;
        if (auto read = read_combo_member(combo, field, value); !read) return fail(read.error());
    }
    for (std::size_t i = 0; i < k_combo_keys.size(); ++i)
        if (!seen[i]) return fail(fmt::format(k_missing_field_error, k_combo_keys[i]));
    return combo;
}

Result<Combo> deserialize_combo_seq(const Json& array) {
    if (!array.is_array()) return fail(invalid_type(array, k_expect_combo));
    Combo combo;
    for (std::size_t i = 0; i < k_combo_keys.size(); ++i) {
        // Tested before array[i] is touched, because indexing a const array past its end is
        // undefined. Two values give "invalid length 2, expected struct Combo with 5 elements".
        if (i == array.size()) return fail(invalid_length(i, k_expect_combo_seq));
        if (auto read = read_combo_member(combo, static_cast<ComboField>(i), array[i]); !read)
            return fail(read.error());
    }
    if (array.size() > k_combo_keys.size()) return fail(invalid_length(array.size(), k_expect_shorter));
    return combo;
}

// Chooses the reader by JSON kind. Text has to be parsed first: a JSON string holding a serialized
// combination is a type error here.
Result<Combo> deserialize_combo(const Json& value) {
    if (value.is_object()) return deserialize_combo_map(value);
    if (value.is_array()) return deserialize_combo_seq(value);
    return fail(invalid_type(value, k_expect_combo));
}

}  // namespace vesk_lib::config
