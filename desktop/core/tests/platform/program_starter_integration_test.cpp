// The Linux program starter with real processes: a script of the test's
// own, found on the search path, reports the arguments, working folder
// and descriptors it got.
#include "platform/linux/posix_program_starter.h"
#include "platform/linux/web_engine_environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/process_tree.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vesk::platform::StartFailure;

// Writes what the script was given to its first argument's file, whole or not at all.
constexpr const char* k_reporting_script = R"sh(#!/bin/sh
out="$1"
{
  printf 'cwd %s\n' "$(pwd)"
  for a in "$@"; do printf 'arg %s\n' "$a"; done
  for fd in /proc/$$/fd/*; do printf 'fd %s %s\n' "${fd##*/}" "$(readlink "$fd")"; done
  printf 'env engine %s\n' "${VESK_TEST_ENGINE_ONLY-unset}"
  printf 'env user %s\n' "${VESK_TEST_USERS_OWN-unset}"
} > "$out.part"
mv "$out.part" "$out"
)sh";

// The mode is set after writing, by chmod, because the mode given when a file is created is
// narrowed by the umask.
void write_program(const fs::path& path, const std::string& content, mode_t mode = 0755) {
    fs::create_directories(path.parent_path());
    vesk_test::write_file(path, content);
    ::chmod(path.c_str(), mode);
}

using vesk_test::eventually;

// Whether some process, a zombie included, still has this process as its parent.
bool has_children() { return vesk_test::children_by_parent().contains(::getpid()); }

// Gives the rest of each matching line, in order. A line that is only the prefix yields an empty
// string, which is how an empty argument stays visible in the report.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    return out;
}

}  // namespace

