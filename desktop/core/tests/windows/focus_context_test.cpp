// Tone and focus context on the fake window facility: the tone rules, the
// snapshot taken when a recording is announced, and the check of a pending
// correction.
#include "windows/focus_context.h"

#include <gtest/gtest.h>

#include "config/store.h"
#include "app/state.h"
#include "platform/fake/fake_window_system.h"
#include "support/app_state_fixture.h"
#include "support/log_capture.h"
#include "support/shell_harness.h"
#include "util/clock.h"
#include "windows/desktop_functions.h"

using namespace vesk_lib;
using namespace std::chrono_literals;
using vesk::platform::FakeWindowSystem;
using vesk::platform::TopLevelWindow;

namespace {

constexpr std::uint32_t k_our_process = 1000;
constexpr std::uint32_t k_other_process = 2000;

// Sets the app and the process to the same name, as for a program that is not renamed.
lib::ScreenContext context(std::string app, std::string title = {}) {
    lib::ScreenContext c;
    c.app = std::move(app);
    c.process = c.app;
    c.window_title = std::move(title);
    return c;
}

// The tone texts as the speech service expects them.
constexpr std::string_view k_messaging = "casual and concise — the user is typing in a messaging app";
constexpr std::string_view k_email = "professional and properly formatted — the user is composing an email";
constexpr std::string_view k_code = "plain text with minimal formatting — the user is in a code editor or terminal";
constexpr std::string_view k_documents = "clear and well-structured — the user is writing in a document or notes app";
constexpr std::string_view k_browser_mail =
    "professional and properly formatted — the user is composing an email in the browser";
constexpr std::string_view k_browser_chat = "casual and concise — the user is in a web messaging app";
constexpr std::string_view k_browser_dev = "technical and precise — the user is on a developer platform";
constexpr std::string_view k_browser = "neutral tone — the user is in a web browser";
// The fallback when no rule holds, including an empty app name.
constexpr std::string_view k_neutral = "neutral tone";

}  // namespace

TEST(FocusTone, TheFirstRuleThatHoldsGivesTheTone) {
    struct Case {
        const char* app;
        const char* title;
        std::string_view tone;
    };
    // App names match on a part of the name, so the order of the rules decides when two of them
    // fit: "spark-mail-chrome" fits email and browser, and email wins. For browsers the title then
    // picks the tone, compared in lower case. In "İNBOX" the lowered i is followed by a combining
    // dot, which breaks up the word "inbox", so the plain browser tone remains.
    const Case cases[] = {
        {"slack", "", k_messaging},
        {"telegram-desktop", "", k_messaging},
        {"outlook", "", k_email},
        {"thunderbird", "", k_email},
        {"vscode", "", k_code},
        {"jetbrains-idea", "", k_code},
        {"alacritty", "", k_code},
        {"kitty", "", k_code},
        {"obsidian", "", k_documents},
        {"winword", "", k_documents},
        {"docs.example-office", "", k_documents},
        {"gnome-notes", "", k_documents},
        {"firefox", "Inbox (3) - Gmail", k_browser_mail},
        {"chrome", "OUTLOOK web", k_browser_mail},
        {"brave", "general | Slack", k_browser_chat},
        {"msedge", "Pull request #12 · GitHub", k_browser_dev},
        {"chrome", "ΓΙΤΗUB", k_browser},  // Greek letters only look alike
        {"firefox", "İNBOX — GİTHUB", k_browser},  // İ lower-cases to i + a combining dot
        {"firefox", "Wikipedia", k_browser},
        {"spark-mail-chrome", "", k_email},  // email before browser
        {"archive-manager", "", k_browser},  // contains "arc"
        {"libreoffice-calc", "", k_neutral},
        {"gnome-terminal-server", "", k_neutral},
        {"", "", k_neutral},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.app) + " / " + c.title);
        EXPECT_EQ(hotkey::tone_for_app(context(c.app, c.title)), c.tone);
    }
}

