#pragma once
// ULIDs: 26 characters of Crockford base 32, 48 bits of Unix milliseconds
// followed by 80 random bits. History and meeting ids are made locally.
//
// Threading: safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk_lib::ulid {

// A new ULID stamped with the clock seam's current time.
std::string generate();
// A ULID for the given time (Unix ms, clamped to 48 bits) with fresh randomness.
std::string generate_at(std::int64_t unix_ms);
// True when the text has the form of a ULID (26 Crockford characters, first <= '7').
bool is_valid(const std::string& text);

// The 128 bits of a ULID in text form, upper or lower case.
struct Value {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    // The 48 bits of Unix milliseconds it was made at.
    std::uint64_t timestamp_ms() const { return high >> 16; }
    auto operator<=>(const Value&) const = default;
};
// Absent for a text that is not 26 Crockford characters of either case or
// that overflows 128 bits (a first character above '7').
std::optional<Value> decode(std::string_view text);

}  // namespace vesk_lib::ulid
