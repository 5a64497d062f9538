#include "util/text.h"

#include <algorithm>
#include <iterator>

#include "util/unicode_class.h"
#include "util/unicode_lower_table.h"

namespace vesk_lib::text {
namespace {

// Decodes one code point at pos; advances pos. A malformed sequence yields
// U+FFFD for its first byte only.
char32_t decode(std::string_view s, std::size_t& pos) {
    auto b0 = static_cast<unsigned char>(s[pos]);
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
    char32_t cp = b0 & (0x7F >> len);
    for (int i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
    pos += len;
    return cp;
}

// One well-formed UTF-8 sequence at pos (shortest form, no surrogates, at
// most U+10FFFF): its code point and length; length 0 when malformed.
struct Decoded {
    char32_t cp = 0;
    std::size_t length = 0;
};

Decoded decode_strict(std::string_view s, std::size_t pos) {
    const Utf8Char c = utf8_char_at(s, pos);
    // The walker marks a malformed byte as U+FFFD of one byte; a real
    // U+FFFD takes three.
    if (c.cp == k_replacement_char && c.length == 1) return {};
    return {c.cp, c.length};
}


void append_lower(std::string& out, char32_t cp) {
    using detail::k_lower_expansions;
    using detail::k_lower_runs;
    for (const auto& e : k_lower_expansions) {
        if (e.cp != cp) continue;
        for (char32_t part : e.lower)
            if (part != 0) push_utf8(out, part);
        return;
    }
    // The last run that starts at or before cp.
    auto it = std::upper_bound(std::begin(k_lower_runs), std::end(k_lower_runs), cp,
                               [](char32_t c, const detail::LowerRun& run) { return c < run.first; });
    if (it != std::begin(k_lower_runs)) {
        const auto& run = *std::prev(it);
        if (cp <= run.last && (cp - run.first) % run.stride == 0) {
            push_utf8(out, static_cast<char32_t>(static_cast<std::int32_t>(cp) + run.delta));
            return;
        }
    }
    push_utf8(out, cp);
}

}  // namespace

std::string to_lower_unicode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80) {
            out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A')) : static_cast<char>(b));
            ++pos;
            continue;
        }
        const auto d = decode_strict(text, pos);
        if (d.length == 0) {
            out.push_back(text[pos]);
            ++pos;
            continue;
        }
        append_lower(out, d.cp);
        pos += d.length;
    }
    return out;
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
        char32_t cp = decode(text, pos);
        if (!is_unicode_space(cp)) {
            if (first == text.size()) first = start;
            last = pos;
        }
    }
    if (first == text.size()) return text.substr(0, 0);
    return text.substr(first, last - first);
}

std::size_t word_count(std::string_view text) {
    std::size_t words = 0;
    bool in_word = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        bool space = is_unicode_space(decode(text, pos));
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

}  // namespace vesk_lib::text