TEST(PosixProgramStarter, StartsTheProgramOnThePathWithItsArgumentsAndNothingOfOurs) {
    vesk_test::TempDir dir;
    const fs::path bin = dir / "bin";
    write_program(bin / "vesk-test-reporter", k_reporting_script);
    // A relative entry first: it must not count, whatever folder we run in.
    const char* inherited = std::getenv("PATH");
    // The inherited folders stay at the end because the script itself needs readlink and mv from
    // them. The empty entry between the two colons traditionally means the current folder and must
    // not count either.
    const std::string search_path = "bin::" + bin.string() + ":" + (inherited ? inherited : "/usr/bin:/bin");
    vesk_test::ScopedEnv path("PATH", search_path.c_str());

    // Descriptors of ours that a careless start would hand on.
    const fs::path marker = dir / "ours.txt";
    vesk_test::write_file(marker, "ours");
    // Opened without O_CLOEXEC, as the pipe below is, so a plain fork and exec would pass these
    // descriptors on.
    const int marker_fd = ::open(marker.c_str(), O_RDONLY);
    ASSERT_GE(marker_fd, 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    struct stat pipe_info {};
    ASSERT_EQ(::fstat(pipe_fds[0], &pipe_info), 0);
    // This is how Linux spells a pipe in the links under /proc/<pid>/fd. Both ends share the
    // inode, so one string finds either.
    const std::string our_pipe = "pipe:[" + std::to_string(pipe_info.st_ino) + "]";

    // A variable set for the web engine alone stays ours; the user's reach the program.
    vesk::platform::set_for_web_engine("VESK_TEST_ENGINE_ONLY", "1");
    vesk_test::ScopedEnv users_own("VESK_TEST_USERS_OWN", "kept");

    const fs::path report = dir / "report.txt";
    const fs::path injected = dir / "injected";
    // The script needs the report's path first. The others would change if a shell read them: the
    // touch would create a file, the star would expand, and the empty one would vanish.
    const std::vector<std::string> arguments = {report.string(), "two words", "$(touch " + injected.string() + ")",
                                                "*", "; rm -rf x", ""};
    auto starter = vesk::platform::make_posix_program_starter();
    // The descriptors must still be open at this call, or their absence from the report would
    // prove nothing. They are closed before the result is asserted, so a failed start does not
    // leave them open.
    const auto started = starter->start_detached("vesk-test-reporter", arguments);
    ::close(marker_fd);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ASSERT_TRUE(started) << started.error().message;

    // The start does not wait for the program to finish, so the report is polled for. The script
    // renames it into place, so once it exists it is complete.
    ASSERT_TRUE(eventually([&] { return fs::exists(report); })) << "the script never wrote its report";
    const std::string text = vesk_test::read_file(report);
    SCOPED_TRACE(text);
    EXPECT_EQ(lines_starting(text, "arg "), arguments) << "every argument arrives as one, untouched";
    EXPECT_FALSE(fs::exists(injected)) << "no shell read the arguments";
    EXPECT_EQ(lines_starting(text, "cwd "), std::vector<std::string>{"/"});
    EXPECT_THAT(lines_starting(text, "env "), ::testing::ElementsAre("engine unset", "user kept"));

    const auto descriptors = lines_starting(text, "fd ");
    // Descriptor 1 is left out because the script has pointed it at its own report while listing
    // them.
    EXPECT_THAT(descriptors, ::testing::Contains("0 /dev/null"));
    EXPECT_THAT(descriptors, ::testing::Contains("2 /dev/null"));
    for (const auto& d : descriptors) {
        EXPECT_THAT(d, ::testing::Not(::testing::HasSubstr(marker.string())));
        EXPECT_THAT(d, ::testing::Not(::testing::HasSubstr(our_pipe)));
    }

    // A zombie still counts as a child here, so this passes only once the ended program has been
    // waited for.
    EXPECT_TRUE(eventually([] { return !has_children(); })) << "the ended program was not reaped";
}

TEST(PosixProgramStarter, AProgramNotOnThePathOrUnableToRunStartsNothing) {
    vesk_test::TempDir dir;
    const fs::path bin = dir / "bin";
    // The file exists and is executable, so the search finds it, but its interpreter is missing.
    // The kernel reports that with the same ENOENT as a missing program, yet the reason must be
    // Refused and not NotInstalled.
    write_program(bin / "vesk-test-broken", "#!/nonexistent/interpreter\n");
    vesk_test::ScopedEnv path("PATH", bin.c_str());
    auto starter = vesk::platform::make_posix_program_starter();

    const auto missing = starter->start_detached("vesk-test-not-installed", {"sound"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().reason, StartFailure::Reason::NotInstalled);

    const auto broken = starter->start_detached("vesk-test-broken", {});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().reason, StartFailure::Reason::Refused);
    EXPECT_THAT(broken.error().message, ::testing::HasSubstr((bin / "vesk-test-broken").string()));
    // Checked at once, without polling: a failed start must have cleared up any child before it
    // returns.
    EXPECT_FALSE(has_children());
}

TEST(SearchPath, OnlyExecutableFilesInAbsoluteFoldersAreFound) {
    vesk_test::TempDir dir;
    const fs::path plain = dir / "plain";
    const fs::path runnable = dir / "runnable";
    write_program(plain / "prog", "#!/bin/sh\n", 0644);
    write_program(runnable / "prog", "#!/bin/sh\n");
    write_program(runnable / "sub/inner", "#!/bin/sh\n");
    // Folders normally carry execute bits too, so a check of permissions alone would stop at this
    // one instead of going on to the file of the same name.
    fs::create_directories(plain / "folder");
    write_program(runnable / "folder", "#!/bin/sh\n");
    // The relative path really leads to the runnable program from the current folder, so its
    // refusal below is due to its form and not to a missing file.
    const std::string relative = fs::relative(runnable, fs::current_path()).string();
    ASSERT_FALSE(relative.starts_with('/'));

    struct Case {
        std::string search_path;
        std::string program;
        std::optional<fs::path> found;
    };
    // "sub/inner" exists and is executable; it is refused because a program must be a bare name,
    // without a slash.
    const Case cases[] = {
        {plain.string() + ":" + runnable.string(), "prog", runnable / "prog"},
        {runnable.string() + "/:" + plain.string(), "prog", runnable / "prog"},
        {plain.string(), "prog", std::nullopt},  // not executable
        {plain.string() + ":" + runnable.string(), "folder", runnable / "folder"},
        {relative, "prog", std::nullopt},
        {":" + relative + "::", "prog", std::nullopt},
        {"", "prog", std::nullopt},
        {runnable.string(), "sub/inner", std::nullopt},
        {runnable.string(), "", std::nullopt},
        {runnable.string(), "absent", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.search_path + " / " + c.program);
        const auto found = vesk::platform::find_on_search_path(c.program, c.search_path);
        if (c.found) {
            ASSERT_TRUE(found);
            // Both sides are normalised because a search entry ending in a slash can leave a
            // doubled one in the joined path.
            EXPECT_EQ(fs::path(*found).lexically_normal(), c.found->lexically_normal());
        } else {
            EXPECT_EQ(found, std::nullopt);
        }
    }
}
