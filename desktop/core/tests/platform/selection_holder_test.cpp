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

TEST(SelectionHolderContent, BytesThatAreNoWholeContentAreRefused) {
    std::string image = encode_holder_content({.format = Format::Image, .image = {2, 2, std::vector<std::uint8_t>(16, 7)}});
    const std::string cases[] = {
        "",
        "X what format is this",
        std::string("F/tmp/a\0/tmp/cut off", 20),
        image.substr(0, image.size() - 1),
        "I\x02\x00",
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c);
        EXPECT_EQ(decode_holder_content(c), std::nullopt);
    }
}

}  // namespace
