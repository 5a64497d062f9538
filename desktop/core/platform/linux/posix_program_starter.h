#pragma once
// Programs started with posix_spawn that run on beside us.
//
// spawn_detached_process() is the one way this layer starts a process
// that may outlive the call: the child gets /dev/null (or the descriptor
// given) as standard input, /dev/null as its output, no other descriptor
// of ours, a session of its own (a Ctrl+C in the terminal that started us
// does not reach it), an empty signal mask and the default actions for the
// signals that end a process. The caller owns the pid it answers.
//
// make_posix_program_starter() looks the program up in the absolute
// folders of PATH (an empty or relative entry would mean whatever folder
// we happen to run in, so those are skipped), starts it with "/" as its
// working folder, and reaps it on a thread of its own that waits for it.
//
// Threading: safe from any thread.

#include <sys/types.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/programs.h"

namespace vesk::platform {

struct SpawnOptions {
    int stdin_fd = -1;                   // -1: /dev/null
    const char* working_folder = nullptr;  // null: ours
};

// Starts the executable at `path` with `argv` (its first entry is the
// program's name as it sees it). Answers the pid or the errno.
std::expected<pid_t, int> spawn_detached_process(const std::string& path, const std::vector<std::string>& argv,
                                                 const SpawnOptions& options = {});

// The full path of the first executable regular file named `program` in
// the absolute folders of `search_path` (PATH's value), or nothing. A name
// holding a "/" is never looked up.
std::optional<std::string> find_on_search_path(std::string_view program, std::string_view search_path);

std::shared_ptr<ProgramStarter> make_posix_program_starter();

// The commands that a $BROWSER value names for opening `url`, in the order
// they are to be tried: its entries are separated by ":" and split at
// blanks; an entry holding "%s" gets the address in its place, any other
// gets it as its last argument. The address always stays within one
// argument, so nothing in it can be read as another word of the command.
std::vector<std::vector<std::string>> browser_commands(std::string_view browser, std::string_view url);

// Starts the first of $BROWSER's commands for `url` that can be started, as
// a detached program that is reaped when it ends. False when the variable
// is unset or empty or none of its commands starts.
bool open_in_users_browser(std::string_view url);

}  // namespace vesk::platform
