#pragma once
// ULIDs: 26 characters of Crockford base 32, 48 bits of Unix milliseconds
// followed by 80 random bits. History and meeting ids are made locally.
//
// Threading: safe from any thread.

#include <cstdint>
#include <string>

namespace vesk_lib::ulid {

// A new ULID stamped with the clock seam's current time.
std::string generate();
// A ULID for the given time (Unix ms, clamped to 48 bits) with fresh randomness.
std::string generate_at(std::int64_t unix_ms);
// True when the text has the form of a ULID (26 Crockford characters, first <= '7').
bool is_valid(const std::string& text);

}  // namespace vesk_lib::ulid
