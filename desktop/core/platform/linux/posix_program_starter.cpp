/*
 * Finds programs, starts them detached and collects their exit status in the background. The
 * program starter and the browser opener follow the same path: resolve the name to an executable,
 * spawn it with "/" as its folder, then hand the pid to a waiting thread. Spawning does not wait
 * for the child by itself, so a direct caller of spawn_detached_process() has to reap the pid. The
 * environment is read anew on every call, and failures come back as values.
 */
#include "platform/linux/posix_program_starter.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "logging.h"
#include "platform/linux/web_engine_environment.h"

namespace vesk::platform {
namespace {

constexpr std::string_view k_program_starter_log_target = "vesk::platform";
// PATH as the C library assumes it when the variable is unset.
constexpr std::string_view k_default_search_path = "/usr/local/bin:/usr/bin:/bin";

// The regular file test matters because access() also grants X_OK on folders that may be entered.
// stat() follows symbolic links, so a link to a program counts.
bool is_executable_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Waits for the child so that it does not stay behind as a zombie; the
// wait lasts as long as the program runs, so it has a thread of its own.
void reap_when_done(pid_t pid) {
    // The program is already running when the thread is made, so failing to make one is logged and
    // does not turn the start into a failure.
    try {
        std::thread([pid] {
            // A signal can interrupt the wait, which is then repeated; any other error ends the
            // thread.
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error& e) {
        vesk_lib::log::warn(k_program_starter_log_target, "process {} will not be reaped: {}", pid, e.what());
    }
}

class PosixProgramStarter final : public ProgramStarter {
public:
    std::expected<void, StartFailure> start_detached(std::string_view program,
                                                     const std::vector<std::string>& arguments) override {
        const char* search_path = std::getenv("PATH");
        // The default stands in for an unset PATH only. One that is set but empty is searched as
        // it is and finds nothing.
        const auto found = find_on_search_path(program, search_path ? search_path : k_default_search_path);
        if (!found)
            return std::unexpected(StartFailure{StartFailure::Reason::NotInstalled,
                                                fmt::format("{} is not on the search path", program)});
        // The program sees the name as it was asked for in argv[0], while the file executed is the
        // full path found.
        std::vector<std::string> argv{std::string(program)};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        SpawnOptions options;
        options.working_folder = "/";
        const auto pid = spawn_detached_process(*found, argv, options);
        if (!pid)
            return std::unexpected(StartFailure{StartFailure::Reason::Refused,
                                                fmt::format("cannot start {}: {}", *found, std::strerror(pid.error()))});
        reap_when_done(*pid);
        return {};
    }
};

}  // namespace

std::expected<pid_t, int> spawn_detached_process(const std::string& path, const std::vector<std::string>& argv,
                                                 const SpawnOptions& options) {
    // The child carries these actions out in the order they are added. The given input is moved to
    // descriptor 0 first, before 1 and 2 are replaced and everything from 3 up is closed; closing
    // earlier would lose it.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.stdin_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, options.stdin_fd, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Our output may be a pipe someone reads to its end; a child that
    // outlives us must not keep it open.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (options.working_folder) posix_spawn_file_actions_addchdir_np(&actions, options.working_folder);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Blocked and ignored signals both survive an exec. The empty mask undoes the first and the
    // default actions the second, so that SIGTERM, for instance, can end the child even if we
    // block or ignore it.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE, SIGXFSZ}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The mask and the default set take effect only through their flags; SETSID gives the child
    // its own session.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

    // posix_spawn() wants null-terminated arrays of mutable char pointers. They point into these
    // copies, so the strings must stay unchanged and alive until the call returns.
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (auto& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    std::vector<std::string> env = environment_for_programs();
    std::vector<char*> env_pointers;
    for (auto& e : env) env_pointers.push_back(e.data());
    env_pointers.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, pointers.data(), env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn() returns the error number itself instead of setting errno, and pid means
    // something only when that is 0. Both attribute objects are destroyed before this test so that
    // either outcome releases them.
    if (spawned != 0) return std::unexpected(spawned);
    return pid;
}

std::optional<std::string> find_on_search_path(std::string_view program, std::string_view search_path) {
    // A slash would let a name such as "../tool" lead out of the folder being searched.
    if (program.empty() || program.find('/') != std::string_view::npos) return std::nullopt;
    while (true) {
        const auto colon = search_path.find(':');
        // Without a further colon, substr() takes the whole rest, so the last entry is tried
        // before the loop ends. In "/usr/bin::bin" only "/usr/bin" is tried; the empty and the
        // relative entry are passed over.
        const std::string_view folder = search_path.substr(0, colon);
        if (folder.starts_with('/')) {
            std::string candidate(folder);
            if (!candidate.ends_with('/')) candidate.push_back('/');
            candidate.append(program);
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        search_path.remove_prefix(colon + 1);
    }
}

std::shared_ptr<ProgramStarter> make_posix_program_starter() { return std::make_shared<PosixProgramStarter>(); }

// With the address U, "one --new %s:two" becomes {one, --new, U} and {two, U}. Splitting comes
// before the address is put in, so colons and blanks inside the address split nothing.
std::vector<std::vector<std::string>> browser_commands(std::string_view browser, std::string_view url) {
    constexpr std::string_view k_placeholder = "%s";
    std::vector<std::vector<std::string>> commands;
    while (true) {
        const auto colon = browser.find(':');
        const std::string_view entry = browser.substr(0, colon);
        std::vector<std::string> words;
        bool placed = false;
        std::size_t at = 0;
        while (at < entry.size()) {
            const auto start = entry.find_first_not_of(" \t", at);
            if (start == std::string_view::npos) break;
            // The last word has no blank after it; npos is then brought down to the end of the
            // entry.
            const auto end = std::min(entry.find_first_of(" \t", start), entry.size());
            std::string word(entry.substr(start, end - start));
            // The search resumes after the inserted address, so a "%s" within the address is not
            // replaced again, which could go on forever. With "XY", "a%sb%s" becomes "aXYb%s" and
            // the search goes on from index 3.
            for (auto hole = word.find(k_placeholder); hole != std::string::npos;
                 hole = word.find(k_placeholder, hole + url.size())) {
                word.replace(hole, k_placeholder.size(), url);
                placed = true;
            }
            words.push_back(std::move(word));
            at = end;
        }
        // Empty or blank entries give no command, so every command returned has a first word,
        // which open_in_users_browser() relies on.
        if (!words.empty()) {
            if (!placed) words.emplace_back(url);
            commands.push_back(std::move(words));
        }
        if (colon == std::string_view::npos) break;
        browser.remove_prefix(colon + 1);
    }
    return commands;
}

bool open_in_users_browser(std::string_view url) {
    const char* browser = std::getenv("BROWSER");
    if (!browser || !*browser) return false;
    const char* search_path = std::getenv("PATH");
    for (const auto& command : browser_commands(browser, url)) {
        const std::string& program = command.front();
        // find_on_search_path() refuses names with a slash, so such an entry is taken as a path
        // and tested directly.
        const auto found = program.find('/') != std::string::npos
                               ? (is_executable_file(program) ? std::optional<std::string>(program) : std::nullopt)
                               : find_on_search_path(program, search_path ? search_path : k_default_search_path);
        if (!found) continue;
        SpawnOptions options;
        options.working_folder = "/";
        const auto pid = spawn_detached_process(*found, command, options);
        // A command that cannot be started is logged and the next one gets its turn, as with one
        // that was not found.
        if (!pid) {
            vesk_lib::log::warn(k_program_starter_log_target, "cannot start {}: {}", *found, std::strerror(pid.error()));
            continue;
        }
        reap_when_done(*pid);
        // True means that the program was started; whether it goes on to show the address is not
        // known here.
        return true;
    }
    return false;
}

}  // namespace vesk::platform
