#pragma once
// Whole reads and writes, and the text of an errno value, for the files the
// program keeps (takes, caches, journals, segments).
//
// Threading: safe from any thread; errno is per thread.

#include <cstdint>
#include <filesystem>
#include <optional>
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

// Every byte of the file; absent when it does not exist, the system's text
// when it cannot be opened or read.
Result<std::optional<std::string>> read_whole(const std::filesystem::path& path);

// Calls `each` with every line of the text, split at "\n"; a "\r" before
// the "\n" belongs to the separator, and a last line without "\n" counts.
template <class Each>
void for_each_line(std::string_view text, Each each) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        each(line);
    }
}

}  // namespace vesk_lib::files
