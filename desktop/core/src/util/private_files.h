#pragma once
// Keeps the user's data to the user: what the program creates is readable
// by its owner alone, whatever umask the session started it with, and a
// folder left by an older build is tightened at start.
//
// Threading: keep_new_files_private() is called on the main thread before
// other threads start (the mask is process-wide); tighten_tree() is safe
// from any thread.

#include <filesystem>
#include <sys/types.h>

namespace vesk_lib::files {

// The mode bits every file and folder of ours drops: all of group's and other's.
inline constexpr mode_t k_private_mask = 077;

// Sets the process's file creation mask to k_private_mask and answers the
// mask the session had, which programs started for the user get back.
mode_t keep_new_files_private();

// The mask the session had before keep_new_files_private(), or the
// current one when it was never called.
mode_t session_mask();

// Removes every group and other permission from the folder and everything
// below it: folders become at most 0700, files at most 0600. Links are not
// followed, and what cannot be changed is passed over. Answers how many
// entries were changed.
std::size_t tighten_tree(const std::filesystem::path& root);

}  // namespace vesk_lib::files
