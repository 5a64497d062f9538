/*
 * Makes ULIDs from a time and random bytes, checks their text form and reads it back into two
 * 64-bit halves. Both directions go through one 128-bit integer: generation packs 16 bytes into it
 * and peels off five bits per character, decoding shifts five bits in per character. The alphabet
 * string serves both, a character's index in it being its value.
 */
#include "util/ulid.h"

#include <array>
#include <random>
#include <sys/random.h>

#include "util/clock.h"

namespace vesk_lib::ulid {
namespace {

constexpr char k_alphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

void random_bytes(std::uint8_t* out, std::size_t n) {
    std::size_t filled = 0;
    while (filled < n) {
        ssize_t got = getrandom(out + filled, n - filled, 0);
        if (got <= 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled < n) {
        // getrandom is available on every supported kernel; this only guards
        // against an interrupted call so an id is never left half random.
        thread_local std::mt19937_64 fallback{std::random_device{}()};
        for (; filled < n; ++filled) out[filled] = static_cast<std::uint8_t>(fallback());
    }
}

}  // namespace

std::string generate_at(std::int64_t unix_ms) {
    std::uint64_t time = unix_ms < 0 ? 0 : static_cast<std::uint64_t>(unix_ms);
    time &= (std::uint64_t{1} << 48) - 1;

    std::array<std::uint8_t, 16> bytes{};
    // The highest byte goes first, and the alphabet ascends in ASCII, so ids with a later time
    // sort later as plain text.
    for (int i = 0; i < 6; ++i) bytes[i] = static_cast<std::uint8_t>(time >> (8 * (5 - i)));
    random_bytes(bytes.data() + 6, 10);

    // 128 bits as 26 base-32 digits: the first digit carries only 3 bits.
    std::string out(26, '0');
    unsigned __int128 value = 0;
    for (auto b : bytes) value = (value << 8) | b;
    // Filled from the right, because the lowest five bits belong to the last character.
    for (int i = 25; i >= 0; --i) {
        out[i] = k_alphabet[static_cast<unsigned>(value & 31)];
        value >>= 5;
    }
    return out;
}

std::string generate() { return generate_at(clock::now_ms()); }

bool is_valid(const std::string& text) {
    // 26 digits could hold 130 bits; a first digit of at most 7 keeps the value within 128. Lower
    // case fails here, though decode accepts it.
    if (text.size() != 26 || text[0] > '7') return false;
    for (char c : text) {
        bool found = false;
        for (const char* p = k_alphabet; *p; ++p) found = found || *p == c;
        if (!found) return false;
    }
    return true;
}

std::optional<Value> decode(std::string_view text) {
    if (text.size() != 26 || text[0] > '7') return std::nullopt;
    unsigned __int128 value = 0;
    for (char c : text) {
        const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        const char* digit = nullptr;
        for (const char* p = k_alphabet; *p && !digit; ++p)
            if (*p == upper) digit = p;
        if (!digit) return std::nullopt;
        // The offset into the alphabet is the digit's value: 'A' or 'a' adds 10.
        value = (value << 5) | static_cast<unsigned>(digit - k_alphabet);
    }
    return Value{static_cast<std::uint64_t>(value >> 64), static_cast<std::uint64_t>(value)};
}

}  // namespace vesk_lib::ulid