namespace {

// Runs the shell harness with an in-memory state on top of the fake window facility and a manual
// clock, and puts the earlier facility and clock back after each test.
class Focus : public ::testing::Test {
protected:
    void SetUp() override {
        previous_windows = vesk::platform::window_system();
        vesk::platform::install_window_system(windows);
        previous_clock = clock::install_clock(clock_);
        windows->set_current_process_id(k_our_process);
        win::set_own_app_id("com.plinox.vesk.test");
        own_key = win::own_app_id();
        // The fakes are in place before the state is made and the shell starts, so neither sees
        // the real desktop. Both calls return an error text, and an empty one means success.
        ASSERT_EQ(vesk_test::manage_memory_state(h, state), "");
        ASSERT_EQ(h.start(), "");
    }
    void TearDown() override {
        // The shell stops first, while the fakes it may still be using are installed.
        h.stop();
        clock::install_clock(previous_clock);
        vesk::platform::install_window_system(previous_windows);
    }

    // The path belongs to the process, not to the window, so a second call with the same process
    // id changes the program's name for both windows. The class is a fixed dummy.
    void front(std::int64_t handle, std::uint32_t pid, const std::string& exe_path, std::string title) {
        windows->set_process_path(pid, exe_path);
        windows->open_window(TopLevelWindow{handle, pid, std::move(title), "Class"});
        windows->set_foreground(handle);
    }
    // Stores a correction dated back by the given age on the monotonic clock. The manual clock
    // makes that age exact, and the test of the five-minute limit relies on this to the
    // millisecond.
    void pend(std::string window_key, std::int64_t age_ms) {
        state->pending_correction->set(lib::CorrectionSnapshot{
            .inserted_text = "hello", .field_text = "hello", .window_key = std::move(window_key),
            .taken_at_ms = clock_->monotonic_ms() - age_ms});
    }

    std::shared_ptr<FakeWindowSystem> windows = std::make_shared<FakeWindowSystem>();
    std::shared_ptr<vesk::platform::WindowSystem> previous_windows;
    std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
    std::shared_ptr<clock::Clock> previous_clock;
    std::string own_key;
    vesk_test::ShellHarness h;
    std::shared_ptr<lib::AppState> state;
};

}  // namespace

TEST_F(Focus, ScreenContextRenamesAFewExecutables) {
    struct Case {
        const char* path;
        const char* app;
        const char* process;
        std::string_view tone;
    };
    // Renaming compares the whole name: code becomes vscode, but codex stays as it is and gets the
    // neutral tone. The new names are the ones that the tone rules know.
    const Case cases[] = {
        {"C:\\Program Files\\WindowsApps\\olk.exe", "outlook", "olk", k_email},
        {"/usr/share/code/code", "vscode", "code", k_code},
        {"/usr/bin/codex", "codex", "codex", k_neutral},
        {"/usr/lib/Slack/SLACK", "slack", "slack", k_messaging},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        front(50, k_other_process, c.path, "Some title");
        const auto ctx = hotkey::app_key_for_process();
        EXPECT_EQ(ctx, (lib::ScreenContext{c.app, c.process, "Some title", ""}));
        EXPECT_EQ(hotkey::tone_for_app(ctx), c.tone);
        // Gives the name before renaming, so olk.exe is "olk" here although the context calls it
        // "outlook".
        EXPECT_EQ(hotkey::frontmost_app_name(), c.process);
    }
}

TEST_F(Focus, WithoutAWindowInFrontEverythingIsEmpty) {
    EXPECT_EQ(hotkey::app_key_for_process(), lib::ScreenContext{});
    EXPECT_EQ(hotkey::tone_for_app(hotkey::app_key_for_process()), k_neutral);
    // A placeholder in place of an empty string, unlike the app field of the context, which stays
    // empty.
    EXPECT_EQ(hotkey::frontmost_app_name(), "<unknown>");
    // A window whose program cannot be read has no name either.
    windows->open_window(TopLevelWindow{60, 4321, "x", "y"});
    // No path was set for process 4321, so its name cannot be looked up.
    windows->set_foreground(60);
    EXPECT_EQ(hotkey::frontmost_app_name(), "<unknown>");
}

