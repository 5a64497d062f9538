/*
 * Turns a response body of unknown encoding into UTF-8 text. decode_body_text looks for a
 * byte-order mark first; without one it takes the charset parameter out of the content type, looks
 * up the encoding that label stands for, and hands the bytes to one decoder. UTF-8, UTF-16 and
 * x-user-defined are decoded by hand, and the remaining encodings go through iconv under the names
 * in k_converter_names. Lower-case encoding names tie the label table, the converter table and the
 * final dispatch together, so a name has to be spelled the same in each. Nothing is kept between
 * calls.
 */
#include "api/body_text.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "util/unicode_class.h"

namespace vesk_lib::api {
namespace {

// Labels must be stored in lower case, because encoding_for_label lowers only its input before it
// compares. Both views point at string literals, so an encoding name taken from the table stays
// valid for the whole run.
struct Label {
    std::string_view label;
    std::string_view encoding;
};

// The label table of the Encoding Standard.
constexpr Label k_labels[] = {
    {"unicode-1-1-utf-8", "utf-8"}, {"unicode11utf8", "utf-8"}, {"unicode20utf8", "utf-8"}, {"utf-8", "utf-8"},
    {"utf8", "utf-8"}, {"x-unicode20utf8", "utf-8"},
    {"866", "ibm866"}, {"cp866", "ibm866"}, {"csibm866", "ibm866"}, {"ibm866", "ibm866"},
    {"csisolatin2", "iso-8859-2"}, {"iso-8859-2", "iso-8859-2"}, {"iso-ir-101", "iso-8859-2"},
    {"iso8859-2", "iso-8859-2"}, {"iso88592", "iso-8859-2"}, {"iso_8859-2", "iso-8859-2"},
    {"iso_8859-2:1987", "iso-8859-2"}, {"l2", "iso-8859-2"}, {"latin2", "iso-8859-2"},
    {"csisolatin3", "iso-8859-3"}, {"iso-8859-3", "iso-8859-3"}, {"iso-ir-109", "iso-8859-3"},
    {"iso8859-3", "iso-8859-3"}, {"iso88593", "iso-8859-3"}, {"iso_8859-3", "iso-8859-3"},
    {"iso_8859-3:1988", "iso-8859-3"}, {"l3", "iso-8859-3"}, {"latin3", "iso-8859-3"},
    {"csisolatin4", "iso-8859-4"}, {"iso-8859-4", "iso-8859-4"}, {"iso-ir-110", "iso-8859-4"},
    {"iso8859-4", "iso-8859-4"}, {"iso88594", "iso-8859-4"}, {"iso_8859-4", "iso-8859-4"},
    {"iso_8859-4:1988", "iso-8859-4"}, {"l4", "iso-8859-4"}, {"latin4", "iso-8859-4"},
    {"csisolatincyrillic", "iso-8859-5"}, {"cyrillic", "iso-8859-5"}, {"iso-8859-5", "iso-8859-5"},
    {"iso-ir-144", "iso-8859-5"}, {"iso8859-5", "iso-8859-5"}, {"iso88595", "iso-8859-5"},
    {"iso_8859-5", "iso-8859-5"}, {"iso_8859-5:1988", "iso-8859-5"},
    {"arabic", "iso-8859-6"}, {"asmo-708", "iso-8859-6"}, {"csiso88596e", "iso-8859-6"},
    {"csiso88596i", "iso-8859-6"}, {"csisolatinarabic", "iso-8859-6"}, {"ecma-114", "iso-8859-6"},
    {"iso-8859-6", "iso-8859-6"}, {"iso-8859-6-e", "iso-8859-6"}, {"iso-8859-6-i", "iso-8859-6"},
    {"iso-ir-127", "iso-8859-6"}, {"iso8859-6", "iso-8859-6"}, {"iso88596", "iso-8859-6"},
    {"iso_8859-6", "iso-8859-6"}, {"iso_8859-6:1987", "iso-8859-6"},
    {"csisolatingreek", "iso-8859-7"}, {"ecma-118", "iso-8859-7"}, {"elot_928", "iso-8859-7"},
    {"greek", "iso-8859-7"}, {"greek8", "iso-8859-7"}, {"iso-8859-7", "iso-8859-7"}, {"iso-ir-126", "iso-8859-7"},
    {"iso8859-7", "iso-8859-7"}, {"iso88597", "iso-8859-7"}, {"iso_8859-7", "iso-8859-7"},
    {"iso_8859-7:1987", "iso-8859-7"}, {"sun_eu_greek", "iso-8859-7"},
    {"csiso88598e", "iso-8859-8"}, {"csisolatinhebrew", "iso-8859-8"}, {"hebrew", "iso-8859-8"},
    {"iso-8859-8", "iso-8859-8"}, {"iso-8859-8-e", "iso-8859-8"}, {"iso-ir-138", "iso-8859-8"},
    {"iso8859-8", "iso-8859-8"}, {"iso88598", "iso-8859-8"}, {"iso_8859-8", "iso-8859-8"},
    {"iso_8859-8:1988", "iso-8859-8"}, {"visual", "iso-8859-8"},
    {"csiso88598i", "iso-8859-8-i"}, {"iso-8859-8-i", "iso-8859-8-i"}, {"logical", "iso-8859-8-i"},
    {"csisolatin6", "iso-8859-10"}, {"iso-8859-10", "iso-8859-10"}, {"iso-ir-157", "iso-8859-10"},
    {"iso8859-10", "iso-8859-10"}, {"iso885910", "iso-8859-10"}, {"l6", "iso-8859-10"}, {"latin6", "iso-8859-10"},
    {"iso-8859-13", "iso-8859-13"}, {"iso8859-13", "iso-8859-13"}, {"iso885913", "iso-8859-13"},
    {"iso-8859-14", "iso-8859-14"}, {"iso8859-14", "iso-8859-14"}, {"iso885914", "iso-8859-14"},
    {"csisolatin9", "iso-8859-15"}, {"iso-8859-15", "iso-8859-15"}, {"iso8859-15", "iso-8859-15"},
    {"iso885915", "iso-8859-15"}, {"iso_8859-15", "iso-8859-15"}, {"l9", "iso-8859-15"},
    {"iso-8859-16", "iso-8859-16"},
    {"cskoi8r", "koi8-r"}, {"koi", "koi8-r"}, {"koi8", "koi8-r"}, {"koi8-r", "koi8-r"}, {"koi8_r", "koi8-r"},
    {"koi8-ru", "koi8-u"}, {"koi8-u", "koi8-u"},
    {"csmacintosh", "macintosh"}, {"mac", "macintosh"}, {"macintosh", "macintosh"}, {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"}, {"iso-8859-11", "windows-874"}, {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"}, {"tis-620", "windows-874"}, {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"}, {"windows-1250", "windows-1250"}, {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"}, {"windows-1251", "windows-1251"}, {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"}, {"ascii", "windows-1252"}, {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"}, {"csisolatin1", "windows-1252"}, {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"}, {"iso-ir-100", "windows-1252"}, {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"}, {"iso_8859-1", "windows-1252"}, {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"}, {"latin1", "windows-1252"}, {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"}, {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"}, {"windows-1253", "windows-1253"}, {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"}, {"csisolatin5", "windows-1254"}, {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"}, {"iso8859-9", "windows-1254"}, {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"}, {"iso_8859-9:1989", "windows-1254"}, {"l5", "windows-1254"},
    {"latin5", "windows-1254"}, {"windows-1254", "windows-1254"}, {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"}, {"windows-1255", "windows-1255"}, {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"}, {"windows-1256", "windows-1256"}, {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"}, {"windows-1257", "windows-1257"}, {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"}, {"windows-1258", "windows-1258"}, {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"}, {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "gbk"}, {"csgb2312", "gbk"}, {"csiso58gb231280", "gbk"}, {"gb2312", "gbk"}, {"gb_2312", "gbk"},
    {"gb_2312-80", "gbk"}, {"gbk", "gbk"}, {"iso-ir-58", "gbk"}, {"x-gbk", "gbk"},
    {"gb18030", "gb18030"},
    {"big5", "big5"}, {"big5-hkscs", "big5"}, {"cn-big5", "big5"}, {"csbig5", "big5"}, {"x-x-big5", "big5"},
    {"cseucpkdfmtjapanese", "euc-jp"}, {"euc-jp", "euc-jp"}, {"x-euc-jp", "euc-jp"},
    {"csiso2022jp", "iso-2022-jp"}, {"iso-2022-jp", "iso-2022-jp"},
    {"csshiftjis", "shift_jis"}, {"ms932", "shift_jis"}, {"ms_kanji", "shift_jis"}, {"shift-jis", "shift_jis"},
    {"shift_jis", "shift_jis"}, {"sjis", "shift_jis"}, {"windows-31j", "shift_jis"}, {"x-sjis", "shift_jis"},
    {"cseuckr", "euc-kr"}, {"csksc56011987", "euc-kr"}, {"euc-kr", "euc-kr"}, {"iso-ir-149", "euc-kr"},
    {"korean", "euc-kr"}, {"ks_c_5601-1987", "euc-kr"}, {"ks_c_5601-1989", "euc-kr"}, {"ksc5601", "euc-kr"},
    {"ksc_5601", "euc-kr"}, {"windows-949", "euc-kr"},
    {"csiso2022kr", "replacement"}, {"hz-gb-2312", "replacement"}, {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"}, {"iso-2022-kr", "replacement"}, {"replacement", "replacement"},
    {"unicodefffe", "utf-16be"}, {"utf-16be", "utf-16be"},
    {"csunicode", "utf-16le"}, {"iso-10646-ucs-2", "utf-16le"}, {"ucs-2", "utf-16le"}, {"unicode", "utf-16le"},
    {"unicodefeff", "utf-16le"}, {"utf-16", "utf-16le"}, {"utf-16le", "utf-16le"},
    {"x-user-defined", "x-user-defined"},
};

// The system converter's name for each single- and multi-byte encoding
// that is not decoded here by hand. Where the standard's decoder is a
// superset of the one its name suggests, the superset is named.
constexpr std::pair<std::string_view, const char*> k_converter_names[] = {
    {"ibm866", "IBM866"},         {"iso-8859-2", "ISO-8859-2"},   {"iso-8859-3", "ISO-8859-3"},
    {"iso-8859-4", "ISO-8859-4"}, {"iso-8859-5", "ISO-8859-5"},   {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-7", "ISO-8859-7"}, {"iso-8859-8", "ISO-8859-8"},   {"iso-8859-8-i", "ISO-8859-8"},
    {"iso-8859-10", "ISO-8859-10"}, {"iso-8859-13", "ISO-8859-13"}, {"iso-8859-14", "ISO-8859-14"},
    {"iso-8859-15", "ISO-8859-15"}, {"iso-8859-16", "ISO-8859-16"}, {"koi8-r", "KOI8-R"},
    {"koi8-u", "KOI8-U"},         {"macintosh", "MACINTOSH"},     {"windows-874", "CP874"},
    {"windows-1250", "CP1250"},   {"windows-1251", "CP1251"},     {"windows-1252", "CP1252"},
    {"windows-1253", "CP1253"},   {"windows-1254", "CP1254"},     {"windows-1255", "CP1255"},
    {"windows-1256", "CP1256"},   {"windows-1257", "CP1257"},     {"windows-1258", "CP1258"},
    {"x-mac-cyrillic", "MAC-CYRILLIC"}, {"gbk", "GB18030"},        {"gb18030", "GB18030"},
    {"big5", "BIG5-HKSCS"},       {"euc-jp", "EUC-JP"},           {"iso-2022-jp", "ISO-2022-JP"},
    {"shift_jis", "CP932"},       {"euc-kr", "CP949"},
};

// U+FFFD already encoded as UTF-8, so the decoders can append it without going through
// append_code_point.
constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

// Unlike std::isspace this ignores the locale and leaves out the vertical tab.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
// Only A to Z change; bytes of 0x80 and above pass through untouched, whatever the locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Narrows the view without copying, so the result points into the caller's bytes. Input made only
// of white space comes back empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// Callers pass only values that UTF-8 can carry: the UTF-8 and UTF-16 decoders sort out surrogates
// and values above U+10FFFF before they get here.
void append_code_point(std::string& out, std::uint32_t cp) { text::push_utf8(out, static_cast<char32_t>(cp)); }

// The standard's UTF-8 decoder: each maximal invalid subpart becomes one U+FFFD.
std::string decode_utf8(std::string_view in) {
    std::string out;
    // A first guess, not a limit: an invalid byte grows from one byte to the three of U+FFFD.
    out.reserve(in.size());
    std::size_t i = 0;
    // Each pass starts at the first byte of a sequence and moves i on by at least one, so the loop
    // ends on any input.
    while (i < in.size()) {
        const auto b = static_cast<unsigned char>(in[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        int needed = 0;
        // The range allowed for the next continuation byte. Some lead bytes narrow it for the byte
        // right after them, which is enough to keep out overlong forms, surrogates and values past
        // U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        std::uint32_t cp = 0;
        // C0 and C1 are left out because they could only begin overlong forms of ASCII.
        if (b >= 0xC2 && b <= 0xDF) {
            needed = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            needed = 2;
            cp = b & 0x0F;
            // E0 9F BF would give 0x7FF, which fits in two bytes, so the second byte starts at A0.
            if (b == 0xE0) lo = 0xA0;
            // ED A0 80 would give 0xD800, the first surrogate, so the second byte ends at 9F.
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            needed = 3;
            cp = b & 0x07;
            // F0 8F BF BF would give 0xFFFF, which fits in three bytes.
            if (b == 0xF0) lo = 0x90;
            // F4 90 80 80 would give 0x110000, one past the last code point.
            if (b == 0xF4) hi = 0x8F;
        } else {
            // A continuation byte with no lead, or a byte that can begin no sequence, costs one
            // U+FFFD and is skipped alone.
            out += k_replacement;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (int n = 0; n < needed; ++n, ++j) {
            // Input that ends inside a sequence gives one U+FFFD for the whole remainder, not one
            // for each byte.
            if (j >= in.size()) {
                ok = false;
                break;
            }
            const auto c = static_cast<unsigned char>(in[j]);
            // The loop stops with j still on the offending byte, so that byte is read again as a
            // possible start. E2 82 41 gives one U+FFFD for the first two bytes and then the
            // letter A.
            if (c < lo || c > hi) {
                ok = false;
                break;
            }
            // Only the first continuation byte has a narrowed range; the later ones may be
            // anything from 80 to BF.
            lo = 0x80;
            hi = 0xBF;
            // Each continuation byte adds six bits: for E2 82 AC, cp goes from 0x2 to 0x82 to
            // 0x20AC.
            cp = (cp << 6) | (c & 0x3F);
        }
        if (ok) append_code_point(out, cp);
        else out += k_replacement;
        // On success j is just past the sequence, on failure just past its valid part.
        i = j;
    }
    return out;
}

// Reads the input two bytes at a time as code units. A high surrogate waits in lead until the next
// unit shows whether it completes a pair. Any byte-order mark has to be cut off by the caller,
// since here it would be decoded as a character.
std::string decode_utf16(std::string_view in, bool big_endian) {
    std::string out;
    std::optional<std::uint32_t> lead;
    std::size_t i = 0;
    // Written as i + 1 < size rather than i < size - 1, which would wrap around on empty input.
    // With an odd length, i is left on the last byte for the check after the loop.
    for (; i + 1 < in.size(); i += 2) {
        const auto a = static_cast<unsigned char>(in[i]);
        const auto b = static_cast<unsigned char>(in[i + 1]);
        // The bytes 41 00 give 0x0041 in little-endian order and 0x4100 in big-endian order.
        const std::uint32_t unit = big_endian ? (a << 8 | b) : (b << 8 | a);
        if (lead) {
            const std::uint32_t first = *lead;
            lead.reset();
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                append_code_point(out, 0x10000 + ((first - 0xD800) << 10) + (unit - 0xDC00));
                continue;
            }
            // The waiting surrogate had no partner. The current unit is not used up by that: it is
            // judged below on its own and may itself become the new lead, so D800 0041 gives
            // U+FFFD and then A.
            out += k_replacement;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) lead = unit;
        else if (unit >= 0xDC00 && unit <= 0xDFFF) out += k_replacement;
        else append_code_point(out, unit);
    }
    // A lone lead surrogate or an odd byte at the end.
    if (lead || i < in.size()) out += k_replacement;
    return out;
}

// ASCII stays as it is, and bytes 80 to FF move to the private-use code points F780 to F7FF, so
// 0xFF becomes 0xF780 + 0xFF - 0x80 = 0xF7FF. Every byte has a mapping, so no U+FFFD arises here.
std::string decode_user_defined(std::string_view in) {
    std::string out;
    for (char c : in) {
        const auto b = static_cast<unsigned char>(c);
        append_code_point(out, b < 0x80 ? b : 0xF780 + b - 0x80);
    }
    return out;
}

// Through the system converter; a byte it refuses becomes U+FFFD and the
// conversion goes on after it.
std::string decode_with_converter(std::string_view in, const char* name) {
    iconv_t cd = iconv_open("UTF-8", name);
    // The set of converters depends on the system. Where this one is not installed, the body is
    // read as UTF-8 and bytes that do not fit become U+FFFD.
    if (cd == reinterpret_cast<iconv_t>(-1)) return decode_utf8(in);
    std::string out;
    std::array<char, 4096> buffer{};
    // iconv's signature asks for a non-const pointer, but it only reads the input.
    char* src = const_cast<char*>(in.data());
    std::size_t left = in.size();
    // iconv moves src and left itself, so each pass goes on where the last one stopped.
    while (left > 0) {
        char* dst = buffer.data();
        std::size_t room = buffer.size();
        const std::size_t r = iconv(cd, &src, &left, &dst, &room);
        // Appended before the result is checked, because a call that ends in an error may already
        // have converted the text in front of the bad byte.
        out.append(buffer.data(), dst);
        if (r != static_cast<std::size_t>(-1)) break;
        // Only the output buffer was full; the next pass starts with an empty one and no input is
        // lost.
        if (errno == E2BIG) continue;
        // EILSEQ, or EINVAL for a sequence cut off at the end.
        out += k_replacement;
        // Skips a single byte, so the bytes behind it are tried again as the start of a character
        // and may produce further U+FFFD.
        ++src;
        --left;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    // A converter may hold back a character, such as a base letter that could still be joined by a
    // combining mark. A call without input but with an output buffer writes it out; otherwise the
    // end of the text could be missing.
    char* dst = buffer.data();
    std::size_t room = buffer.size();
    iconv(cd, nullptr, nullptr, &dst, &room);
    out.append(buffer.data(), dst);
    iconv_close(cd);
    return out;
}

// The characters HTTP allows in a token. The slash is not one of them, so charset_of refuses a
// type with a second slash, such as text/html/x.
bool is_token_char(char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty string is no token, which rules out types such as "/html" and "text/".
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_token_char(c)) return false;
    return true;
}

}  // namespace

// The returned view points into k_labels and not into the argument, so it may outlive the label. "
// CP866 " is trimmed and lowered to "cp866" and gives "ibm866".
std::optional<std::string_view> encoding_for_label(std::string_view label) {
    const std::string key = lower(trim(label));
    for (const Label& l : k_labels)
        if (l.label == key) return l.encoding;
    return std::nullopt;
}

// Checks the bytes, then the media type, then walks the parameters. Nothing is returned both for a
// malformed value and for one without a charset, and the charset keeps the letter case it was
// written in.
std::optional<std::string> charset_of(std::string_view value) {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
    }
    std::string_view rest = value;
    const auto semi = rest.find(';');
    // Without a semicolon semi is npos, and substr then takes the whole value.
    const std::string_view essence = trim(rest.substr(0, semi));
    const auto slash = essence.find('/');
    if (slash == std::string_view::npos || !is_token(essence.substr(0, slash)) ||
        !is_token(essence.substr(slash + 1)))
        return std::nullopt;
    std::optional<std::string> charset;
    // At the start rest still holds the media type. Each pass first drops everything up to the
    // next semicolon, which removes the type on the first pass and any stray text behind a quoted
    // value on later ones.
    while (semi != std::string_view::npos && !rest.empty()) {
        const auto at = rest.find(';');
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + 1);
        while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
        const auto eq = rest.find_first_of("=;");
        // A parameter without "=" is skipped. With a semicolon ahead, the next pass finds it; with
        // neither sign left, the next pass ends the loop.
        if (eq == std::string_view::npos || rest[eq] == ';') continue;
        // The name is not trimmed at its end, so "charset =utf-8" yields "charset " and does not
        // match.
        const std::string name = lower(rest.substr(0, eq));
        rest.remove_prefix(eq + 1);
        std::string parameter;
        if (!rest.empty() && rest.front() == '"') {
            // A quoted value: backslash escapes the next character.
            std::size_t i = 1;
            // A semicolon within the quotes belongs to the value, and a missing closing quote
            // makes the value run to the end of the text.
            for (; i < rest.size() && rest[i] != '"'; ++i) {
                // A backslash that is the very last character has nothing to escape and is kept as
                // itself.
                if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
                parameter.push_back(rest[i]);
            }
            // i is on the closing quote, or at the end when there is none; the minimum keeps
            // remove_prefix within the view in the second case.
            rest.remove_prefix(std::min(i + 1, rest.size()));
        } else {
            // rest is left standing on the semicolon, since the next pass looks for it to find the
            // next parameter.
            const auto end = rest.find(';');
            parameter = std::string(trim(rest.substr(0, end)));
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        }
        // The first charset parameter counts.
        if (name == "charset" && !charset && !parameter.empty()) charset = parameter;
    }
    return charset;
}

// The order matters: a mark at the front settles the encoding before the content type is even
// parsed. The mark itself is cut off and does not appear in the text.
std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type) {
    if (body.starts_with("\xEF\xBB\xBF")) return decode_utf8(body.substr(3));
    if (body.starts_with("\xFF\xFE")) return decode_utf16(body.substr(2), false);
    if (body.starts_with("\xFE\xFF")) return decode_utf16(body.substr(2), true);

    // This default stays when there is no content type, when it has no readable charset, or when
    // the label is unknown.
    std::string_view encoding = k_default_encoding;
    if (content_type)
        if (auto charset = charset_of(*content_type))
            if (auto known = encoding_for_label(*charset)) encoding = *known;

    if (encoding == "utf-8") return decode_utf8(body);
    if (encoding == "utf-16le") return decode_utf16(body, false);
    if (encoding == "utf-16be") return decode_utf16(body, true);
    // Labels such as iso-2022-kr lead here. The body is not decoded at all: however long it is, it
    // becomes a single U+FFFD, and only an empty one stays empty.
    if (encoding == "replacement") return body.empty() ? std::string() : std::string(k_replacement);
    if (encoding == "x-user-defined") return decode_user_defined(body);
    for (const auto& [name, converter] : k_converter_names)
        if (name == encoding) return decode_with_converter(body, converter);
    // With the present tables each encoding is handled before this point. An encoding added to
    // k_labels without a branch above or a row in k_converter_names would end up here and be read
    // as UTF-8 without notice.
    return decode_utf8(body);
}

}  // namespace vesk_lib::api
