// The desktop functions on the fake window facility: executable names,
// terminal recognition, window keys, giving the focus back with its checks
// and waits, the watcher's rule, start at log-in and the time-zone offset.
#include "windows/desktop_functions.h"

#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "windows/focus_context.h"
#include "platform/fake/fake_window_system.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/clock.h"

using namespace vesk_lib;
using namespace std::chrono_literals;
using vesk::platform::FakeWindowSystem;
using vesk::platform::TopLevelWindow;

namespace {

// The fixture gives this id to the fake as the current process, so windows opened with it count as
// the program's own.
constexpr std::uint32_t k_our_pid = 1000;
constexpr std::uint32_t k_other_pid = 2000;
constexpr const char* k_app_id = "com.plinox.vesk.test";
// Target and level are part of the text, so the same message logged at another level does not
// match.
constexpr const char* k_gone_line = "[vesk_lib::win][WARN] [focus] the window the user left is gone — copied instead";
constexpr const char* k_not_in_front_line =
    "[vesk_lib::win][WARN] [focus] the window the user left is not in front — copied instead";

// A clock whose sleeps return at once and are written down, so a test sees
// every wait a call made; `on_sleep` runs after the n-th sleep (from 1).
class SleepLog final : public clock::Clock {
public:
    // Wall time is a fixed start plus the time slept so far. Both clocks therefore stand still
    // until something sleeps.
    std::int64_t now_ms() override { return 1'700'000'000'000 + monotonic_ms(); }
    std::int64_t now_ns() override { return now_ms() * 1'000'000; }
    std::int64_t monotonic_ms() override {
        std::lock_guard lock(m_mutex);
        return m_mono_ms;
    }
    void sleep_for(std::chrono::milliseconds d) override {
        std::function<void(std::size_t)> hook;
        std::size_t n = 0;
        {
            std::lock_guard lock(m_mutex);
            m_sleeps.push_back(d);
            m_mono_ms += d.count();
            n = m_sleeps.size();
            hook = on_sleep;
        }
        // Called after the lock is released, on a copy taken under it. A hook that asked this
        // clock for the time or for its sleeps would otherwise deadlock, as std::mutex is not
        // recursive.
        if (hook) hook(n);
    }
    // Returns a copy, so a test can look at the list while another thread is still adding to it.
    std::vector<std::chrono::milliseconds> sleeps() {
        std::lock_guard lock(m_mutex);
        return m_sleeps;
    }

    // Assign it before the code under test starts to sleep, because the assignment itself takes no
    // lock.
    std::function<void(std::size_t)> on_sleep;

private:
    std::mutex m_mutex;
    std::int64_t m_mono_ms = 0;
    std::vector<std::chrono::milliseconds> m_sleeps;
};

// Puts a fake window facility and the recording clock in place for one test. Both are installed
// process-wide, so the code under test finds them without being handed anything, and the earlier
// ones must go back afterwards or they would leak into the next test.
class Win : public ::testing::Test {
protected:
    void SetUp() override {
        // Read before the install, which replaces it. The clock needs no such step, as
        // install_clock hands back the one it replaces.
        previous_windows = vesk::platform::window_system();
        vesk::platform::install_window_system(windows);
        previous_clock = clock::install_clock(sleeps);
        windows->set_current_process_id(k_our_pid);
        // The id can be set once per process, so in a run of several tests the later calls are
        // refused. The result is ignored for that reason, and the key is read back instead of
        // being worked out here.
        win::set_own_app_id(k_app_id);
        own_key = win::own_app_id();
        ASSERT_FALSE(own_key.empty());
    }
    // GoogleTest also runs this when an assertion in SetUp fails, so the earlier facility and
    // clock come back in that case too.
    void TearDown() override {
        clock::install_clock(previous_clock);
        vesk::platform::install_window_system(previous_windows);
    }

    // The default title and class serve tests in which just the handle and the owner matter.
    void open(std::int64_t handle, std::uint32_t pid, std::string title = "t", std::string cls = "C") {
        windows->open_window(TopLevelWindow{handle, pid, std::move(title), std::move(cls)});
    }

