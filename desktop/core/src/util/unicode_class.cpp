/*
 * Classifies code points by searching range tables, and reads and writes UTF-8 strictly.
 * utf8_char_at does the decoding, reporting malformed input as a replacement character of length
 * one, and is_valid_utf8 relies on that pairing to find errors. Upper-casing goes through map_case
 * with the tables for that direction.
 */
#include "util/unicode_class.h"

#include <algorithm>
#include <iterator>
#include <span>

#include "util/case_mapping.h"
#include "util/text.h"
#include "util/unicode_class_tables.h"

namespace vesk_lib::text {
namespace {

bool in_ranges(std::span<const detail::ClassRange> ranges, char32_t cp) {
    // Finds the first range that starts after cp, so the one before it is the only candidate. This
    // needs ranges sorted by first and not overlapping. With ranges 10-20 and 30-40, 25 lands on
    // the second, and the check against 20 refuses it.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                               [](char32_t c, const detail::ClassRange& r) { return c < r.first; });
    return it != ranges.begin() && cp <= std::prev(it)->last;
}

}  // namespace

Utf8Char utf8_char_at(std::string_view text, std::size_t pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) return {b0, 1};
    const std::size_t len = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    // Tested before the loop below, which reads the continuation bytes without a bounds check of
    // its own.
    if (len == 0 || pos + len > text.size()) return {k_replacement_char, 1};
    char32_t cp = b0 & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) return {k_replacement_char, 1};
        cp = (cp << 6) | (byte(pos + i) & 0x3F);
    }
    // Indexed by sequence length: the smallest value that needs that many bytes. C0 80 decodes to
    // 0, below 0x80, and is refused as overlong.
    static constexpr char32_t k_min_for_length[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < k_min_for_length[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {k_replacement_char, 1};
    return {cp, len};
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Char ch = utf8_char_at(text, pos);
        // A malformed byte reads as a one-byte U+FFFD; a real one takes three.
        if (ch.cp == k_replacement_char && ch.length == 1) return false;
        pos += ch.length;
    }
    return true;
}

// The length follows from the value alone, with no check for surrogates or values above U+10FFFF,
// so callers must pass a real code point. U+00E9 becomes C3 A9.
void push_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_alphabetic(char32_t cp) {
    // ASCII is answered without a table search.
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    return in_ranges(detail::k_alphabetic_ranges, cp);
}

bool is_numeric(char32_t cp) {
    if (cp < 0x80) return cp >= '0' && cp <= '9';
    return in_ranges(detail::k_numeric_ranges, cp);
}

std::string to_upper_unicode(std::string_view text) {
    return detail::map_case(text, ascii_upper, [](std::string& out, char32_t cp) {
        detail::push_case_mapped(out, cp, detail::k_upper_expansions, &detail::UpperExpansion::upper,
                                 detail::k_upper_runs);
    });
}

}  // namespace vesk_lib::text