TEST_F(Focus, SnapshotRecordsTheWindowAndItsContextAndTakesTheCorrection) {
    front(70, k_other_process, "/usr/bin/thunderbird", "Write: hello");
    // The correction names the window now in front and is one second old, so neither its age nor
    // its window rules it out.
    pend("70", 1000);
    // Called directly and not on a thread of its own, so the results are there when it returns.
    hotkey::focus_snapshot_thread(*h.handle);
    EXPECT_EQ(state->focus_window_key.get(), "70");
    EXPECT_EQ(state->last_screen_context.get(),
              (lib::ScreenContext{"thunderbird", "thunderbird", "Write: hello", ""}));
    // The correction is taken out of the state even though nothing could be learned from it.
    EXPECT_EQ(state->pending_correction->get(), std::nullopt);

    // One of our windows in front: the own key; nothing in front: none.
    front(71, k_our_process, "/opt/vesk/vesk", "Vesk");
    hotkey::focus_snapshot_thread(*h.handle);
    EXPECT_EQ(state->focus_window_key.get(), own_key);
    windows->clear_foreground();
    hotkey::focus_snapshot_thread(*h.handle);
    // With nothing in front the key is cleared. Keeping the old one would leave a window on record
    // that the user was no longer in.
    EXPECT_EQ(state->focus_window_key.get(), std::nullopt);
    EXPECT_EQ(state->last_screen_context.get(), lib::ScreenContext{});
}

TEST_F(Focus, CorrectionSnapshotSaysWhyNothingIsLearned) {
    front(80, k_other_process, "/usr/bin/gedit", "notes.txt");
    struct Case {
        const char* what;
        std::string key;
        std::int64_t age_ms;
        std::string line;
    };
    // The rows follow the order of the checks: age, then window, then reading the field. The age
    // limit lets exactly 300,000 ms pass, as the message about the window shows, and 300,001 ms is
    // too old but still prints 300s because the seconds are cut off. An empty key is printed as
    // none.
    const Case cases[] = {
        {"just over five minutes", "80", 300'001, "[correction] snapshot too old (300s), skipping"},
        {"301 seconds", "80", 301'000, "[correction] snapshot too old (301s), skipping"},
        {"exactly five minutes, other window", "81", 300'000,
         "[correction] the paste went to 81, the focus is now in 80 — skipping"},
        {"no key stored", "", 5'000, "[correction] the paste went to none, the focus is now in 80 — skipping"},
        {"same window", "80", 5'000, "[correction] can't read focused field — skipping"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each row, so the count of one line below belongs to this row alone.
        vesk_test::LogCapture log;
        pend(c.key, c.age_ms);
        hotkey::correction_snapshot(*state);
        EXPECT_EQ(state->pending_correction->get(), std::nullopt) << "the snapshot is dropped in every case";
        EXPECT_EQ(log.matching("[correction]").size(), 1u);
        EXPECT_TRUE(log.contains("[vesk_lib::hotkey::focus][INFO] " + c.line)) << c.line;
    }

    // An absent front window does not match the stored key and is treated like another window.
    windows->clear_foreground();
    vesk_test::LogCapture log;
    pend("80", 5'000);
    hotkey::correction_snapshot(*state);
    EXPECT_TRUE(log.contains("[correction] the paste went to 80, the focus is now in none — skipping"));

    // The call before this has already used up the correction. The new capture starts empty, so
    // the line just logged does not count against it.
    vesk_test::LogCapture quiet;
    hotkey::correction_snapshot(*state);
    EXPECT_TRUE(quiet.lines().empty()) << "no snapshot, no line";
}