    std::shared_ptr<FakeWindowSystem> windows = std::make_shared<FakeWindowSystem>();
    std::shared_ptr<vesk::platform::WindowSystem> previous_windows;
    std::shared_ptr<SleepLog> sleeps = std::make_shared<SleepLog>();
    std::shared_ptr<clock::Clock> previous_clock;
    std::string own_key;
};

// The waits one refocus call should make: 25 ms after each failed look at the front window, then
// 50 ms once at the end, whatever the outcome. For 3 failed checks that is 25, 25, 25, 50.
std::vector<std::chrono::milliseconds> checks_then_settle(int failed_checks) {
    std::vector<std::chrono::milliseconds> out(failed_checks, 25ms);
    out.push_back(50ms);
    return out;
}

}  // namespace

TEST_F(Win, ExecutableNamesAreTheLastComponentInSmallLettersWithoutExe) {
    struct Case {
        const char* path;
        const char* name;
    };
    // Both slashes separate components, even mixed in one path. A single .exe ending is dropped in
    // either case of letters, but not from the middle of a name, and a file called just "exe" has
    // no dot and keeps its name.
    const Case cases[] = {
        {"/usr/bin/XTerm", "xterm"},
        {"C:\\Program Files\\Slack\\Slack.EXE", "slack"},
        {"/opt/mixed/dir\\Tool.Exe", "tool"},
        {"/usr/lib/firefox/firefox", "firefox"},
        {"/srv/notepad.exe.bak", "notepad.exe.bak"},
        {"/srv/exe", "exe"},
        {"/srv/ÄPP.EXE", "Äpp"},  // only ASCII letters change
        {"Code", "code"},
    };
    std::uint32_t pid = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // A new process id for each row, starting at 11, so a path set for an earlier row cannot
        // answer for this one.
        windows->set_process_path(++pid, c.path);
        EXPECT_EQ(win::process_exe_name(pid), c.name);
    }
    EXPECT_EQ(win::process_exe_name(4242), "") << "a process that cannot be read";
}

TEST_F(Win, ForegroundWindowInfoDescribesTheWindowInFront) {
    EXPECT_EQ(win::foreground_window_info(), std::nullopt);
    windows->set_process_path(k_other_pid, "/usr/bin/Gnome-Terminal-Server");
    open(77, k_other_pid, "bash — ~/src", "Gnome-terminal");
    windows->set_foreground(77);
    EXPECT_EQ(win::foreground_window_info(),
              (win::ForegroundWindowInfo{"gnome-terminal-server", "bash — ~/src", "Gnome-terminal", 77, k_other_pid}));

    // Titles are cut at 512 UTF-16 units, never inside a character.
    open(78, k_other_pid, std::string(511, 'a') + "😀tail", std::string(600, 'c'));
    windows->set_foreground(78);
    auto info = win::foreground_window_info();
    ASSERT_TRUE(info);
    // The 😀 needs two UTF-16 units, and 511 + 2 is over 512, so it is dropped whole and the title
    // ends one unit short. The class name has no such character at the limit and fills all 512.
    EXPECT_EQ(info->title, std::string(511, 'a'));
    EXPECT_EQ(info->class_name, std::string(512, 'c'));

    open(79, k_other_pid, "ü" + std::string(600, 'b'));
    windows->set_foreground(79);
    // ü is two bytes in UTF-8 but one UTF-16 unit, so 511 letters still fit behind it. A limit
    // counted in bytes would leave 510.
    EXPECT_EQ(win::foreground_window_info()->title, "ü" + std::string(511, 'b'));

    // Taking the facility away affects this test alone, as TearDown installs the earlier one
    // again.
    vesk::platform::install_window_system(nullptr);
    EXPECT_EQ(win::foreground_window_info(), std::nullopt) << "no facility, no window";
    EXPECT_EQ(win::frontmost_window_key(), std::nullopt);
}

