#include "dictation/cleanup.h"

#include <array>
#include <cmath>
#include <optional>

#include "util/text.h"
#include "util/unicode_class.h"

namespace vesk_lib::hotkey {
namespace {

constexpr std::string_view k_context_open = "<context>";
constexpr std::string_view k_context_close = "</context>";
constexpr std::string_view k_transcript_open = "<transcript>";
constexpr std::string_view k_transcript_close = "</transcript>";

// Longer runs of line feeds are blank space the model added, not dictation.
constexpr std::size_t k_max_line_feeds = 2;
// An answer whose transcript tags were empty and that says little else
// outside them ("ok", "Sure.") is the model talking, not a transcript.
constexpr std::size_t k_empty_tags_reply_max_bytes = 7;

// Marks that some answers start with: U+FE0F and the byte-order mark each
// once mis-decoded as Latin-1 and encoded again, then the byte-order mark,
// U+FE0F and U+FE0E themselves. Tested in this order.
constexpr std::array<std::string_view, 5> k_leading_marks = {
    "\xC3\xAF\xC2\xB8\xC2\x8F", "\xC3\xAF\xC2\xBB\xC2\xBF", "\xEF\xBB\xBF", "\xEF\xB8\x8F", "\xEF\xB8\x8E",
};

constexpr char32_t k_zwnj = 0x200C;
constexpr char32_t k_zwj = 0x200D;
constexpr char32_t k_emoji_selector = 0xFE0F;
constexpr char32_t k_enclosing_keycap = 0x20E3;

// Phrases recognisers produce for silence, compared after trimming and
// lower-casing, with their punctuation.
constexpr std::string_view k_silence_phrases[] = {
    "you", "you.", "bye.", "thank you.", "please subscribe.", "thanks for watching!", "thanks for watching.",
    "thank you for watching.",
};
// The same for German, compared after dropping trailing "." and "!".
constexpr std::string_view k_silence_phrases_de[] = {
    "tschüss", "vielen dank", "bis zum nächsten mal", "vielen dank fürs zuschauen",
};
// Subtitle credits that recognisers learnt from broadcast subtitles.
constexpr std::string_view k_subtitle_credit_prefixes[] = {
    "untertitel im auftrag des zdf",
    "untertitel der amara.org-community",
};

// The repetition test: units of 1 to 3 characters repeated at least five
// times, possibly after up to two other characters at the start.
constexpr std::size_t k_max_repeat_period = 3;
constexpr std::size_t k_min_repeats = 5;
constexpr std::size_t k_max_repeat_offset = 2;

bool is_ascii(char32_t cp) { return cp < 0x80; }

bool is_invisible_format_char(char32_t cp) {
    return cp == 0x200B || (cp >= 0x202A && cp <= 0x202E) || cp == 0x2060 || (cp >= 0x2066 && cp <= 0x2069) ||
           cp == 0xFE0E || cp == 0xFEFF;
}

bool is_keycap_base(char32_t cp) { return (cp >= '0' && cp <= '9') || cp == '#' || cp == '*'; }

bool is_sentence_boundary(std::optional<char32_t> before) {
    if (!before) return true;
    switch (*before) {
        case '\n': case '!': case '.': case ':': case '?': case 0x0964: case 0x3002: case 0xFF1A:
            return true;
        default:
            return false;
    }
}

// The last character of the piece other than space and tab, if any.
std::optional<char32_t> last_visible_char(std::string_view piece) {
    std::size_t end = piece.size();
    while (end > 0 && (piece[end - 1] == ' ' || piece[end - 1] == '\t')) --end;
    if (end == 0) return std::nullopt;
    // Back up to the lead byte of the character that ends there.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(piece[start]) & 0xC0) == 0x80) --start;
    const auto c = text::utf8_char_at(piece, start);
    if (start + c.length == end) return c.cp;
    // A stray continuation byte: it stands for itself.
    return text::k_replacement_char;
}

std::string_view trim_start_unicode(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        const auto c = text::utf8_char_at(s, pos);
        if (!text::is_unicode_space(c.cp)) break;
        pos += c.length;
    }
    return s.substr(pos);
}

struct TagPass {
    std::string all;
    std::string inner;
    bool mid = false;     // a transcript tag opened in the middle of a sentence
    bool opened = false;  // any transcript tag opened
};

TagPass run_tag_pass(std::string_view text) {
    TagPass r;
    r.all.reserve(text.size());
    const std::size_t last_close = text.rfind(k_context_close);
    std::size_t depth = 0;
    std::optional<char32_t> before;
    std::size_t cursor = 0;
    auto copy = [&](std::string_view piece) {
        r.all += piece;
        if (depth > 0) r.inner += piece;
        if (auto c = last_visible_char(piece)) before = c;
    };
    while (cursor <= text.size()) {
        const std::size_t lt = text.find('<', cursor);
        if (lt == std::string_view::npos) {
            copy(text.substr(cursor));
            break;
        }
        copy(text.substr(cursor, lt - cursor));
        const std::string_view at = text.substr(lt);
        if (at.starts_with(k_context_open)) {
            std::size_t close = std::string_view::npos;
            if (last_close != std::string_view::npos && last_close > lt)
                close = text.find(k_context_close, lt + k_context_open.size());
            // A block that is closed later is prompt context: drop it whole.
            // An unclosed one loses only its tag.
            cursor = close != std::string_view::npos ? close + k_context_close.size() : lt + k_context_open.size();
        } else if (at.starts_with(k_context_close)) {
            cursor = lt + k_context_close.size();
        } else if (at.starts_with(k_transcript_open)) {
            if (depth == 0) {
                if (!is_sentence_boundary(before)) r.mid = true;
                r.opened = true;
                if (!r.inner.empty()) r.inner.push_back('\n');
            }
            ++depth;
            cursor = lt + k_transcript_open.size();
        } else if (at.starts_with(k_transcript_close)) {
            if (depth > 0) --depth;
            cursor = lt + k_transcript_close.size();
        } else {
            r.all.push_back('<');
            if (depth > 0) r.inner.push_back('<');
            before = U'<';
            cursor = lt + 1;
        }
    }
    return r;
}

std::string limit_line_feeds(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t run = 0;
    for (char ch : s) {
        if (ch == '\n') {
            if (++run > k_max_line_feeds) continue;
        } else {
            run = 0;
        }
        out.push_back(ch);
    }
    return out;
}

std::string_view strip_leading_marks(std::string_view s) {
    s = trim_start_unicode(s);
    for (bool removed = true; removed;) {
        removed = false;
        for (auto mark : k_leading_marks) {
            if (!s.starts_with(mark)) continue;
            s = trim_start_unicode(s.substr(mark.size()));
            removed = true;
        }
    }
    return s;
}

// A neighbour that lets a joiner stand: a character outside ASCII that is
// neither white space nor a joiner itself.
bool joins(std::optional<char32_t> cp) {
    return cp && !is_ascii(*cp) && !text::is_unicode_space(*cp) && *cp != k_zwnj && *cp != k_zwj;
}

bool keep_emoji_selector(std::optional<char32_t> prev, std::optional<char32_t> next) {
    if (!prev) return false;
    if (is_keycap_base(*prev)) return next == k_enclosing_keycap;
    if (is_ascii(*prev)) return false;
    return !text::is_unicode_space(*prev) && *prev != k_zwnj && *prev != k_zwj && *prev != k_emoji_selector;
}

// Joiners and emoji selectors survive only inside emoji sequences and words
// of joining scripts; anywhere else they are invisible noise.
std::string filter_joiners(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::optional<char32_t> prev;
    std::size_t pos = 0;
    while (pos < s.size()) {
        const auto c = text::utf8_char_at(s, pos);
        const std::size_t next_pos = pos + c.length;
        std::optional<char32_t> next;
        if (next_pos < s.size()) next = text::utf8_char_at(s, next_pos).cp;
        bool keep = true;
        if (c.cp == k_zwnj || c.cp == k_zwj)
            keep = joins(prev) && joins(next);
        else if (c.cp == k_emoji_selector)
            keep = keep_emoji_selector(prev, next);
        if (keep) {
            out.append(s.substr(pos, c.length));
            prev = c.cp;
        }
        pos = next_pos;
    }
    return out;
}

bool is_alphanumeric(char32_t cp) { return text::is_alphabetic(cp) || text::is_numeric(cp); }

// Every character from `period` on equals the one `period` places before it,
// over at least k_min_repeats units.
bool is_periodic(std::u32string_view t, std::size_t period) {
    if (t.size() < k_min_repeats * period) return false;
    for (std::size_t i = period; i < t.size(); ++i)
        if (t[i] != t[i - period]) return false;
    return true;
}

bool is_repetition(const std::u32string& s) {
    if (s.empty()) return false;
    for (char32_t cp : s)
        if (text::is_numeric(cp)) return false;  // counting ("5 5 5 5 5") is real dictation
    for (std::size_t k = 0; k <= k_max_repeat_offset; ++k) {
        const std::u32string_view t = k < s.size() ? std::u32string_view(s).substr(k) : std::u32string_view();
        for (std::size_t p = 1; p <= k_max_repeat_period; ++p)
            if (is_periodic(t, p)) return true;
    }
    return false;
}

}  // namespace

