// The window functions on a real X display with a window manager: the
// window in front and what owns it, giving the focus back (also to a
// minimised window), a window that closed, and the active-window watcher.
// The windows are small Tk programs, each in a process of its own.
//
// Run inside a private test desktop: scripts/with-desktop ctest -L e2e.
// Without a display every test is skipped.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/x11_window_system.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "windows/desktop_functions.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace vesk_lib;

constexpr const char* k_app_id = "com.plinox.vesk.test";

// A command's standard output, trailing newlines removed.
std::string shell_output(const std::string& cmd) {
    std::string out;
    if (FILE* pipe = ::popen((cmd + " 2>/dev/null").c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, pipe)) out += buf;
        ::pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

bool run_quiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Waits, in real time, for something the window manager does in its own
// time, which on a busy machine can be long.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// A Tk window with a title and a WM_CLASS of its own, in its own process.
// Tk does not name its process on the window, so the test sets _NET_WM_PID
// as other toolkits do.
class ProbeWindow {
public:
    ProbeWindow(const std::filesystem::path& script, const std::string& name, const std::string& title) {
        std::vector<std::string> args = {"wish", script.string(), "-name", name, title};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&m_pid, "wish", nullptr, nullptr, argv.data(), environ) != 0) m_pid = -1;
        if (m_pid <= 0) return;
        // Titles are matched as the old Latin-1 WM_NAME, so by their ASCII start.
        std::string ascii;
        for (char c : title) {
            if (static_cast<unsigned char>(c) >= 0x80) break;
            ascii += c;
        }
        const std::string id = shell_output("timeout 60 xdotool search --sync --limit 1 --name '^" + ascii + "'");
        if (!id.empty()) window = std::stoll(id);
        if (window) set_pid(m_pid);
    }
    ~ProbeWindow() { close(); }

    void set_pid(pid_t pid) const {
        run_quiet("xprop -id " + std::to_string(window) + " -f _NET_WM_PID 32c -set _NET_WM_PID " + std::to_string(pid));
    }
    void close() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    pid_t pid() const { return m_pid; }
    std::string key() const { return std::to_string(window); }

    std::int64_t window = 0;

private:
    pid_t m_pid = -1;
};

// The window system as the code under test sees it, counting how often its
// answer to foreground_window() named each window.
class CountedWindows : public vesk::platform::WindowSystem {
public:
    explicit CountedWindows(std::shared_ptr<vesk::platform::WindowSystem> real) : m_real(std::move(real)) {}

    int times_in_front(std::int64_t handle) {
        std::lock_guard lock(m_mutex);
        return m_in_front[handle];
    }

    std::optional<vesk::platform::TopLevelWindow> foreground_window() override {
        auto front = m_real->foreground_window();
        if (front) {
            std::lock_guard lock(m_mutex);
            ++m_in_front[front->handle];
        }
        return front;
    }
    bool window_exists(std::int64_t handle) override { return m_real->window_exists(handle); }
    bool is_minimized(std::int64_t handle) override { return m_real->is_minimized(handle); }
    void restore_window(std::int64_t handle) override { m_real->restore_window(handle); }
    bool activate_window(std::int64_t handle) override { return m_real->activate_window(handle); }
    std::expected<std::string, std::string> process_image_path(std::uint32_t process_id) override {
        return m_real->process_image_path(process_id);
    }
    std::uint32_t current_process_id() override { return m_real->current_process_id(); }
    std::unique_ptr<vesk::platform::ForegroundWatch> watch_foreground() override { return m_real->watch_foreground(); }

private:
    std::shared_ptr<vesk::platform::WindowSystem> m_real;
    std::mutex m_mutex;
    std::map<std::int64_t, int> m_in_front;
};

class WindowDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display; run through scripts/with-desktop";
        if (!run_quiet("command -v wish") || !run_quiet("command -v xdotool") || !run_quiet("command -v xprop"))
            GTEST_SKIP() << "wish, xdotool and xprop are needed for the probe windows";
        windows = vesk::platform::make_x11_window_system();
        ASSERT_TRUE(windows) << "the X display cannot be opened";
        vesk::platform::install_window_system(windows);
        win::set_own_app_id(k_app_id);
        vesk_test::write_file(script, "wm title . [lindex $argv 0]\nlabel .l -text probe\npack .l\n");
        a.emplace(script, "probea", "vesk probe A ★");
        b.emplace(script, "probeb", "vesk probe B");
        ASSERT_NE(a->window, 0) << "probe A did not appear";
        ASSERT_NE(b->window, 0) << "probe B did not appear";
    }
    void TearDown() override {
        a.reset();
        b.reset();
        vesk::platform::install_window_system(nullptr);
    }

    // Puts the window in front the way the user would, and waits until it is.
    void activate(const ProbeWindow& w) {
        ASSERT_TRUE(run_quiet("xdotool windowactivate --sync " + w.key()));
        ASSERT_TRUE(poll_until([&] { return in_front(w); }));
    }
    bool in_front(const ProbeWindow& w) {
        auto front = windows->foreground_window();
        return front && front->handle == w.window;
    }

    vesk_test::TempDir dir;
    std::filesystem::path script = dir / "probe.tcl";
    std::shared_ptr<vesk::platform::WindowSystem> windows;
    std::optional<ProbeWindow> a, b;
};

}  // namespace