TEST_F(Win, TerminalsAreKnownByClassOrExecutable) {
    struct Case {
        const char* class_name;
        const char* exe;
        bool terminal;
    };
    // Either name is enough. A console class wins even with explorer as the executable, and
    // Terminator and Guake run as python3, so just their class tells. Classes are compared with
    // their capitals, while executables are given in the small letters that process_exe_name
    // produces.
    const Case cases[] = {
        {"ConsoleWindowClass", "explorer", true},
        {"mintty", "", true},
        {"CASCADIA_HOSTING_WINDOW_CLASS", "", true},
        {"SomeClass", "windowsterminal", true},
        {"SomeClass", "conemu64", true},
        {"XTerm", "xterm", true},
        {"UXTerm", "", true},
        {"Gnome-terminal", "", true},
        {"", "gnome-terminal-server", true},
        {"konsole", "", true},
        {"Alacritty", "", true},
        {"kitty", "", true},
        {"org.wezfurlong.wezterm", "", true},
        {"", "wezterm-gui", true},
        {"Xfce4-terminal", "", true},
        {"Terminator", "python3", true},
        {"Tilix", "", true},
        {"URxvt", "", true},
        {"St", "", true},
        {"", "foot", true},
        {"Guake", "python3", true},
        {"", "yakuake", true},
        {"xterm", "", false},  // the instance name, not the class
        {"Firefox", "firefox", false},
        {"Code", "code", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.class_name) + " / " + c.exe);
        // Filled by hand, so the rule is tested without any window in the fake.
        win::ForegroundWindowInfo info;
        info.class_name = c.class_name;
        info.exe_name = c.exe;
        EXPECT_EQ(win::is_terminal(info), c.terminal);
    }
}

TEST_F(Win, IsTerminalWindowHasThreeAnswers) {
    EXPECT_EQ(win::is_terminal_window(), win::TerminalAnswer::NoForegroundWindow);
    windows->set_process_path(k_other_pid, "/usr/bin/xterm");
    open(5, k_other_pid, "xterm", "XTerm");
    // Process 3000 has no path set, so its executable name is empty. That still has to give
    // OtherWindow, not the answer for no window at all.
    open(6, 3000, "Inbox", "Thunderbird");
    windows->set_foreground(5);
    EXPECT_EQ(win::is_terminal_window(), win::TerminalAnswer::Terminal);
    windows->set_foreground(6);
    EXPECT_EQ(win::is_terminal_window(), win::TerminalAnswer::OtherWindow);
}

TEST_F(Win, WindowKeysNameOtherProgramsWindowsAndOursByTheOwnKey) {
    EXPECT_EQ(win::frontmost_window_key(), std::nullopt);
    // Handles are signed, and the key is the plain decimal form with its minus sign. Refocusing
    // reads the same form back.
    open(-7, k_other_pid);
    open(8, k_our_pid);
    open(9, 0);  // a window that does not say whose it is
    windows->set_foreground(-7);
    EXPECT_EQ(win::frontmost_window_key(), "-7");
    EXPECT_EQ(win::frontmost_external_app_name(), "-7");
    windows->set_foreground(8);
    EXPECT_EQ(win::frontmost_window_key(), own_key);
    windows->set_foreground(9);
    // An owner id of 0 does not match ours, so the window is treated as another program's and
    // named by its handle.
    EXPECT_EQ(win::frontmost_window_key(), "9");

    // SetUp has already made sure an id is set, so this second call must be refused and leave the
    // key as it was.
    EXPECT_FALSE(win::set_own_app_id("another.id")) << "the own key is set once";
    EXPECT_EQ(win::own_app_id(), own_key);
}

TEST_F(Win, RefocusAnswersFalseForKeysThatNameNoWindow) {
    // Window 42 is open on purpose: a parser that skipped blanks or ignored trailing letters would
    // find it and turn "42x" or " 42" into a success.
    open(42, k_other_pid);
    struct Case {
        std::string token;
        bool gone_line;
    };
    // "0" and "41" are proper numbers without a window, and those alone log that the window is
    // gone. The other tokens are not a signed 64-bit decimal and are refused without a line. The
    // last one must fail as an overflow, not wrap round to a negative handle.
    const Case cases[] = {
        {"0", true},
        {"41", true},
        {"", false},
        {own_key, false},
        {"42x", false},
        {" 42", false},
        {"+-42", false},
        {"-", false},
        {"9223372036854775808", false},  // one past the largest handle
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("token '" + c.token + "'");
        vesk_test::LogCapture log;
        // The clock keeps its list across rows, so the waits of this call are those added after
        // this count.
        const auto before = sleeps->sleeps().size();
        EXPECT_FALSE(win::refocus_previous_window(c.token));
        auto slept = sleeps->sleeps();
        // The closing 50 ms wait is made even when the token is refused at once.
        EXPECT_EQ(std::vector(slept.begin() + before, slept.end()), checks_then_settle(0));
        EXPECT_EQ(log.contains(k_gone_line), c.gone_line);
        EXPECT_EQ(log.matching("[focus]").size(), c.gone_line ? 1u : 0u);
    }
    // Checked once after the loop, so it covers the whole table: no refused token led to an
    // activation request.
    EXPECT_TRUE(windows->activations().empty());
}