bool is_word_separator(char32_t cp) {
    if (text::is_unicode_space(cp)) return true;
    if ((cp >= 0x21 && cp <= 0x2F) || (cp >= 0x3A && cp <= 0x40) || (cp >= 0x5B && cp <= 0x60) ||
        (cp >= 0x7B && cp <= 0x7E))
        return true;
    switch (cp) {
        case 0x2026: case 0x0964: case 0x0965: case 0x060C: case 0x06D4: case 0x061F: case 0x00BF: case 0x00A1:
        case 0x201C: case 0x201D: case 0x2018: case 0x2019: case 0x2014: case 0x2013: case 0x00B7:
            return true;
        default:
            return false;
    }
}

std::u32string collect_normalised_chars(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    std::string one;
    std::size_t pos = 0;
    while (pos < s.size()) {
        const auto c = text::utf8_char_at(s, pos);
        if (!is_word_separator(c.cp)) {
            if (c.cp < 0x80) {
                out.push_back(c.cp >= 'A' && c.cp <= 'Z' ? c.cp + ('a' - 'A') : c.cp);
            } else {
                one.clear();
                text::push_utf8(one, c.cp);
                const std::string lower = text::to_lower_unicode(one);
                for (std::size_t i = 0; i < lower.size();) {
                    const auto part = text::utf8_char_at(lower, i);
                    out.push_back(part.cp);
                    i += part.length;
                }
            }
        }
        pos += c.length;
    }
    return out;
}

