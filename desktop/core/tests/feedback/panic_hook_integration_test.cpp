// Crashes of a real process (panic_child) become one "panic" event in its
// queue file, at once or at the next start, and the process still dies as it
// would have.
#include "feedback/panic_hook.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

extern char** environ;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool k_sanitized = true;
#else
constexpr bool k_sanitized = false;
#endif

// A crash is handled in well under a second; this only stops a child that
// hangs in its handler from hanging the suite.
constexpr auto k_child_stall_limit = std::chrono::seconds(60);

struct Ending {
    bool signalled = false;
    int signal = 0;
    int exit_code = 0;
};

std::filesystem::path child_program() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vesk_panic_child";
}

Ending run_child(const vesk_test::TempDir& dir, const std::string& how) {
    const std::string program = child_program().string();
    const std::string data_dir = dir.path().string();
    const std::string stderr_path = (dir / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(data_dir.c_str()),
                            const_cast<char*>(how.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << program;
    if (spawned != 0) return {};

    int status = 0;
    const auto began = std::chrono::steady_clock::now();
    const auto deadline = began + k_child_stall_limit;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the child stalled in " << how;
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Not a check, for the log: how long the crash took to end the child.
    std::printf("%s ended after %lld ms\n", how.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - began)
                                           .count()));
    if (WIFSIGNALED(status)) return {true, WTERMSIG(status), 0};
    return {false, 0, WEXITSTATUS(status)};
}

std::vector<nlohmann::json> panic_events(const vesk_test::TempDir& dir) {
    std::vector<nlohmann::json> panics;
    if (!std::filesystem::exists(dir / "diagnostics.json")) return panics;
    const auto queue = nlohmann::json::parse(vesk_test::read_file(dir / "diagnostics.json"));
    for (const auto& event : queue) {
        if (event.at("kind") == "panic") panics.push_back(event);
    }
    return panics;
}

}  // namespace

TEST(PanicHook, EachCrashBecomesOnePanicEventAndTheProcessStillDies) {
    struct Case {
        const char* how;
        int signal;
        const char* title;
        const char* top_frame;
        const char* thread;
    };
    const Case cases[] = {
        {"abort", SIGABRT, "SIGABRT", "vesk_test::crash_by_abort", "vesk_panic_chil"},
        {"null-write", SIGSEGV, "SIGSEGV", "vesk_test::crash_by_null_write", "vesk_panic_chil"},
        // The thread's entry catches the exception, so the deepest frame
        // left is the entry, whose type names the function that started it.
        {"named-thread", SIGABRT, "disk on fire", "vesk_test::crash_on_named_thread", "crasher"},
        {"unnamed-thread", SIGABRT, "panic", "vesk_test::crash_on_unnamed_thread", "unnamed"},
        // The allocator aborts holding its arena's lock, with a second
        // thread running: a handler that allocated would wait on it for ever.
        {"double-free", SIGABRT, "SIGABRT", "vesk_test::crash_by_double_free", "vesk_panic_chil"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        vesk_test::TempDir dir;
        const Ending ending = run_child(dir, c.how);
        const std::string child_stderr = vesk_test::read_file(dir / "stderr.txt");
        const std::string how(c.how);
        if (k_sanitized && how == "double-free") {
            // The sanitizer finds the double free before the allocator does,
            // reports it and ends the process in its own way.
            EXPECT_NE(child_stderr.find("AddressSanitizer: attempting double-free"), std::string::npos)
                << child_stderr;
            continue;
        }
        if (k_sanitized && c.signal == SIGSEGV) {
            // The sanitizer's own handler takes the fault over, reports it
            // and ends the process in its own way.
            EXPECT_NE(child_stderr.find("AddressSanitizer: SEGV"), std::string::npos) << child_stderr;
            EXPECT_TRUE(ending.signalled || ending.exit_code != 0);
        } else {
            EXPECT_TRUE(ending.signalled) << "exit " << ending.exit_code << "\n" << child_stderr;
            EXPECT_EQ(ending.signal, c.signal) << child_stderr;
        }
        if (c.signal == SIGABRT) {
            EXPECT_TRUE(std::filesystem::exists(dir / "previous-handler"));
        }

        // A signal's event is recorded by the next start.
        const Ending start = run_child(dir, "start");
        EXPECT_FALSE(start.signalled);
        EXPECT_EQ(start.exit_code, 0);
        const auto panics = panic_events(dir);
        ASSERT_EQ(panics.size(), 1u) << child_stderr;
        const auto& event = panics[0];
        EXPECT_EQ(event.at("title"), c.title);
        const std::string top_frame = event.at("top_frame");
        EXPECT_NE(top_frame.find(c.top_frame), std::string::npos) << top_frame;
        const std::string message = event.at("message");
        // The main thread bears the process's name, cut to 15 bytes.
        const std::string head = std::string("thread '") + c.thread + "' panicked at ";
        EXPECT_TRUE(message.starts_with(head)) << message;
        EXPECT_NE(message.find(": " + std::string(c.title) + "\n"), std::string::npos) << message;
        EXPECT_NE(message.find(c.top_frame, message.find('\n')), std::string::npos)
            << "the own lines hold the crashing frame:\n"
            << message;
    }
}

TEST(PanicHook, ACrashWhileHoldingTheQueueLockStillHandsOnAndIsRecordedAtTheNextStart) {
    vesk_test::TempDir dir;
    const Ending ending = run_child(dir, "holding-queue-lock");
    EXPECT_TRUE(ending.signalled);
    EXPECT_EQ(ending.signal, SIGABRT);
    EXPECT_TRUE(std::filesystem::exists(dir / "previous-handler"));
    EXPECT_TRUE(panic_events(dir).empty()) << "nothing is written while the lock is held";

    ASSERT_FALSE(run_child(dir, "start").signalled);
    auto panics = panic_events(dir);
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_EQ(panics[0].at("title"), "SIGABRT");
    EXPECT_NE(std::string(panics[0].at("top_frame")).find("vesk_test::crash_holding_queue_lock"), std::string::npos)
        << panics[0].dump();
    // The event is stamped with the crash, not with the start that found it.
    EXPECT_EQ(panics[0].at("first_at"), panics[0].at("last_at"));

    // The record is used once: a second start adds nothing.
    ASSERT_FALSE(run_child(dir, "start").signalled);
    panics = panic_events(dir);
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_EQ(panics[0].at("count"), 1);
}

TEST(PanicHook, ARecordThatIsNotWholeRecordsNothingAndIsCleared) {
    vesk_test::TempDir dir;
    ASSERT_TRUE(run_child(dir, "abort").signalled);
    const auto record = dir / std::string(vesk_lib::diagnostics::k_crash_record_file);
    ASSERT_TRUE(std::filesystem::exists(record));
    // A record cut short, as a full disk would leave it.
    std::filesystem::resize_file(record, std::filesystem::file_size(record) / 2);
    ASSERT_FALSE(run_child(dir, "start").signalled);
    EXPECT_TRUE(panic_events(dir).empty());
    EXPECT_EQ(std::filesystem::file_size(record), 0u);
}