TEST_F(Win, RefocusBringsTheWindowBackAndRestoresItFirstWhenMinimised) {
    struct Case {
        const char* what;
        std::string token;
        std::int64_t handle;
        bool minimised;
    };
    // A leading plus sign is accepted, which std::from_chars alone would refuse.
    const Case cases[] = {
        {"plain", "42", 42, false},
        {"with a plus sign", "+43", 43, false},
        {"a negative handle", "-44", -44, false},
        {"minimised", "45", 45, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vesk_test::LogCapture log;
        // A fresh fake starts with empty activation and restore lists, so the exact comparisons
        // below hold for each row. The fixture's pointer has to change as well, because open()
        // works through it.
        auto fresh = std::make_shared<FakeWindowSystem>();
        windows = fresh;
        vesk::platform::install_window_system(windows);
        open(c.handle, k_other_pid);
        open(1, k_our_pid);
        // Starts with window 1 in front, so a call that did nothing could not pass.
        windows->set_foreground(1);
        windows->set_minimized(c.handle, c.minimised);
        const auto before = sleeps->sleeps().size();

        EXPECT_TRUE(win::refocus_previous_window(c.token));
        EXPECT_EQ(windows->foreground_window()->handle, c.handle);
        EXPECT_FALSE(windows->is_minimized(c.handle));
        EXPECT_EQ(windows->activations(), std::vector<std::int64_t>{c.handle});
        // A window that is not minimised must not get a restore request.
        EXPECT_EQ(windows->restores(), c.minimised ? std::vector<std::int64_t>{c.handle} : std::vector<std::int64_t>{});
        auto slept = sleeps->sleeps();
        // The fake brings the window forward at once, so the first check succeeds and just the
        // closing 50 ms wait remains.
        EXPECT_EQ(std::vector(slept.begin() + before, slept.end()), checks_then_settle(0));
        EXPECT_TRUE(log.matching("[focus]").empty());
    }
}

TEST_F(Win, RefocusChecksTwentyTimesThenWarns) {
    vesk_test::LogCapture log;
    open(42, k_other_pid);
    open(1, k_our_pid);
    windows->set_foreground(1);
    // Window 1 now stays in front however often activation is asked for, so each check fails.
    windows->set_activation_works(false);
    // Taken as a starting value, so that looks made before the call do not count towards the
    // twenty.
    const int queries_before = windows->foreground_queries();

    EXPECT_FALSE(win::refocus_previous_window("42"));
    EXPECT_EQ(windows->foreground_queries() - queries_before, 20);
    // Twenty waits of 25 ms and one of 50 ms: the caller is held for 550 ms in the worst case.
    EXPECT_EQ(sleeps->sleeps(), checks_then_settle(20));
    EXPECT_EQ(log.matching(k_not_in_front_line).size(), 1u);
    // Window 42 still exists, so the two warnings must not be mixed up.
    EXPECT_FALSE(log.contains(k_gone_line));
}

TEST_F(Win, RefocusSucceedsWhenTheWindowArrivesLate) {
    open(42, k_other_pid);
    open(1, k_our_pid);
    windows->set_foreground(1);
    windows->set_activation_works(false);
    // The window manager acts on the request while the third check waits.
    sleeps->on_sleep = [this](std::size_t n) {
        // Changes the front window directly, since activation is switched off in the fake.
        if (n == 3) windows->set_foreground(42);
    };
    EXPECT_TRUE(win::refocus_previous_window("42"));
    // The third 25 ms wait ends with the window in place, so the fourth check succeeds and the 50
    // ms wait follows. Stopping after three waits shows that the call does not use up its twenty
    // checks.
    EXPECT_EQ(sleeps->sleeps(), checks_then_settle(3));
}

namespace {

// A facility whose first activation request cannot be sent.
class FirstActivationFails final : public vesk::platform::WindowSystem {
public:
    // Shares the fake with the fixture. Calls are passed on to it, so the test can go on opening
    // windows and reading the records there.
    explicit FirstActivationFails(std::shared_ptr<FakeWindowSystem> inner) : m_inner(std::move(inner)) {}
    std::optional<TopLevelWindow> foreground_window() override { return m_inner->foreground_window(); }
    bool window_exists(std::int64_t h) override { return m_inner->window_exists(h); }
    bool is_minimized(std::int64_t h) override { return m_inner->is_minimized(h); }
    void restore_window(std::int64_t h) override { m_inner->restore_window(h); }
    bool activate_window(std::int64_t h) override {
        ++requests;
        // The first request stops here and never reaches the fake, so the fake's activation list
        // holds later requests alone. The count above includes both kinds.
        return requests > 1 && m_inner->activate_window(h);
    }
    std::expected<std::string, std::string> process_image_path(std::uint32_t pid) override {
        return m_inner->process_image_path(pid);
    }
    std::uint32_t current_process_id() override { return m_inner->current_process_id(); }
    int requests = 0;

private:
    std::shared_ptr<FakeWindowSystem> m_inner;
};

}  // namespace

TEST_F(Win, RefocusAsksAgainWhenTheFirstRequestFails) {
    open(42, k_other_pid);
    auto wrapper = std::make_shared<FirstActivationFails>(windows);
    vesk::platform::install_window_system(wrapper);
    EXPECT_TRUE(win::refocus_previous_window("42"));
    // One request that failed and one that worked: a failed request is repeated, and a successful
    // one is not.
    EXPECT_EQ(wrapper->requests, 2);
    EXPECT_EQ(windows->activations(), std::vector<std::int64_t>{42});
}

TEST_F(Win, TheWatcherReportsEachNewWindowOfAnotherProgramOnce) {
    std::vector<std::string> reported;
    // The callback receives the own key beside the window key, so it can tell the two apart
    // without looking anything up.
    hotkey::FocusWatch watch(own_key, [&](const std::string& own, const std::string& key) {
        EXPECT_EQ(own, own_key);
        reported.push_back(key);
    });
    open(10, k_other_pid);
    open(11, k_our_pid);
    open(12, 3000);

    // Each step sets the front window and polls once. The list is the full history so far, so a
    // step that reports nothing repeats the list of the step before.
    struct Step {
        std::optional<std::int64_t> front;  // none: no window in front
        std::vector<std::string> after;
    };
    // For these results the watch has to remember the last handle even when it is ours, and to
    // keep that memory while nothing is in front.
    const Step steps[] = {
        {std::nullopt, {}},
        {10, {"10"}},
        {10, {"10"}},                     // the same window again
        {11, {"10"}},                     // ours: never reported
        {10, {"10", "10"}},               // back from ours: the handle changed twice
        {std::nullopt, {"10", "10"}},     // nothing in front changes nothing...
        {10, {"10", "10"}},               // ...so the same window is not new
        {12, {"10", "10", "12"}},
    };
    int i = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE("step " + std::to_string(i++));
        if (s.front)
            windows->set_foreground(*s.front);
        else
            windows->clear_foreground();
        // The watch is driven by hand here, with no thread and no waiting, so each step has
        // exactly one look.
        watch.poll();
        EXPECT_EQ(reported, s.after);
    }
}

