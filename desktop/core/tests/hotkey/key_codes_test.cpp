// The names of the `hotkey` setting and the dictation key codes they stand for.
#include "hotkey/key_codes.h"

#include <cstdint>
#include <utility>

#include <gtest/gtest.h>

namespace vesk_lib::hotkey::listener {
namespace {

// Checks the table modifier_key_code uses to turn a dictation key's name into its code. Spelling
// counts: "RightControl" gives 62, while "rightcontrol" matches no name and falls back to 61, the
// code "Option" and "RightOption" have too.
TEST(HotkeyKeyCodes, DictationKeyNames) {
    const std::pair<const char*, std::int64_t> cases[] = {
        {"Fn", 63},
        {"fn", 63},
        {"\u2318", 54},
        {"RightCommand", 54},
        {"Right Command", 54},
        {"LeftCommand", 55},
        {"Left Command", 55},
        {"LeftOption", 58},
        {"Left Option", 58},
        {"Control", 59},
        {"LeftControl", 59},
        {"Left Control", 59},
        {"\u2325", 61},
        {"RightOption", 61},
        {"Right Option", 61},
        {"\u2303", 62},
        {"RightControl", 62},
        {"Right Control", 62},
        {"Option", 61},
        {"rightcontrol", 61},
        {"LeftShift", 61},
        {"", 61},
    };
    for (const auto& [name, code] : cases) {
        // Puts the name in the failure message, since the code alone could belong to several rows.
        SCOPED_TRACE(name);
        EXPECT_EQ(modifier_key_code(name), code);
    }
}

}  // namespace
}  // namespace vesk_lib::hotkey::listener
