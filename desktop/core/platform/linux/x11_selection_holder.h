#pragma once
// The holder process: on X11 a selection lives only as long as the client
// that owns it, so content that must outlive this process (the user's
// clipboard put back after a paste, whatever we hold at exit) goes to a
// small process of its own. The holder is our own binary run with a
// hidden flag, before any window, lock or thread of the application
// exists:
//
//   vesk --hold-selection SELECTION ONLY_FROM DISPLAY
//
// SELECTION is "CLIPBOARD" or "PRIMARY"; ONLY_FROM is a window id in hex:
// when it is not 0 the holder takes the selection only while that window
// still owns it (checked and taken under a server grab), so it never
// replaces a newer copy. The content arrives on standard input, a socket
// whose other end the spawner shuts for writing once it has sent all of
// it; the holder answers one line on the same socket: "held", "taken"
// (another program owned the selection) or "error: ..." . It detaches
// (the spawner only waits for the first process, which forks and ends at
// once), keeps no descriptor of the spawner's (its output goes nowhere)
// besides its X connection, and ends as soon as another program takes the
// selection.
//
// Threading: spawn_selection_holder() blocks its caller until the holder
// answers or a time-out passes, and is safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clipboard.h"

namespace vesk::platform {

inline constexpr const char* k_selection_holder_flag = "--hold-selection";

// The holder's answers.
inline constexpr std::string_view k_holder_held = "held";
inline constexpr std::string_view k_holder_taken = "taken";

// The content as the holder reads it: one byte for the format ('T' text,
// 'F' files, 'I' image), the length of the rest (64 bits, little-endian),
// then the text, the paths each ended by a NUL, or the width and height
// (32 bits each, little-endian) and the pixels.
std::string encode_holder_content(const ClipboardContent& content);
std::optional<ClipboardContent> decode_holder_content(std::string_view bytes);

struct HolderRequest {
    std::string selection;       // "CLIPBOARD" or "PRIMARY"
    std::uint64_t only_from = 0;  // 0: whoever owns the selection now
    std::string display;
    ClipboardContent content;
};

enum class HolderAnswer : std::uint8_t { Held, Taken, Failed };

struct HolderResult {
    HolderAnswer answer = HolderAnswer::Failed;
    std::string error;  // Failed: why
};

// Starts `command` (the program and its leading arguments, the flag among
// them) with the request and waits for its answer.
HolderResult spawn_selection_holder(const std::vector<std::string>& command, const HolderRequest& request);

// The body of `vesk --hold-selection ...`; answers the process's exit code.
int run_selection_holder(int argc, char** argv);

}  // namespace vesk::platform