// Waits, in real time, until the condition holds or a minute has passed.
static bool soon(const std::function<bool()>& done) {
    // Uses the real steady clock, not the installed one: sleeps on the fake return at once and
    // would show up in the list that the tests compare.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    // Asked once more, so a condition that came true during the last wait still counts.
    return done();
}

TEST_F(Win, TheWatcherThreadLooksAtEveryAnnouncedChangeAndSleepsOnNothingElse) {
    open(10, k_other_pid);
    open(12, 3000);
    // The callback writes the list on the watcher thread while the test reads it here, so both
    // sides take this lock.
    std::mutex mutex;
    std::vector<std::string> reported;
    const auto seen = [&] {
        std::lock_guard lock(mutex);
        return reported;
    };
    // Declared after the lock and the list it uses. If an assertion leaves the test early, the
    // jthread is destroyed first, which asks it to stop and joins it while both are still alive.
    std::jthread watcher([&](std::stop_token stop) {
        hotkey::focus_watch_thread(
            own_key,
            [&](const std::string&, const std::string& key) {
                std::lock_guard lock(mutex);
                reported.push_back(key);
            },
            std::move(stop));
    });
    // The first look finds nothing in front.
    ASSERT_TRUE(soon([&] { return windows->foreground_queries() == 1; }));
    // Each change waits until the previous one has been seen. Two changes in quick succession
    // could be covered by a single look, and then the count of three, one first look and two
    // changes, would not hold.
    windows->set_foreground(10);
    ASSERT_TRUE(soon([&] { return seen() == std::vector<std::string>{"10"}; }));
    windows->set_foreground(12);
    ASSERT_TRUE(soon([&] { return seen() == std::vector<std::string>{"10", "12"}; }));
    // The thread is waiting for an announcement at this point. The stop request has to end that
    // wait, or the join would never return.
    watcher.request_stop();
    watcher.join();
    // One look per change, and never a sleep on the clock in between.
    EXPECT_EQ(windows->foreground_queries(), 3);
    EXPECT_TRUE(sleeps->sleeps().empty());
}

