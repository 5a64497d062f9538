#pragma once
// Taking one argument of a command from the call's payload, by the
// argument's kind, with the error texts the front end receives for a
// missing, mistyped or out-of-range value. The body never sees the payload
// of a keyed command; it gets the values these operations produce.
//
// Threading: the take operations are pure and safe from any thread. Record
// readers are registered while the application is set up, before any call
// arrives; afterwards they are only read.
//
//   ArgItem item{"set_theme", "theme", payload};
//   Result<std::string> theme = take_text(item);
//   if (!theme) resolver.reject(theme.error());

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include "config/app_config.h"
#include "app/command_table.h"
#include "shell/invoke.h"
#include "util/json.h"
#include "util/result.h"

namespace vesk_lib::lib {

// The outer text of every argument error: key, command, then the cause.
inline constexpr std::string_view k_invalid_args_error = "invalid args `{}` for command `{}`: {}";
// Causes: command and key; found value and expected phrase.
inline constexpr std::string_view k_missing_key_cause = "command {} missing required key {}";
inline constexpr std::string_view k_bytes_payload_cause =
    "command {} expected a value for key {} but the IPC call used a bytes payload";
inline constexpr std::string_view k_invalid_type_cause = "invalid type: {}, expected {}";
inline constexpr std::string_view k_invalid_value_cause = "invalid value: {}, expected {}";

// What each kind expects, as the causes name it.
inline constexpr std::string_view k_expect_string = "a string";
inline constexpr std::string_view k_expect_boolean = "a boolean";
inline constexpr std::string_view k_expect_i64 = "i64";
inline constexpr std::string_view k_expect_u32 = "u32";
inline constexpr std::string_view k_expect_sequence = "a sequence";

// A managed state the command needs is absent: key, then command. The
// sentence after it tells the developer what to do about it.
inline constexpr std::string_view k_missing_state_error = "state not managed for field `{}` on command `{}`";
inline constexpr std::string_view k_missing_state_advice =
    ". Register the state with AppHandle::manage while the application is set up, before the command is called.";

std::string missing_state_text(std::string_view key, std::string_view command);

// What one argument is taken from: the command's name, the key and the call's
// payload, which the item only points at.
struct ArgItem {
    std::string_view command;
    std::string_view key;
    const vesk::shell::Payload& payload;
};

// A record argument as its reader built it; the body asks for it by type.
struct RecordValue {
    std::type_index type = std::type_index(typeid(void));
    std::shared_ptr<const void> value;

    template <class T>
    static RecordValue of(T record) {
        return RecordValue{std::type_index(typeid(T)), std::make_shared<const T>(std::move(record))};
    }
};

// Turns the JSON value under the key into the record, or answers the
// reader's own error text (which becomes the cause of the argument error).
using RecordReader = std::function<Result<RecordValue>(const Json&)>;

// The settings record has its reader built in. A list of glossary terms,
// until its subsystem registers a reader, is any JSON array, kept as a Json.
// A later registration for the same type replaces the earlier one.
void register_record_reader(RecordType type, RecordReader reader);
void reset_record_readers_for_tests();

// One taken argument; the alternative follows the kind (monostate for RawBody).
using ArgValue = std::variant<std::monostate, std::string, std::optional<std::string>, bool, std::int64_t,
                              std::optional<std::uint32_t>, std::optional<Json>, config::Combo,
                              std::vector<std::string>, RecordValue>;

Result<std::string> take_text(const ArgItem& item);
// Absent and null both give none.
Result<std::optional<std::string>> take_optional_text(const ArgItem& item);
Result<bool> take_boolean(const ArgItem& item);
Result<std::int64_t> take_integer(const ArgItem& item);
// Absent and null both give none; a negative or too large number is an invalid value.
Result<std::optional<std::uint32_t>> take_optional_count(const ArgItem& item);
// Absent and null both give none; anything else is passed on unchanged.
Result<std::optional<Json>> take_optional_json(const ArgItem& item);
Result<config::Combo> take_combo(const ArgItem& item);
Result<std::vector<std::string>> take_text_list(const ArgItem& item);
Result<RecordValue> take_record(const ArgItem& item, RecordType type);

// Takes the argument by its kind; RawBody takes nothing.
Result<ArgValue> take_argument(const ArgItem& item, const ArgSpec& row);

}  // namespace vesk_lib::lib