TEST_F(WindowDesktop, TheWindowInFrontIsDescribedWithItsProgram) {
    activate(*a);
    auto info = win::foreground_window_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->window, a->window);
    EXPECT_EQ(info->title, "vesk probe A ★");
    EXPECT_EQ(info->class_name, "Probea");
    EXPECT_EQ(info->process_id, static_cast<std::uint32_t>(a->pid()));
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(a->pid()) + "/exe").filename().string();
    EXPECT_EQ(info->exe_name, exe);
    EXPECT_EQ(win::is_terminal_window(), win::TerminalAnswer::OtherWindow);
    EXPECT_EQ(win::frontmost_window_key(), a->key());

    // A window that says it is ours is named by the own key.
    b->set_pid(::getpid());
    activate(*b);
    EXPECT_EQ(win::frontmost_window_key(), win::own_app_id());
}

TEST_F(WindowDesktop, RefocusBringsTheWindowTheUserLeftBack) {
    activate(*a);
    activate(*b);
    EXPECT_TRUE(win::refocus_previous_window(a->key()));
    EXPECT_TRUE(in_front(*a));

    ASSERT_TRUE(run_quiet("xdotool windowminimize --sync " + b->key()));
    ASSERT_TRUE(poll_until([&] { return windows->is_minimized(b->window); }));
    EXPECT_TRUE(win::refocus_previous_window(b->key()));
    EXPECT_TRUE(in_front(*b));
    EXPECT_FALSE(windows->is_minimized(b->window));
}

TEST_F(WindowDesktop, AWindowThatClosedIsGone) {
    vesk_test::LogCapture log;
    const auto key = b->key();
    const auto handle = b->window;
    b->close();
    ASSERT_TRUE(poll_until([&] { return !windows->window_exists(handle); }));
    EXPECT_FALSE(win::refocus_previous_window(key));
    EXPECT_TRUE(log.contains(std::string(win::k_window_gone_warning)));
    EXPECT_FALSE(windows->is_minimized(handle));
    EXPECT_FALSE(windows->activate_window(handle));
}

TEST_F(WindowDesktop, TheWatcherRemembersTheLastWindowOfAnotherProgram) {
    auto counted = std::make_shared<CountedWindows>(windows);
    vesk::platform::install_window_system(counted);
    // A clock that never moves: a watcher that polled would never look
    // again, so every look below comes from the window manager's
    // PropertyNotify of _NET_ACTIVE_WINDOW.
    const auto previous_clock = clock::install_clock(std::make_shared<clock::ManualClock>());
    struct Restore {
        std::shared_ptr<clock::Clock> saved;
        ~Restore() { clock::install_clock(saved); }
    } restore{previous_clock};
    auto watcher = win::start_active_window_watcher(k_app_id);
    EXPECT_TRUE(poll_until([] {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
            if (vesk_test::read_file(task.path() / "comm") == "active-window\n") return true;
        return false;
    })) << "the watcher's thread carries its name";
    activate(*a);
    ASSERT_TRUE(poll_until([&] { return win::last_external_app() == a->key(); }));
    activate(*b);
    ASSERT_TRUE(poll_until([&] { return win::last_external_app() == b->key(); }));

    // One of ours in front leaves it alone once the watcher has looked.
    a->set_pid(::getpid());
    const int looks_before = counted->times_in_front(a->window);
    activate(*a);
    EXPECT_TRUE(poll_until([&] { return counted->times_in_front(a->window) > looks_before; }))
        << "the watcher did not look at the change";
    EXPECT_EQ(win::last_external_app(), b->key());
    watcher.request_stop();
    watcher.join();
}

TEST(X11WindowSystem, ThePointerWatchWakesAtAMovementOrAClickOfTheDeviceAndOtherwiseAtItsLimit) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display; run through scripts/with-desktop";
    if (!run_quiet("command -v xdotool")) GTEST_SKIP() << "xdotool moves the pointer";
    auto windows = vesk::platform::make_x11_window_system();
    ASSERT_TRUE(windows) << "the X display cannot be opened";
    auto watch = windows->watch_pointer();
    ASSERT_TRUE(watch) << "the server offers XInput 2";
    ASSERT_TRUE(run_quiet("xdotool mousemove --sync 300 300"));
    watch->forget();

    struct Case {
        const char* name;
        const char* move;  // xdotool's arguments, run while the watch waits; none: nothing moves
        bool moved;
    };
    // A relative movement goes through the server's pointer device (XTest),
    // as a mouse does; mousemove warps the pointer, which no device reports,
    // and the click after it does.
    const Case cases[] = {
        {"nothing moves", nullptr, false},
        {"the device moves the pointer", "mousemove_relative 5 5", true},
        {"a program warps the pointer and clicks", "mousemove 700 500 click 1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto limit = c.move ? 20s : 1s;
        std::jthread mover;
        if (c.move) mover = std::jthread([m = std::string(c.move)] { run_quiet("xdotool " + m); });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(watch->wait_for_motion(std::chrono::duration_cast<std::chrono::milliseconds>(limit), {}), c.moved);
        if (c.moved) EXPECT_LT(std::chrono::steady_clock::now() - start, limit);
        mover = {};
        watch->forget();
    }

    // A stop request ends a wait at once.
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(watch->wait_for_motion(std::chrono::milliseconds(60s), stop.get_token()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(X11WindowSystem, ADisplayThatCannotBeOpenedGivesNoFacility) {
    EXPECT_EQ(vesk::platform::make_x11_window_system("/nonexistent/socket:99"), nullptr);
}