TEST_F(Win, WithoutAnnouncementsTheWatcherThreadLooksFourTimesASecond) {
    // Without announcements the thread falls back to sleeping on the installed clock between
    // looks, which is how the test can see it at work.
    windows->set_announces_changes(false);
    open(10, k_other_pid);
    windows->set_foreground(10);
    std::jthread watcher([&](std::stop_token stop) {
        hotkey::focus_watch_thread(own_key, hotkey::remember_external_window, std::move(stop));
    });
    // The fixture's sleeps return at once: the watcher looks again after each.
    ASSERT_TRUE(soon([&] { return sleeps->sleeps().size() >= 2; }));
    watcher.request_stop();
    watcher.join();
    // The thread goes on looping until it is stopped, so the number of sleeps is not fixed and
    // just the first is compared.
    EXPECT_EQ(sleeps->sleeps().front(), hotkey::k_focus_poll_interval);
    // A lower bound for the same reason: the sleeps return at once, and nothing limits how many
    // looks fit in before the stop.
    EXPECT_GE(windows->foreground_queries(), 2);
    EXPECT_EQ(win::last_external_app(), "10");
}

TEST_F(Win, OnlyOtherProgramsWindowsBecomeTheLastExternalWindow) {
    // The callback stores the key it is given, with no check that such a window is open: there is
    // no window 501 in the fake. The stored value outlives a single test, so this one starts by
    // setting its own.
    hotkey::remember_external_window(own_key, "501");
    EXPECT_EQ(win::last_external_app(), "501");
    // An empty key and the own key are both ignored, so a paste target found earlier is not lost
    // when one of our windows comes forward.
    hotkey::remember_external_window(own_key, "");
    hotkey::remember_external_window(own_key, own_key);
    EXPECT_EQ(win::last_external_app(), "501");

    // The watcher with the real callback, as the thread runs it.
    hotkey::FocusWatch watch(own_key, hotkey::remember_external_window);
    open(502, k_other_pid);
    open(503, k_our_pid);
    windows->set_foreground(502);
    watch.poll();
    EXPECT_EQ(win::last_external_app(), "502");
    windows->set_foreground(503);
    watch.poll();
    // Our window 503 is in front now, yet 502 stays remembered.
    EXPECT_EQ(win::last_external_app(), "502");
}

TEST_F(Win, PackagedPathIsThePathItself) {
    // The path is returned as it stands, be it a folder, a settings address or an empty string.
    for (const char* path : {"/home/u/.local/share/com.plinox.vesk", "ms-settings:privacy-microphone", ""})
        EXPECT_EQ(win::packaged_path(path), path);
}

namespace {

// Points XDG_CONFIG_HOME at a private folder for one test.
class PrivateXdgConfigHome {
public:
    PrivateXdgConfigHome() {
        // Stays empty when the variable was not set, so the destructor can remove it again.
        // Putting back an empty string would not be the same as unset.
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) m_previous = old;
        setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    }
    // The body runs before the members are destroyed, so the variable no longer points at the
    // folder when the folder object goes.
    ~PrivateXdgConfigHome() {
        if (m_previous)
            setenv("XDG_CONFIG_HOME", m_previous->c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
    }
    vesk_test::TempDir dir;

private:
    std::optional<std::string> m_previous;
};

// The identifier gives the autostart file its name, and the product name appears inside it in the
// Name line.
vesk::shell::Identity test_identity() {
    vesk::shell::Identity id;
    id.product_name = "Vesk";
    id.identifier = k_app_id;
    id.description = "Desktop voice-to-text dictation tool";
    return id;
}

}  // namespace

