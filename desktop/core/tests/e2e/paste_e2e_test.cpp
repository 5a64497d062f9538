// Text insertion on a real X display: a GTK editor of ours holds the focus,
// the text goes in through the X11 clipboard and XTest key strokes, and the
// clipboard that xclip set before holds the same content again afterwards.
// The same editor's selection is copied out and the clipboard given back;
// xterm's selection, which it has no copy key for, is read from PRIMARY.
//
// Run inside a private test desktop: scripts/with-desktop ctest -L e2e.
// Without a display, xclip, xdotool or GTK for Python every test is skipped.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "injector/insertion.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_keyboard.h"
#include "platform/linux/x11_window_system.h"
#include "support/command_output.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace inj = vesk_lib::injector::linux;
using namespace std::chrono_literals;

const std::string k_paste_text = "Grüße, naïve café — 東京";
const std::string k_users_clipboard = "the user's own words";

bool have_tool(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::optional<std::string> python_with_gtk() {
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
        const std::string probe =
            std::string(candidate) + " -c \"import gi; gi.require_version('Gtk', '3.0')\" >/dev/null 2>&1";
        if (std::system(probe.c_str()) == 0) return std::string(candidate);
    }
    return std::nullopt;
}

using vesk_test::eventually;

using vesk_test::output_of;
using vesk_test::read_all;

std::string xclip_clipboard() { return output_of("xclip -selection clipboard -o -t UTF8_STRING 2>/dev/null"); }

// The focused program: text_target.py with its content file.
class TextTarget {
public:
    TextTarget(const std::string& python, std::filesystem::path content) : m_content(std::move(content)) {
        const std::string script = std::string(VESK_E2E_SUPPORT_DIR) + "/text_target.py";
        const std::string path = m_content.string();
        std::vector<char*> argv = {const_cast<char*>(python.c_str()), const_cast<char*>(script.c_str()),
                                   const_cast<char*>(path.c_str()), nullptr};
        if (::posix_spawnp(&m_pid, python.c_str(), nullptr, nullptr, argv.data(), environ) != 0) m_pid = -1;
    }
    ~TextTarget() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    TextTarget(const TextTarget&) = delete;
    TextTarget& operator=(const TextTarget&) = delete;

    // The X window id, once the window is on screen.
    std::optional<std::int64_t> wait_ready() const {
        const auto ready = std::filesystem::path(m_content.string() + ".ready");
        if (!eventually([&] { return std::filesystem::exists(ready); }, 20s)) return std::nullopt;
        return std::stoll(read_all(ready));
    }
    std::string content() const { return read_all(m_content); }

private:
    std::filesystem::path m_content;
    pid_t m_pid = -1;
};

class PasteDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no DISPLAY; run inside scripts/with-desktop";
        for (const char* tool : {"xclip", "xdotool"})
            if (!have_tool(tool)) GTEST_SKIP() << tool << " is missing (scripts/setup installs it)";
        python = python_with_gtk();
        if (!python) GTEST_SKIP() << "no GTK for Python to show the editor";

        clipboard = vesk::platform::make_x11_clipboard();
        primary = vesk::platform::make_x11_clipboard({.selection = vesk::platform::X11Selection::Primary});
        keyboard = vesk::platform::make_x11_keyboard();
        windows = vesk::platform::make_x11_window_system();
        ASSERT_TRUE(clipboard && primary && keyboard && windows) << "the X display cannot be opened";
        vesk::platform::install_clipboard(clipboard);
        vesk::platform::install_primary_selection(primary);
        vesk::platform::install_keyboard(keyboard);
        vesk::platform::install_window_system(windows);
        inj::reset_for_tests();
    }
    void TearDown() override {
        inj::wait_for_insertions();
        inj::reset_for_tests();
        vesk::platform::install_clipboard(nullptr);
        vesk::platform::install_primary_selection(nullptr);
        vesk::platform::install_keyboard(nullptr);
        vesk::platform::install_window_system(nullptr);
    }

    // Starts the editor and waits until it is the window in front.
    std::unique_ptr<TextTarget> focused_editor() {
        auto target = std::make_unique<TextTarget>(*python, temp / "content.txt");
        const auto xid = target->wait_ready();
        if (!xid) return nullptr;
        std::system(("xdotool windowactivate --sync " + std::to_string(*xid) + " >/dev/null 2>&1").c_str());
        const bool in_front = eventually([&] {
            auto front = windows->foreground_window();
            return front && front->handle == *xid;
        });
        return in_front ? std::move(target) : nullptr;
    }

    // The user's clipboard, set by another program as a user would.
    bool user_copies(const std::string& text) {
        const auto file = temp / "users_clipboard.txt";
        vesk_test::write_file(file, text);
        std::system(("xclip -selection clipboard -i " + file.string() + " >/dev/null 2>&1").c_str());
        // xclip's server process may take the selection just after xclip returns.
        return eventually([&] { return clipboard->read_text() == text; });
    }

    vesk_test::TempDir temp;
    std::optional<std::string> python;
    std::shared_ptr<vesk::platform::Clipboard> clipboard;
    std::shared_ptr<vesk::platform::Clipboard> primary;
    std::shared_ptr<vesk::platform::Keyboard> keyboard;
    std::shared_ptr<vesk::platform::WindowSystem> windows;
};

