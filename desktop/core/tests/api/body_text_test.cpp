// Failure bodies of the service read as text by their charset.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/body_text.h"

namespace {

using vesk_lib::api::decode_body_text;

struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> content_type;
    std::string text;
};

// A byte order mark decides first, so "ok" behind a UTF-8 mark stays "ok" under a utf-16le label.
// Without a mark the charset counts, and a missing or unknown one means UTF-8.
TEST(BodyText, DecodesByTheMarkThenTheCharsetThenUtf8) {
    // Texts with zero bytes need the explicit length, for example 10 for a two-byte mark and four
    // UTF-16 units. Literals are split where the next letter is a hex digit that the escape would
    // swallow. A cut-off three-byte sequence gives one U+FFFD, an encoded surrogate one for each
    // of its three bytes.
    const Case cases[] = {
        {"no header is UTF-8", "gr\xC3\xBC\xC3\x9F", std::nullopt, "gr\xC3\xBC\xC3\x9F"},
        {"UTF-16LE mark without charset", std::string("\xFF\xFE" "b\0u\0s\0y\0", 10), "text/plain", "busy"},
        {"UTF-16BE mark beats a latin1 label", std::string("\xFE\xFF\0o\0k", 6), "text/plain; charset=latin1", "ok"},
        {"UTF-8 mark is removed", "\xEF\xBB\xBFok", "text/plain; charset=utf-16le", "ok"},
        {"latin1 is windows-1252", "caf\xE9 \x80", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9 \xE2\x82\xAC"},
        {"quoted label with blanks", "\xE9", "text/html; charset=\" latin1 \"", "\xC3\xA9"},
        {"shift_jis", "\x93\xFA", "text/plain;charset=sjis", "\xE6\x97\xA5"},
        {"unknown label is UTF-8", "\xC3\xA9", "text/plain; charset=klingon", "\xC3\xA9"},
        {"a header that is not a media type is ignored", "\xC3\xA9", "latin1", "\xC3\xA9"},
        {"a header with a non-ASCII byte is ignored", "\xC3\xA9", "text/plain; charset=latin1\xC3\xA9", "\xC3\xA9"},
        {"invalid UTF-8 becomes U+FFFD", "a\xFF" "b\xE2\x82", std::nullopt, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
        {"surrogate bytes in UTF-8", "\xED\xA0\x80", std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"odd UTF-16 tail", std::string("\xFF\xFE" "a\0b", 5), std::nullopt, "a\xEF\xBF\xBD"},
        {"replacement encoding", "anything", "text/plain; charset=iso-2022-kr", "\xEF\xBF\xBD"},
        {"undecodable single byte in a legacy encoding", "a\xAA" "b", "text/plain; charset=windows-1253", "a\xEF\xBF\xBD" "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The view points into c.content_type, which outlives the call, and an absent header stays
        // distinct from an empty one.
        const auto type = c.content_type ? std::optional<std::string_view>(*c.content_type) : std::nullopt;
        EXPECT_EQ(decode_body_text(c.body, type), c.text);
    }
}

}  // namespace
