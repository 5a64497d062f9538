// The content as it travels to the holder process: every format comes out
// as it went in, and bytes that are not a whole content are refused rather
// than held as something the user never copied.

#include <gtest/gtest.h>

#include "platform/linux/x11_selection_holder.h"

namespace {

using vesk::platform::ClipboardContent;
using vesk::platform::decode_holder_content;
using vesk::platform::encode_holder_content;
using Format = ClipboardContent::Format;

TEST(SelectionHolderContent, EveryFormatComesOutAsItWentIn) {
    const ClipboardContent cases[] = {
        {.format = Format::Text, .text = "Grüße, café — 東京\nline two"},
        {.format = Format::Text, .text = ""},
        {.format = Format::Files, .files = {"/tmp/a b.txt", "/home/user/Grüße/report#1.pdf"}},
        {.format = Format::Files, .files = {}},
        {.format = Format::Image, .image = {2, 1, {1, 2, 3, 4, 250, 251, 252, 253}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(encode_holder_content(c));
        EXPECT_EQ(decode_holder_content(encode_holder_content(c)), c);
    }
}

// A body framed as the spawner frames it, for bodies encode_holder_content never makes.
std::string framed(char tag, const std::string& body) {
    std::string out(1, tag);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((std::uint64_t(body.size()) >> (8 * i)) & 0xFF));
    return out + body;
}

TEST(SelectionHolderContent, BytesThatAreNoWholeContentAreRefused) {
    const std::string text = encode_holder_content({.format = Format::Text, .text = "the user's words"});
    const std::string two_by_two = std::string("\x02\0\0\0\x02\0\0\0", 8);
    const std::string cases[] = {
        "",
        framed('X', "what format is this"),
        // Cut off on the way, or with more than it declared.
        text.substr(0, text.size() - 3),
        text + "more",
        // A last path without its end, pixels that do not fill the size.
        framed('F', std::string("/tmp/a\0/tmp/b", 13)),
        framed('I', two_by_two + std::string(15, '\x07')),
        framed('I', "\x02\0"),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c);
        EXPECT_EQ(decode_holder_content(c), std::nullopt);
    }
}

}  // namespace
