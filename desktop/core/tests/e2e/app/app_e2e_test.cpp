// The real application on a real (virtual) desktop: it starts as one
// instance, its main window boots the embedded front end, a later launch
// hands its arguments over and ends, and a termination signal quits cleanly.
// Needs DISPLAY (scripts/with-desktop provides one).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_session.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifndef VESK_BINARY
#error "VESK_BINARY must name the application binary"
#endif

namespace {

class AppProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
        for (const char* sub : {"home", "data", "state", "cache", "config", "run"}) fs::create_directories(dir / sub);
        fs::permissions(dir / "run", fs::perms::owner_all);
        env = {"HOME=" + (dir / "home").string(),
               "XDG_DATA_HOME=" + (dir / "data").string(),
               "XDG_STATE_HOME=" + (dir / "state").string(),
               "XDG_CACHE_HOME=" + (dir / "cache").string(),
               "XDG_CONFIG_HOME=" + (dir / "config").string(),
               "XDG_RUNTIME_DIR=" + (dir / "run").string(),
               std::string("DISPLAY=") + std::getenv("DISPLAY"),
               "WEBKIT_DISABLE_COMPOSITING_MODE=1",
               "NO_AT_BRIDGE=1"};
        if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
        // The sanitizers' settings, for a sanitized application.
        for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    void TearDown() override {
        for (pid_t pid : started) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    pid_t launch(std::vector<std::string> args) {
        const std::string program = vesk_e2e::app_binary();
        args.insert(args.begin(), program);
        pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<char*> argv, envp;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            for (auto& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            std::string out = (dir / ("stdout-" + std::to_string(::getpid()) + ".txt")).string();
            freopen(out.c_str(), "w", stdout);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        started.push_back(pid);
        return pid;
    }

    // Waits for the process to end; answers its exit code, or -1 on time-out.
    int wait_exit(pid_t pid, std::chrono::seconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                std::erase(started, pid);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(50ms);
        }
        return -1;
    }

    fs::path log_file() const { return dir / "state/com.plinox.vesk/logs/plinox.log"; }

    bool wait_for_log(const std::string& fragment, std::chrono::seconds limit = 30s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (vesk_test::read_file(log_file()).find(fragment) != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    vesk_test::TempDir dir;
    std::vector<std::string> env;
    std::vector<pid_t> started;
};

}  // namespace

TEST_F(AppProcess, StartsBootsTheFrontEndHandsOverLaunchesAndQuitsOnSigterm) {
    pid_t first = launch({});
    // The main window's page boots and reaches the core's log through a call.
    ASSERT_TRUE(wait_for_log("Vesk UI booting (label=main")) << vesk_test::read_file(log_file());
    EXPECT_TRUE(fs::exists(dir / "data/com.plinox.vesk/config.db"));

    // A later launch hands its arguments to the first and ends at once.
    pid_t second = launch({"vesk://signed-in/"});
    EXPECT_EQ(wait_exit(second, 20s), 0);
    EXPECT_TRUE(wait_for_log("[deep-link] second launch, window shown: true"));
    pid_t third = launch({"vesk://somewhere-else"});
    EXPECT_EQ(wait_exit(third, 20s), 0);
    EXPECT_TRUE(wait_for_log("[deep-link] second launch, window shown: false"));

    // A termination signal takes the same path as a quit from the tray.
    ::kill(first, SIGTERM);
    EXPECT_EQ(wait_exit(first, 30s), 0);
    EXPECT_TRUE(wait_for_log("[exit] waited 0 ms for a dictation"));
    EXPECT_TRUE(wait_for_log("[exit] restoring speaker mute if a recording held it"));
}
