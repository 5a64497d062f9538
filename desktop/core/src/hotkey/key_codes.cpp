/*
 * Translates between keys, numeric codes and names by scanning small constant tables with one
 * helper, find_row(). Modifiers have a table apart from the other keys, so mac_keycode() answers
 * -1 for them and on_key_event() can tell the two groups apart. A name from the settings becomes a
 * code in modifier_key_code(), and capture_name() goes the other way for the capture poll. The
 * lookups differ in what a miss gives: -1, the default dictation key or nothing.
 */
#include "hotkey/key_codes.h"

#include <cstddef>

namespace vesk_lib::hotkey::listener {
namespace {

struct KeyCode {
    Key key;
    std::int64_t code;
};

// macOS virtual key codes (the kVK_ values) of the keys that have one.
constexpr KeyCode k_mac_codes[] = {
    {Key::A, 0},
    {Key::S, 1},
    {Key::D, 2},
    {Key::F, 3},
    {Key::H, 4},
    {Key::G, 5},
    {Key::Z, 6},
    {Key::X, 7},
    {Key::C, 8},
    {Key::V, 9},
    {Key::B, 11},
    {Key::Q, 12},
    {Key::W, 13},
    {Key::E, 14},
    {Key::R, 15},
    {Key::Y, 16},
    {Key::T, 17},
    {Key::O, 31},
    {Key::U, 32},
    {Key::I, 34},
    {Key::P, 35},
    {Key::L, 37},
    {Key::J, 38},
    {Key::K, 40},
    {Key::N, 45},
    {Key::M, 46},
    {Key::Digit1, 18},
    {Key::Digit2, 19},
    {Key::Digit3, 20},
    {Key::Digit4, 21},
    {Key::Digit6, 22},
    {Key::Digit5, 23},
    {Key::Digit9, 25},
    {Key::Digit7, 26},
    {Key::Digit8, 28},
    {Key::Digit0, 29},
    {Key::Equal, 24},
    {Key::Minus, 27},
    {Key::BracketRight, 30},
    {Key::BracketLeft, 33},
    {Key::Quote, 39},
    {Key::Semicolon, 41},
    {Key::Backslash, 42},
    {Key::Comma, 43},
    {Key::Slash, 44},
    {Key::Period, 47},
    {Key::Backquote, 50},
    {Key::Return, 36},
    {Key::Tab, 48},
    {Key::Space, 49},
    {Key::Backspace, 51},
    {Key::Escape, 53},
    {Key::F1, 122},
    {Key::F2, 120},
    {Key::F3, 99},
    {Key::F4, 118},
    {Key::F5, 96},
    {Key::F6, 97},
    {Key::F7, 98},
    {Key::F8, 100},
    {Key::F9, 101},
    {Key::F10, 109},
    {Key::F11, 103},
    {Key::F12, 111},
};

constexpr KeyCode k_modifier_codes[] = {
    {Key::MetaLeft, 55}, {Key::MetaRight, 54}, {Key::ShiftLeft, 56},   {Key::ShiftRight, 60},
    {Key::AltLeft, 58},  {Key::AltGr, 61},     {Key::ControlLeft, 59}, {Key::ControlRight, 62},
};

constexpr std::int64_t k_fn_code = 63;

struct NamedCode {
    std::string_view name;
    std::int64_t code;
};

// Names of the `hotkey` setting; "fn" is matched without regard to case.
constexpr NamedCode k_hotkey_names[] = {
    {"\u2318", 54},       {"RightCommand", 54}, {"Right Command", 54}, {"LeftCommand", 55},
    {"Left Command", 55}, {"LeftOption", 58},   {"Left Option", 58},   {"Control", 59},
    {"LeftControl", 59},  {"Left Control", 59}, {"\u2325", 61},        {"RightOption", 61},
    {"Right Option", 61}, {"\u2303", 62},       {"RightControl", 62},  {"Right Control", 62},
};

// One name for each code, and modifier_key_code() turns each of them back into the same code, so a
// captured name can be stored as the hotkey setting.
constexpr NamedCode k_capture_names[] = {
    {"RightCommand", 54}, {"LeftCommand", 55},  {"LeftOption", 58}, {"LeftControl", 59},
    {"RightOption", 61},  {"RightControl", 62}, {"Fn", 63},
};

struct WebviewCode {
    std::string_view code;
    Key key;
};

// Only the modifiers and Escape are listed; webview_key drops other codes, so letters typed in our
// own windows do not reach on_key_event() this way.
constexpr WebviewCode k_webview_codes[] = {
    {"AltLeft", Key::AltLeft},           {"AltRight", Key::AltGr},        {"ControlLeft", Key::ControlLeft},
    {"ControlRight", Key::ControlRight}, {"MetaLeft", Key::MetaLeft},     {"MetaRight", Key::MetaRight},
    {"ShiftLeft", Key::ShiftLeft},       {"ShiftRight", Key::ShiftRight}, {"Escape", Key::Escape},
};

// The `to` member of the first row whose `from` member equals `value`.
template <class Row, std::size_t N, class From, class To>
std::optional<To> find_row(const Row (&rows)[N], From Row::*from, const From& value, To Row::*to) {
    // The first match wins, so a second row with the same from value would never be found.
    for (const Row& row : rows)
        if (row.*from == value) return row.*to;
    return std::nullopt;
}

}  // namespace

std::int64_t mac_keycode(Key key) {
    // F1 gives 122, while left Shift and Delete, absent from this table, give -1.
    return find_row(k_mac_codes, &KeyCode::key, key, &KeyCode::code).value_or(k_no_key_code);
}

std::optional<std::int64_t> modifier_code(Key key) {
    return find_row(k_modifier_codes, &KeyCode::key, key, &KeyCode::code);
}

std::optional<Key> key_for_mac_keycode(std::int64_t code) {
    // Searches the non-modifier table only: 35 gives P, but 55 gives nothing, which makes
    // sync_swallowed_chords() skip such a slot.
    return find_row(k_mac_codes, &KeyCode::code, code, &KeyCode::key);
}

std::int64_t modifier_key_code(std::string_view name) {
    // The length is tested first, so an empty or one-letter name is not indexed past its end.
    if (name.size() == 2 && (name[0] == 'f' || name[0] == 'F') && (name[1] == 'n' || name[1] == 'N')) return k_fn_code;
    // Here case counts: "LeftCommand" gives 55, while "leftcommand" falls back to 61.
    return find_row(k_hotkey_names, &NamedCode::name, name, &NamedCode::code).value_or(k_default_hotkey_keycode);
}

std::optional<std::string_view> capture_name(std::int64_t code) {
    // The empty value -1 is in no row, so after a capture starts the poll answers null until a
    // modifier with a name here is pressed.
    return find_row(k_capture_names, &NamedCode::code, code, &NamedCode::name);
}

std::optional<Key> webview_code_key(std::string_view code) {
    return find_row(k_webview_codes, &WebviewCode::code, code, &WebviewCode::key);
}

}  // namespace vesk_lib::hotkey::listener
