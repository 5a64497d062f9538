#pragma once
// What every fuzz target runs in: a home and XDG folders of its own (made as
// the program starts, under $TMPDIR) and the log off.
#include <filesystem>

namespace vesk_fuzz {

// The private home; empty if it could not be made.
const std::filesystem::path& home();

}  // namespace vesk_fuzz
