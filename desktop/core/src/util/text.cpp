/*
 * Walks UTF-8 one code point at a time to trim a text, count its words and cut it to a number of
 * characters. Those functions share one loop shape: the byte position goes by reference into the
 * lenient decoder, which moves it on by at least one byte, so each loop ends at the end of the
 * text. Lower-casing instead hands map_case an ASCII routine and a callback for code points.
 */
#include "util/text.h"

#include "util/case_mapping.h"
#include "util/unicode_lower_table.h"

namespace vesk_lib::text {

char32_t decode_lenient(std::string_view s, std::size_t& pos) {
    auto b0 = static_cast<unsigned char>(s[pos]);
    // The bounds test comes first, so a sequence cut short by the end of the text fails here
    // instead of being read past it.
    auto cont = [&](std::size_t i) {
        return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
    };
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int len = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0) {
        ++pos;
        return 0xFFFD;
    }
    for (int i = 1; i < len; ++i) {
        if (!cont(pos + i)) {
            ++pos;
            return 0xFFFD;
        }
    }
    // The shift leaves the lead byte's payload bits. For the bytes C3 A9, len is 2, the mask 0x1F
    // gives 3, and (3 << 6) | 0x29 is U+00E9.
    char32_t cp = b0 & (0x7F >> len);
    for (int i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
    pos += len;
    return cp;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

std::string to_lower_unicode(std::string_view text) {
    return detail::map_case(text, ascii_lower, [](std::string& out, char32_t cp) {
        detail::push_case_mapped(out, cp, detail::k_lower_expansions, &detail::LowerExpansion::lower,
                                 detail::k_lower_runs);
    });
}

bool is_unicode_space(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view trim_unicode(std::string_view text) {
    std::size_t first = text.size();
    std::size_t last = 0;  // one past the last non-space character
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        char32_t cp = decode_lenient(text, pos);
        if (!is_unicode_space(cp)) {
            if (first == text.size()) first = start;
            last = pos;
        }
    }
    // An empty or all-space text leaves first at text.size(); returning here keeps last - first
    // from wrapping below zero.
    if (first == text.size()) return text.substr(0, 0);
    return text.substr(first, last - first);
}

std::size_t word_count(std::string_view text) {
    std::size_t words = 0;
    bool in_word = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        bool space = is_unicode_space(decode_lenient(text, pos));
        // Only the step from space to non-space counts, so " a  b " gives 2.
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t n = 0; n < count && end < text.size(); ++n) (void)decode_lenient(text, end);
    return std::string(text.substr(0, end));
}

}  // namespace vesk_lib::text
