/*
 * Words JSON values for error texts: describe switches on the value's type, quotes scalars through
 * fmt or dump_compact, and gives containers a bare word.
 */
#include "util/json_text.h"

#include <cstdint>

#include <fmt/format.h>

namespace vesk_lib::json_text {
namespace {

std::string float_text(double value) {
    // fmt writes the shortest digits that read back as the same double, so 5.0 comes out as "5"
    // and leaves as "5.0", while 1e+30 holds an e and passes unchanged.
    std::string text = fmt::format("{}", value);
    // A whole number sent with a fraction must still read as a fraction.
    if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
        case Json::value_t::string: return "string " + dump_compact(value);
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "byte array";
        // A discarded value, the mark of a failed parse, is described as null.
        case Json::value_t::discarded: break;
    }
    return "null";
}

}  // namespace vesk_lib::json_text