TEST_F(Win, StartAtLogInWritesAndRemovesTheAutostartEntry) {
    PrivateXdgConfigHome home;
    const auto id = test_identity();
    // The XDG autostart folder lies directly under XDG_CONFIG_HOME, which is why overriding that
    // variable keeps the real log-in settings out of the test.
    const auto entry = home.dir / (std::string("autostart/") + k_app_id + ".desktop");

    EXPECT_EQ(win::startup_task_enabled(id), false);
    ASSERT_TRUE(win::set_startup_task(id, true));
    EXPECT_EQ(win::startup_task_enabled(id), true);
    const auto text = vesk_test::read_file(entry);
    // The link leads to the running test program, and that is the path the entry has to start.
    // This makes the test depend on Linux's /proc.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe").string();
    // The line breaks on both sides make this a whole-line match, so an argument after the path
    // would fail it.
    EXPECT_NE(text.find("\nExec=" + exe + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nName=Vesk\n"), std::string::npos) << text;

    ASSERT_TRUE(win::set_startup_task(id, false));
    EXPECT_EQ(win::startup_task_enabled(id), false);
    // Switching off deletes the entry; it does not stay behind marked as disabled.
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_TRUE(win::set_startup_task(id, false)) << "switching off twice is fine";
}

TEST_F(Win, StartAtLogInFailuresCarryThePrefix) {
    PrivateXdgConfigHome home;
    // A file where the autostart folder belongs: the entry cannot be written.
    vesk_test::write_file(home.dir / "autostart", "not a folder");
    auto on = win::set_startup_task(test_identity(), true);
    // ASSERT and not EXPECT, because the error may be read only when the result holds one.
    ASSERT_FALSE(on);
    // Just the prefix is compared, so the rest of the message is free to change.
    EXPECT_TRUE(on.error().starts_with("startup task: ")) << on.error();
}

namespace {

// Sets TZ for one test and puts it back.
class ZoneOverride {
public:
    explicit ZoneOverride(const char* zone) {
        if (const char* old = std::getenv("TZ")) m_previous = old;
        setenv("TZ", zone, 1);
        // The C library need not read TZ again by itself in localtime_r, so a change takes effect
        // reliably after tzset. The destructor repeats the call for the same reason.
        tzset();
    }
    ~ZoneOverride() {
        if (m_previous)
            setenv("TZ", m_previous->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> m_previous;
};

}  // namespace

TEST(WinUtcOffset, OffsetOfTheZoneAtTheInstantGiven) {
    struct Case {
        const char* zone;
        std::int64_t unix_ms;
        std::optional<std::int32_t> minutes;
    };
    // One millisecond is 10,000 ticks of 100 ns. The division rounds down to 922,337,203,685,477
    // ms, whose ticks still fit in 64 bits, while one more millisecond does not.
    constexpr std::int64_t k_max_ms = std::numeric_limits<std::int64_t>::max() / 10000;
    // Seconds in old offsets are cut off towards zero. Amsterdam's 0:19:32 gives 19, where
    // rounding would give 20, and New York's -4:56:02 gives -296, where rounding down would give
    // -297.
    const Case cases[] = {
        {"Asia/Kolkata", 1'700'000'000'000, 330},
        {"Asia/Kolkata", -1, 330},                               // just before 1970
        {"UTC", 1'700'000'000'000, 0},
        {"Europe/Berlin", 1'705'320'000'000, 60},               // 2024-01-15, winter
        {"Europe/Berlin", 1'721'044'800'000, 120},              // 2024-07-15, summer
        {"Europe/Berlin", 1'711'846'799'999, 60},               // the last ms before the change...
        {"Europe/Berlin", 1'711'846'800'000, 120},              // ...2024-03-31 01:00 UTC
        {"America/St_Johns", 1'705'320'000'000, -210},          // half an hour, west
        {"America/New_York", -3'000'000'000'000, -296},         // 1874, local mean time -4:56:02
        {"Europe/Amsterdam", -1'608'249'600'000, 19},           // 1919-01-15, +0:19:32
        {"Asia/Kolkata", -11'644'473'600'000, 353},             // 1601-01-01, the first instant
        {"Asia/Kolkata", -11'644'473'600'001, std::nullopt},    // before it
        {"Asia/Kolkata", k_max_ms, 330},
        {"Asia/Kolkata", k_max_ms + 1, std::nullopt},           // 100 ns ticks overflow
        {"Asia/Kolkata", std::numeric_limits<std::int64_t>::min(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " at " + std::to_string(c.unix_ms));
        // Lives for one pass of the loop, so the earlier zone is back before the next row sets its
        // own.
        ZoneOverride zone(c.zone);
        EXPECT_EQ(win::local_utc_offset_minutes(c.unix_ms), c.minutes);
    }
}