TEST_F(PasteDesktop, TheTextArrivesInTheFocusedEditorAndTheUsersClipboardComesBack) {
    auto editor = focused_editor();
    ASSERT_TRUE(editor) << "the editor did not come to the front";
    ASSERT_TRUE(user_copies(k_users_clipboard));

    ASSERT_EQ(inj::paste_text_into_focus(k_paste_text), vesk_lib::Status{});
    EXPECT_TRUE(eventually([&] { return editor->content() == k_paste_text; })) << "the editor holds: " << editor->content();

    inj::wait_for_insertions();
    EXPECT_EQ(xclip_clipboard(), k_users_clipboard);
    EXPECT_EQ(editor->content(), k_paste_text) << "the restore must not paste again";
}

TEST_F(PasteDesktop, TheEditorsSelectionIsCopiedAndTheUsersClipboardGivenBack) {
    auto editor = focused_editor();
    ASSERT_TRUE(editor) << "the editor did not come to the front";
    ASSERT_EQ(inj::paste_text_into_focus(k_paste_text), vesk_lib::Status{});
    ASSERT_TRUE(eventually([&] { return editor->content() == k_paste_text; }));
    inj::wait_for_insertions();
    ASSERT_TRUE(user_copies(k_users_clipboard));

    std::system("xdotool key --clearmodifiers ctrl+a >/dev/null 2>&1");
    EXPECT_EQ(inj::copy_selection(), k_paste_text);
    EXPECT_EQ(xclip_clipboard(), k_users_clipboard);

    // Nothing selected: nothing copied, and the clipboard is still the user's.
    std::system("xdotool key --clearmodifiers End >/dev/null 2>&1");
    EXPECT_EQ(inj::copy_selection(), std::nullopt);
    EXPECT_EQ(xclip_clipboard(), k_users_clipboard);
}

}  // namespace

namespace {

TEST_F(PasteDesktop, XtermsSelectionIsReadFromPrimaryWithoutAKeyOrTheClipboard) {
    if (!have_tool("xterm")) GTEST_SKIP() << "xterm is missing (scripts/setup installs it)";
    const auto recorded = temp / "xterm.txt";
    const std::string recorder = std::string(VESK_E2E_SUPPORT_DIR) + "/terminal_input.py";
    // Words on its screen for the mouse to select, then a program that
    // records every key the terminal sends it.
    const std::string shell = "printf 'hello there\\n'; exec /usr/bin/python3 " + recorder + " " + recorded.string();
    std::vector<std::string> args = {"xterm", "-e", "sh", "-c", shell};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawnp(&pid, "xterm", nullptr, nullptr, argv.data(), environ), 0);
    const std::shared_ptr<void> end_xterm(nullptr, [pid](void*) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    });
    const auto ready = std::filesystem::path(recorded.string() + ".ready");
    ASSERT_TRUE(eventually([&] { return !read_all(ready).empty(); }, 20s));
    const std::string xid = read_all(ready);
    std::system(("xdotool windowactivate --sync " + xid + " >/dev/null 2>&1").c_str());
    ASSERT_TRUE(user_copies(k_users_clipboard));

    // A double click on the first word selects it, and xterm owns PRIMARY.
    std::system(("xdotool mousemove --window " + xid + " 10 8 click --repeat 2 --delay 80 1 >/dev/null 2>&1").c_str());
    ASSERT_TRUE(eventually([&] { return primary->read_text() == "hello"; }));
    EXPECT_EQ(inj::copy_selection(), "hello");
    EXPECT_EQ(xclip_clipboard(), k_users_clipboard);
    EXPECT_EQ(read_all(recorded), "") << "no key was to reach the terminal";
}

}  // namespace