std::size_t count_non_space_chars(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        const auto c = text::utf8_char_at(s, pos);
        if (!text::is_unicode_space(c.cp)) ++n;
        pos += c.length;
    }
    return n;
}

std::string strip_invisible_chars(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        const auto c = text::utf8_char_at(s, pos);
        if (!is_invisible_format_char(c.cp)) out.append(s.substr(pos, c.length));
        pos += c.length;
    }
    return out;
}

std::string sanitize_transcript(std::string_view input) {
    TagPass pass = run_tag_pass(input);
    const std::size_t inner_chars = count_non_space_chars(pass.inner);
    const std::size_t all_chars = count_non_space_chars(pass.all);
    std::string_view chosen = pass.all;
    if (inner_chars > 0 && !pass.mid && 2 * inner_chars >= all_chars) {
        chosen = pass.inner;
    } else if (pass.opened && inner_chars == 0 && text::trim_unicode(pass.all).size() <= k_empty_tags_reply_max_bytes) {
        return {};
    }
    const std::string fed = limit_line_feeds(chosen);
    const std::string visible = strip_invisible_chars(strip_leading_marks(fed));
    return std::string(text::trim_unicode(filter_joiners(visible)));
}

bool is_hallucination(std::string_view raw, float peak_level, std::uint32_t speech_ms) {
    bool any_alphanumeric = false;
    for (std::size_t pos = 0; pos < raw.size() && !any_alphanumeric;) {
        const auto c = text::utf8_char_at(raw, pos);
        any_alphanumeric = is_alphanumeric(c.cp);
        pos += c.length;
    }
    if (!any_alphanumeric) return true;

    if (is_repetition(collect_normalised_chars(raw))) return true;

    // A level that is not a number cannot prove quiet, so it counts as loud.
    const bool loud = std::isnan(peak_level) || peak_level >= k_junk_peak_threshold;
    if (loud && speech_ms >= k_junk_speech_threshold_ms) return false;

    const std::string u = text::to_lower_unicode(text::trim_unicode(raw));
    for (auto phrase : k_silence_phrases)
        if (u == phrase) return true;

    std::string_view v = u;
    while (!v.empty() && (v.back() == '.' || v.back() == '!')) v.remove_suffix(1);
    for (auto phrase : k_silence_phrases_de)
        if (v == phrase) return true;
    for (auto prefix : k_subtitle_credit_prefixes)
        if (v.starts_with(prefix)) return true;
    return false;
}

}  // namespace vesk_lib::hotkey
