#pragma once
// The walk that the lower- and upper-case mappings share over their
// generated tables (unicode_lower_table.h, unicode_class_tables.h).
//
// Threading: pure functions, safe from any thread.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "util/unicode_class.h"

namespace vesk_lib::text::detail {

// Appends the mapping of cp by one table: its expansion when it has one,
// else cp plus the delta of the run that maps it, else cp itself.
template <class Expansion, std::size_t E, class Run, std::size_t R>
void push_case_mapped(std::string& out, char32_t cp, const Expansion (&expansions)[E],
                      const char32_t (Expansion::*parts)[3], const Run (&runs)[R]) {
    for (const auto& e : expansions) {
        if (e.cp != cp) continue;
        for (char32_t part : e.*parts)
            if (part != 0) push_utf8(out, part);
        return;
    }
    // The last run that starts at or before cp.
    auto it = std::upper_bound(std::begin(runs), std::end(runs), cp,
                               [](char32_t c, const Run& run) { return c < run.first; });
    if (it != std::begin(runs)) {
        const auto& run = *std::prev(it);
        if (cp <= run.last && (cp - run.first) % run.stride == 0) {
            push_utf8(out, static_cast<char32_t>(static_cast<std::int32_t>(cp) + run.delta));
            return;
        }
    }
    push_utf8(out, cp);
}

// The text mapped character by character: an ASCII byte by ascii(byte),
// every other well-formed character by push(out, cp); malformed bytes are
// kept as they are.
template <class Ascii, class Push>
std::string map_case(std::string_view text, Ascii ascii, Push push) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            out.push_back(ascii(text[pos]));
            ++pos;
            continue;
        }
        const Utf8Char c = utf8_char_at(text, pos);
        // The walker marks a malformed byte as U+FFFD of one byte; a real
        // U+FFFD takes three.
        if (c.cp == k_replacement_char && c.length == 1) out.push_back(text[pos]);
        else push(out, c.cp);
        pos += c.length;
    }
    return out;
}

}  // namespace vesk_lib::text::detail
