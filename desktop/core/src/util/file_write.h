#pragma once
// Whole writes to a file descriptor, and the text of an errno value, for the
// files the program keeps (takes, caches, journals, segments).
//
// Threading: safe from any thread; errno is per thread.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vesk_lib::files {

// The system's text for an errno value.
std::string errno_text(int error);

// Writes every byte, going on after interrupted and short writes; a write
// that fails, or one that writes nothing, answers the system's text.
Status write_all(int fd, std::span<const std::uint8_t> bytes);
Status write_all(int fd, std::string_view bytes);

// Replaces the file's content as one step that a crash cannot tear: the
// bytes go to "<name>.tmp" beside it, which is flushed to the disk and
// renamed over the file, and then the folder is flushed so the rename
// itself survives a power cut. The error is the system's text.
Status replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vesk_lib::files
