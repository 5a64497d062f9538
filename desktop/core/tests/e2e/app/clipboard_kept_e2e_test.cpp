// The user's clipboard through dictations and the quit of the real
// application. On X11 a selection lives only as long as the program that
// owns it: the program the user copied from lets go when a paste takes the
// clipboard, so what comes back after the paste, and what is left at the
// quit, must be kept by something that outlives the application: the
// desktop's clipboard manager (here one of the tests' own) or, without
// one, the application's holder process.

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_session.h"
#include "e2e/support/selections.h"

using namespace std::chrono_literals;
using namespace vesk_e2e;

namespace {

const std::string k_kept_transcript = "the double heard this";
const std::string k_newer_copy = "copied right after the paste";

class ClipboardKept : public AppSession {
protected:
    void dictate() { dictate_a_take(vesk_lib::config::RecordingMode::PushToTalk); }

    // A quit as from the tray: a termination signal takes the same path.
    // What is kept was handed on before the process ends; how it ends is
    // not the matter here.
    void quit() {
        app->signal(SIGTERM);
        ASSERT_NE(app->wait_exit(60s), -1) << "the application did not end\n" << log_text();
        app.reset();
    }

    void activate(const std::string& xid) {
        ASSERT_TRUE(xdotool("windowactivate --sync " + xid + " >/dev/null 2>&1"));
        ASSERT_TRUE(eventually([&] { return output_of("xdotool getactivewindow").find(xid) != std::string::npos; },
                               30s))
            << "the focus is on \"" << output_of("xdotool getactivewindow getwindowname") << "\"";
    }

    // The dictated text lands while our window is in front: it is left on
    // the clipboard for the user to paste, and must outlive the quit too.
    void dictate_with_our_window_in_front() {
        const std::string main = output_of("xdotool search --onlyvisible --name '^Vesk$' 2>/dev/null | head -1");
        ASSERT_FALSE(main.empty()) << "the main window is not on screen";
        activate(main.substr(0, main.find('\n')));
        dictate();
        ASSERT_TRUE(eventually([&] { return clipboard_text() == k_kept_transcript; }, 60s))
            << "clipboard holds: \"" << clipboard_text() << "\"\n" << log_text();
    }
};

TEST_F(ClipboardKept, WithoutAClipboardManagerNothingTheUserHadCopiedIsLost) {
    sign_in(vesk_lib::config::RecordingMode::PushToTalk);
    launch();
    focus_editor();
    dictate();
    expect_dictated(k_kept_transcript);
    EXPECT_TRUE(eventually([&] { return !clipboard_owner->running(); }, 30s))
        << "the program the user copied from should have let go when the paste took the clipboard";
    quit();
    EXPECT_EQ(clipboard_text(), k_users_clipboard) << "the user's copy ended with the application";

    // The holder keeps no window and no lock of ours: the next start is a
    // first instance again. Its log begins afresh, so the start's lines
    // are its own.
    fs::rename(log_file(), dir / "first-run.log");
    launch();
    activate(editor_xid);
    const std::string before = editor_text();
    // A copy the user makes just after the paste is newer than the
    // clipboard the restore would put back. The restore comes a fixed time
    // after the paste, so the copy is made by the editor itself as the
    // pasted text lands, which no slowness of this test can put after it.
    vesk_test::write_file(fs::path(content().string() + ".copy-after-paste"), k_newer_copy);
    dictate();
    ASSERT_TRUE(eventually([&] { return editor_text() != before; }, 60s)) << log_text();
    ASSERT_TRUE(eventually([&] { return clipboard_text() == k_newer_copy; }, 30s))
        << "clipboard holds: \"" << clipboard_text() << "\"\n" << read_all(dir / "editor.txt");
    EXPECT_TRUE(eventually([&] { return log_count("[injector] clipboard restore") > 0; }, 30s)) << log_text();
    EXPECT_EQ(clipboard_text(), k_newer_copy) << "the restore went over a newer copy\n" << log_text();
    EXPECT_THAT(log_text(), ::testing::HasSubstr("[injector] clipboard restore (text) skipped"));

    dictate_with_our_window_in_front();
    quit();
    EXPECT_EQ(clipboard_text(), k_kept_transcript) << "the text left for the user ended with the application";
}

TEST_F(ClipboardKept, WithAClipboardManagerNothingTheUserHadCopiedIsLost) {
    std::string error;
    auto manager = vesk_test::TestClipboardManager::start(error);
    ASSERT_TRUE(manager) << error;
    sign_in(vesk_lib::config::RecordingMode::PushToTalk);
    launch();
    focus_editor();
    dictate();
    expect_dictated(k_kept_transcript);
    quit();
    EXPECT_EQ(clipboard_text(), k_users_clipboard) << "the user's copy ended with the application";

    // What the application itself holds at the quit goes to the manager.
    fs::rename(log_file(), dir / "first-run.log");
    launch();
    dictate_with_our_window_in_front();
    quit();
    EXPECT_EQ(manager->saves(), 1) << log_text();
    EXPECT_EQ(manager->saved_text(), k_kept_transcript);
    EXPECT_EQ(clipboard_text(), k_kept_transcript);
}

}  // namespace
