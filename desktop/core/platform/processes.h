#pragma once
// Other programs by their process id: the name a person would know them
// by, as call detection matches it against the known call applications.
//
// Threading: safe from any thread; reads the process table each call.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::platform {

// The program's name in lower case: its command name (what it was started
// as, so a program started through a link carries the link's name), or,
// when the system cut that name short at its limit of 15 characters, the
// file name of its executable if that begins with the short name. Nothing
// when the process is gone or its entries cannot be read. `proc` is the
// process table's folder.
std::optional<std::string> process_name(std::uint32_t pid, const std::filesystem::path& proc = "/proc");

// Whether the process runs the executable of that file name: its
// executable's file name is it, or, when the executable's link cannot be
// read (another user's process), its command name is the name's first 15
// characters. False when the process is gone.
bool process_runs(std::uint32_t pid, std::string_view binary, const std::filesystem::path& proc = "/proc");

// This process's id.
std::uint32_t own_process_id();

}  // namespace vesk::platform
