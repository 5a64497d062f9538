/*
 * Takes one argument out of a call's payload and returns it as a typed value or as the error text
 * for the front end. take_argument picks a take function by the row's kind; that function looks
 * the key up through find_value, or through require_value when the key must be there, then checks
 * the JSON type and copies the value out. Record arguments go one step further, through a
 * process-wide array of readers indexed by RecordType. That array has no lock, so registrations
 * have to be finished before calls are taken.
 */
#include "app/command_args.h"

#include "util/json_text.h"

#include <array>
#include <limits>

#include <fmt/format.h>

namespace vesk_lib::lib {
namespace {

constexpr std::string_view k_no_reader_cause = "no reader for this record";

using json_text::describe;
using json_text::dump_compact;

// The outer text names key then command, while the missing-key cause names command then key. For
// "theme" of "set_theme" the result is: invalid args `theme` for command `set_theme`: command
// set_theme missing required key theme.
std::unexpected<std::string> arg_error(const ArgItem& item, std::string_view cause) {
    return fail(fmt::format(k_invalid_args_error, item.key, item.command, cause));
}
std::unexpected<std::string> missing(const ArgItem& item) {
    return arg_error(item, fmt::format(k_missing_key_cause, item.command, item.key));
}
std::unexpected<std::string> wrong_type(const ArgItem& item, const Json& found, std::string_view expected) {
    return arg_error(item, fmt::format(k_invalid_type_cause, describe(found), expected));
}
// For a value of the right JSON type that does not fit the target's range; wrong_type covers the
// values of another type.
std::unexpected<std::string> out_of_range(const ArgItem& item, const Json& found, std::string_view expected) {
    return arg_error(item, fmt::format(k_invalid_value_cause, describe(found), expected));
}

// The value under the key, or nullptr when there is none: a JSON payload
// that is not an object has no keys. A byte body cannot carry keys at all.
Result<const Json*> find_value(const ArgItem& item) {
    // A null pointer here means the payload is not JSON, which is an error even for optional
    // arguments.
    const Json* payload = item.payload.json();
    if (!payload) return arg_error(item, fmt::format(k_bytes_payload_cause, item.command, item.key));
    if (!payload->is_object()) return nullptr;
    auto it = payload->find(item.key);
    // The pointer leads into the payload's own JSON, so it must not outlive the payload. A key
    // that holds JSON null gives a valid pointer to that null, not nullptr.
    return it == payload->end() ? nullptr : &*it;
}

// The value under a required key; absent is an error.
Result<const Json*> require_value(const ArgItem& item) {
    auto value = find_value(item);
    if (!value) return fail(value.error());
    // The outer test above was for a failed lookup, this inner one is for an absent key. JSON null
    // passes as present, so a required text sent as null ends as a wrong type, not as missing.
    if (!*value) return missing(item);
    return *value;
}

Result<RecordValue> read_app_config(const Json& value) {
    auto config = config::deserialize_app_config(value);
    if (!config) return fail(config.error());
    return RecordValue::of(std::move(*config));
}

Result<RecordValue> read_json_list(const Json& value) {
    // Only the outer type is checked here; the elements are passed on as they came.
    if (!value.is_array()) return fail(fmt::format(k_invalid_type_cause, describe(value), k_expect_sequence));
    return RecordValue::of(Json(value));
}

// Must stay above the highest RecordType number, because the enumerators index the reader array.
constexpr std::size_t k_record_types = 3;

std::array<RecordReader, k_record_types> default_readers() {
    // A slot not assigned below stays an empty function, which take_record reports as having no
    // reader.
    std::array<RecordReader, k_record_types> readers;
    readers[static_cast<std::size_t>(RecordType::AppConfig)] = read_app_config;
    readers[static_cast<std::size_t>(RecordType::GlossaryTermList)] = read_json_list;
    return readers;
}

std::array<RecordReader, k_record_types>& record_readers() {
    static std::array<RecordReader, k_record_types> readers = default_readers();
    return readers;
}

}  // namespace

std::string missing_state_text(std::string_view key, std::string_view command) {
    // The advice begins with a full stop and a space, so it joins on as a second sentence.
    return fmt::format(k_missing_state_error, key, command) + std::string(k_missing_state_advice);
}

void register_record_reader(RecordType type, RecordReader reader) {
    // The type's number has to be below k_record_types, as it indexes the array directly.
    // Registering an empty function takes the reader away.
    record_readers()[static_cast<std::size_t>(type)] = std::move(reader);
}

void reset_record_readers_for_tests() { record_readers() = default_readers(); }

Result<std::string> take_text(const ArgItem& item) {
    auto value = require_value(item);
    if (!value) return fail(value.error());
    if (!(*value)->is_string()) return wrong_type(item, **value, k_expect_string);
    return (*value)->get<std::string>();
}

Result<std::optional<std::string>> take_optional_text(const ArgItem& item) {
    auto value = find_value(item);
    if (!value) return fail(value.error());
    if (!*value || (*value)->is_null()) return std::optional<std::string>{};
    if (!(*value)->is_string()) return wrong_type(item, **value, k_expect_string);
    return std::optional<std::string>{(*value)->get<std::string>()};
}

Result<bool> take_boolean(const ArgItem& item) {
    auto value = require_value(item);
    if (!value) return fail(value.error());
    // No conversion takes place: 1, 0 and "true" are all reported as a wrong type.
    if (!(*value)->is_boolean()) return wrong_type(item, **value, k_expect_boolean);
    return (*value)->get<bool>();
}

Result<std::int64_t> take_integer(const ArgItem& item) {
    auto value = require_value(item);
    if (!value) return fail(value.error());
    const Json& v = **value;
    // is_number_integer is true for unsigned numbers as well, so the second test keeps those for
    // the range check below.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        // 9223372036854775807 still fits; one more is an invalid value, where the cast below would
        // have turned it negative.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return out_of_range(item, v, k_expect_i64);
        return static_cast<std::int64_t>(n);
    }
    // Fractions end here as well, and so does 5.0, since it is stored as a floating-point number.
    return wrong_type(item, v, k_expect_i64);
}

Result<std::optional<std::uint32_t>> take_optional_count(const ArgItem& item) {
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    auto value = find_value(item);
    if (!value) return fail(value.error());
    if (!*value || (*value)->is_null()) return std::optional<std::uint32_t>{};
    const Json& v = **value;
    // Unsigned numbers go first because they also pass the integer test below, where a huge one
    // read as a signed 64-bit value could come out wrong.
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n > max) return out_of_range(item, v, k_expect_u32);
        return std::optional<std::uint32_t>{static_cast<std::uint32_t>(n)};
    }
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        // -1 and 4294967296 are both refused as invalid values, while 4294967295 is the largest
        // count accepted.
        if (n < 0 || n > static_cast<std::int64_t>(max)) return out_of_range(item, v, k_expect_u32);
        return std::optional<std::uint32_t>{static_cast<std::uint32_t>(n)};
    }
    return wrong_type(item, v, k_expect_u32);
}

Result<std::optional<Json>> take_optional_json(const ArgItem& item) {
    auto value = find_value(item);
    if (!value) return fail(value.error());
    if (!*value || (*value)->is_null()) return std::optional<Json>{};
    return std::optional<Json>{**value};
}

Result<config::Combo> take_combo(const ArgItem& item) {
    auto value = require_value(item);
    if (!value) return fail(value.error());
    auto combo = config::deserialize_combo(**value);
    // The parser's own text becomes the cause, so the front end sees the key and command around
    // it.
    if (!combo) return arg_error(item, combo.error());
    return *combo;
}

Result<std::vector<std::string>> take_text_list(const ArgItem& item) {
    auto value = require_value(item);
    if (!value) return fail(value.error());
    const Json& v = **value;
    if (!v.is_array()) return wrong_type(item, v, k_expect_sequence);
    std::vector<std::string> texts;
    texts.reserve(v.size());
    for (const Json& element : v) {
        // The first element that is not a string fails the whole argument; the error describes
        // that element but gives the list's key, not a position. An empty array gives an empty
        // list.
        if (!element.is_string()) return wrong_type(item, element, k_expect_string);
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

Result<RecordValue> take_record(const ArgItem& item, RecordType type) {
    auto value = require_value(item);
    if (!value) return fail(value.error());
    const auto index = static_cast<std::size_t>(type);
    // The index is checked before the array is touched, and the empty-function test below must
    // precede the call, since calling an empty std::function throws.
    const RecordReader* reader = index < k_record_types ? &record_readers()[index] : nullptr;
    if (!reader || !*reader) return arg_error(item, k_no_reader_cause);
    auto record = (*reader)(**value);
    if (!record) return arg_error(item, record.error());
    return std::move(*record);
}

Result<ArgValue> take_argument(const ArgItem& item, const ArgSpec& row) {
    // Each branch names its alternative: bool and the integer types would
    // otherwise convert into one another.
    auto wrap = [](auto taken) -> Result<ArgValue> {
        using T = typename decltype(taken)::value_type;
        if (!taken) return fail(std::move(taken).error());
        // An optional argument that was left out still gets its own alternative, an empty
        // optional, and not monostate.
        return ArgValue(std::in_place_type<T>, std::move(*taken));
    };
    switch (row.kind) {
        case ArgKind::Text: return wrap(take_text(item));
        case ArgKind::OptionalText: return wrap(take_optional_text(item));
        case ArgKind::Boolean: return wrap(take_boolean(item));
        case ArgKind::Integer: return wrap(take_integer(item));
        case ArgKind::OptionalCount: return wrap(take_optional_count(item));
        case ArgKind::OptionalJson: return wrap(take_optional_json(item));
        case ArgKind::Combo: return wrap(take_combo(item));
        case ArgKind::TextList: return wrap(take_text_list(item));
        case ArgKind::Record: return wrap(take_record(item, row.record));
        case ArgKind::RawBody: return ArgValue{};
    }
    // Reached only when the kind matches none of the cases; the result is then the same monostate
    // as for RawBody.
    return ArgValue{};
}

}  // namespace vesk_lib::lib
