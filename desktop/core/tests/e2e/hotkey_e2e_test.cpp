// The hotkey on a real X display: keys typed with xdotool (XTest, as a
// user's keyboard would send them) reach the listener by their place on
// the keyboard, the dictation key arrives as a press and a release, and a
// combination's key is taken away from the focused window while its
// modifiers and every other key still reach it.
//
// Run inside a private test desktop: scripts/with-desktop ctest -L e2e.
// Without a display every test is skipped.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/app_config.h"
#include "hotkey/combinations.h"
#include "hotkey/key_codes.h"
#include "hotkey/listener.h"
#include "platform/linux/x11_keyboard.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

extern char** environ;

namespace vesk_lib::hotkey::listener {
namespace {

using namespace std::chrono_literals;
using vesk::platform::KeyChord;
using vesk::platform::KeyDirection;
using vesk::platform::KeyEvent;
using vesk::platform::X11Keyboard;

bool have_display() {
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

bool have_tool(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// xdotool with the arguments; true when it succeeded.
bool xdotool(const std::string& args) { return std::system(("xdotool " + args).c_str()) == 0; }

using vesk_test::eventually;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The interpreter that can show a GTK window: the system's, where python3-gi lives.
std::optional<std::string> python_with_gtk() {
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
        const std::string probe =
            std::string(candidate) + " -c \"import gi; gi.require_version('Gtk', '3.0')\" >/dev/null 2>&1";
        if (std::system(probe.c_str()) == 0) return std::string(candidate);
    }
    return std::nullopt;
}

// The focused program: a GTK window that logs the keys it receives.
class KeyTarget {
public:
    KeyTarget(const std::string& python, std::filesystem::path log) : m_log(std::move(log)) {
        const std::string script = std::string(VESK_E2E_SUPPORT_DIR) + "/key_target.py";
        const std::string log_path = m_log.string();
        std::vector<char*> argv = {const_cast<char*>(python.c_str()), const_cast<char*>(script.c_str()),
                                   const_cast<char*>(log_path.c_str()), nullptr};
        if (::posix_spawnp(&m_pid, python.c_str(), nullptr, nullptr, argv.data(), environ) != 0) m_pid = -1;
    }
    ~KeyTarget() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    KeyTarget(const KeyTarget&) = delete;
    KeyTarget& operator=(const KeyTarget&) = delete;

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream in(m_log);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // The X window id from the "ready" line, once the window is on screen.
    std::optional<std::string> wait_ready() const {
        std::optional<std::string> id;
        eventually(
            [&] {
                for (const auto& line : lines())
                    if (line.starts_with("ready ")) id = line.substr(6);
                return id.has_value();
            },
            60s);
        return id;
    }
    // Waits until a line after `from` equals the text, ignoring case.
    bool wait_line(std::size_t from, const std::string& text) const {
        return eventually(
            [&] {
                const auto all = lines();
                for (std::size_t i = from; i < all.size(); ++i)
                    if (lower(all[i]) == lower(text)) return true;
                return false;
            },
            30s);
    }
    std::vector<std::string> lines_from(std::size_t from) const {
        auto all = lines();
        return from < all.size() ? std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end())
                                 : std::vector<std::string>{};
    }
    bool started() const { return m_pid > 0; }

private:
    std::filesystem::path m_log;
    pid_t m_pid = -1;
};

bool contains_line(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return lower(l) == lower(text); });
}

class HotkeyDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_display()) GTEST_SKIP() << "no DISPLAY; run inside scripts/with-desktop";
        if (!have_tool("xdotool")) GTEST_SKIP() << "xdotool is missing (scripts/setup installs it)";
        reset_listener_state_for_tests();
        auto opened = X11Keyboard::open();
        ASSERT_TRUE(opened) << opened.error();
        keyboard = *opened;
        vesk::platform::install_keyboard(keyboard);
    }

    void TearDown() override {
        if (keyboard) keyboard->stop_hook();
        if (listener.joinable()) listener.join();
        vesk::platform::install_keyboard(nullptr);
        reset_listener_state_for_tests();
    }

    // The listener on the real keyboard with the settings' defaults: right
    // Ctrl dictates, Super+Shift+N/E/Y/P/D are the combinations.
    void start_listener_thread() {
        apply_hotkey_settings(config::default_app_config());
        auto [tx, rx] = channel::make_channel<HotkeyEvent>();
        receiver.emplace(std::move(rx));
        install_hotkey_sender(tx);
        listener = std::thread([tx = std::move(tx)]() mutable { run_listener(std::move(tx)); });
        ASSERT_TRUE(keyboard->wait_for_hook(30s));
    }

    // The next event; a busy machine may take its time to deliver it.
    std::optional<HotkeyEvent> next_event(std::chrono::milliseconds limit = 30s) {
        auto got = receiver->recv_for(limit);
        if (!got) return std::nullopt;
        return *got;
    }

    std::shared_ptr<X11Keyboard> keyboard;
    std::optional<HotkeyReceiver> receiver;
    std::thread listener;
};

TEST_F(HotkeyDesktop, TheDictationKeyArrivesAsPressAndRelease) {
    start_listener_thread();
    // xdotool holds the left-hand key of a modifier with every right-hand
    // one it types, so the left Ctrl is the key to dictate with here.
    set_hotkey_keycode(modifier_key_code("LeftControl"));
    ASSERT_TRUE(xdotool("keydown Control_L"));
    EXPECT_EQ(next_event(), HotkeyEvent::Pressed);
    ASSERT_TRUE(xdotool("keyup Control_L"));
    EXPECT_EQ(next_event(), HotkeyEvent::Released);

    // Another key while it is held is reported; an Alt held first stops it.
    ASSERT_TRUE(xdotool("keydown Control_L key c keyup Control_L"));
    EXPECT_EQ(next_event(), HotkeyEvent::Pressed);
    EXPECT_EQ(next_event(), HotkeyEvent::OtherKey);
    EXPECT_EQ(next_event(), HotkeyEvent::Released);
    ASSERT_TRUE(xdotool("keydown Alt_L keydown Control_L keyup Control_L keyup Alt_L key Escape"));
    EXPECT_EQ(next_event(), HotkeyEvent::Escape) << "nothing for the dictation key before it";
}

TEST_F(HotkeyDesktop, OurOwnCtrlVIsNeverTheDictationKey) {
    start_listener_thread();
    set_hotkey_keycode(modifier_key_code("LeftControl"));
    auto paste = [&] {
        for (auto [key, direction] : {std::pair{Key::ControlLeft, KeyDirection::Down}, {Key::V, KeyDirection::Down},
                                      {Key::V, KeyDirection::Up}, {Key::ControlLeft, KeyDirection::Up}})
            ASSERT_TRUE(keyboard->send_key(key, direction));
    };

    paste();
    EXPECT_EQ(next_event(300ms), std::nullopt) << "our strokes are no press";

    // The user (xdotool, on the XTest device our strokes use too) holds the
    // key across our Ctrl+V: the server drops our press of the held key and
    // lets our release go; the take is the user's until the user lets go.
    ASSERT_TRUE(xdotool("keydown Control_L"));
    EXPECT_EQ(next_event(), HotkeyEvent::Pressed);
    paste();
    EXPECT_EQ(next_event(300ms), std::nullopt) << "no release while the user holds the key, no other key";
    ASSERT_TRUE(xdotool("keyup Control_L"));
    EXPECT_EQ(next_event(), HotkeyEvent::Released);

    // And the user's next press counts at once.
    ASSERT_TRUE(xdotool("key Control_L"));
    EXPECT_EQ(next_event(), HotkeyEvent::Pressed);
    EXPECT_EQ(next_event(), HotkeyEvent::Released);
}

TEST_F(HotkeyDesktop, KeysArriveByTheirPlaceOnTheKeyboard) {
    struct Seen {
        std::mutex mutex;
        std::vector<KeyEvent> events;
    };
    auto seen = std::make_shared<Seen>();
    std::thread hook([&] {
        auto ran = keyboard->run_hook([seen](const KeyEvent& e) {
            std::lock_guard lock(seen->mutex);
            seen->events.push_back(e);
            return false;
        });
        EXPECT_TRUE(ran) << ran.error();
    });
    ASSERT_TRUE(keyboard->wait_for_hook(30s));
    auto take = [&] {
        std::lock_guard lock(seen->mutex);
        return std::exchange(seen->events, {});
    };
    // Waits until the key went down and up again, whoever sent it.
    auto wait_stroke = [&](Key key) {
        auto is = [key](KeyDirection direction) {
            return [key, direction](const KeyEvent& e) { return e.key == key && e.direction == direction; };
        };
        return eventually(
            [&] {
                std::lock_guard lock(seen->mutex);
                const auto& e = seen->events;
                const auto down = std::find_if(e.begin(), e.end(), is(KeyDirection::Down));
                return down != e.end() && std::find_if(down, e.end(), is(KeyDirection::Up)) != e.end();
            },
            30s);
    };
    // Strokes arrive in the order they were typed: once a stroke typed after
    // the case's is in, every stroke of the case is, the strays xdotool adds
    // with it too. F2 is no key of the cases.
    auto all_arrived = [&] {
        if (!xdotool("key F2")) return false;
        return wait_stroke(Key::F2);
    };

    const std::pair<const char*, Key> cases[] = {
        {"a", Key::A},
        {"p", Key::P},
        {"1", Key::Digit1},
        {"0", Key::Digit0},
        {"grave", Key::Backquote},
        {"bracketleft", Key::BracketLeft},
        {"backslash", Key::Backslash},
        {"BackSpace", Key::Backspace},
        {"Return", Key::Return},
        {"Escape", Key::Escape},
        {"F1", Key::F1},
        {"F12", Key::F12},
        {"Home", Key::Home},
        {"Delete", Key::Delete},
        {"Left", Key::ArrowLeft},
        {"KP_Enter", Key::NumpadEnter},
        {"Shift_L", Key::ShiftLeft},
        {"Shift_R", Key::ShiftRight},
        {"Control_L", Key::ControlLeft},
        {"Control_R", Key::ControlRight},
        {"Alt_L", Key::AltLeft},
        {"Alt_R", Key::AltGr},
        {"Super_L", Key::MetaLeft},
        {"Super_R", Key::MetaRight},
    };
    for (const auto& [keysym, key] : cases) {
        SCOPED_TRACE(keysym);
        take();
        ASSERT_TRUE(xdotool(std::string("key ") + keysym));
        // With a right-hand modifier xdotool also strokes the left-hand
        // one; the key itself must be among what arrived.
        EXPECT_TRUE(wait_stroke(key));
        ASSERT_TRUE(all_arrived()) << "F2 typed after the case never arrived";
    }

    // Our own simulated strokes come back through the hook, marked as ours;
    // the same key typed by another program right after is not.
    take();
    ASSERT_TRUE(keyboard->send_key(Key::V, KeyDirection::Down));
    ASSERT_TRUE(keyboard->send_key(Key::V, KeyDirection::Up));
    ASSERT_TRUE(wait_stroke(Key::V));
    using vesk::platform::KeyOrigin;
    EXPECT_EQ(take(), (std::vector<KeyEvent>{{Key::V, KeyDirection::Down, KeyOrigin::Own},
                                             {Key::V, KeyDirection::Up, KeyOrigin::Own}}));
    ASSERT_TRUE(xdotool("key v"));
    ASSERT_TRUE(wait_stroke(Key::V));
    EXPECT_EQ(take(), (std::vector<KeyEvent>{{Key::V, KeyDirection::Down}, {Key::V, KeyDirection::Up}}));

    keyboard->stop_hook();
    hook.join();
}

TEST_F(HotkeyDesktop, ACombinationsKeyIsSwallowedWhateverTheLocks) {
    const auto python = python_with_gtk();
    if (!python) GTEST_SKIP() << "python3-gi is missing (scripts/setup installs it)";
    start_listener_thread();
    vesk_test::TempDir dir;
    KeyTarget target(*python, dir / "keys.log");
    ASSERT_TRUE(target.started());
    const auto window = target.wait_ready();
    ASSERT_TRUE(window) << "the target window did not show";
    ASSERT_TRUE(xdotool("windowactivate --sync " + *window));
    // The window has the focus once a key typed now reaches it.
    ASSERT_TRUE(eventually(
        [&] {
            const auto mark = target.lines().size();
            xdotool("key q");
            return target.wait_line(mark, "release q");
        },
        60s));

    struct Case {
        const char* what;
        const char* lock_key;  // toggled on before and off after
    };
    const Case cases[] = {{"no lock", nullptr}, {"Caps Lock on", "Caps_Lock"}, {"Num Lock on", "Num_Lock"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.lock_key) {
            ASSERT_TRUE(xdotool(std::string("key ") + c.lock_key));
        }
        while (next_event(0ms)) {
        }

        std::size_t mark = target.lines().size();
        ASSERT_TRUE(xdotool("key super+shift+p"));
        ASSERT_TRUE(xdotool("key w"));
        ASSERT_TRUE(target.wait_line(mark, "release w"));
        auto seen = target.lines_from(mark);
        EXPECT_TRUE(contains_line(seen, "press Super_L")) << "the modifiers reach the window";
        EXPECT_TRUE(contains_line(seen, "press Shift_L"));
        EXPECT_FALSE(contains_line(seen, "press p")) << "the combination's key does not";
        EXPECT_FALSE(contains_line(seen, "release p"));
        EXPECT_EQ(next_event(), HotkeyEvent::Repaste);

        // Other modifiers are another chord: Super+P is the window's, and
        // the listener reports nothing for it. The combination typed after it
        // is reported next, so nothing for Super+P can come after this check.
        mark = target.lines().size();
        ASSERT_TRUE(xdotool("key super+p"));
        ASSERT_TRUE(target.wait_line(mark, "release p"));
        seen = target.lines_from(mark);
        EXPECT_TRUE(contains_line(seen, "press p"));
        ASSERT_TRUE(xdotool("key super+shift+n"));
        EXPECT_EQ(next_event(), HotkeyEvent::Rewrite) << "an event for Super+P came first";

        if (c.lock_key) {
            ASSERT_TRUE(xdotool(std::string("key ") + c.lock_key));
        }
    }
}

TEST_F(HotkeyDesktop, AChordAnotherProgramHoldsIsReportedByName) {
    auto opened = X11Keyboard::open();
    ASSERT_TRUE(opened) << opened.error();
    auto other = *opened;  // another program on the same display
    const KeyChord ctrl_alt_k{.key = Key::K, .ctrl = true, .meta = false, .shift = false, .alt = true};
    ASSERT_TRUE(other->set_swallowed_chords({ctrl_alt_k}));

    vesk_test::LogCapture log;
    set_combo(ComboAction::Rewrite,
              config::Combo{.keycode = 40, .ctrl = true, .cmd = false, .shift = false, .alt = true});
    EXPECT_EQ(
        log.matching("[hotkey] combination keys stay with other programs: Ctrl+Alt+KeyK is taken by another program")
            .size(),
        1u);
    set_combo(ComboAction::Prompt,
              config::Combo{.keycode = 14, .ctrl = true, .cmd = false, .shift = true, .alt = false});
    EXPECT_EQ(log.matching("stay with other programs").size(), 1u) << "a refusal is reported once";

    // The other way round: what we hold, the other program cannot take.
    auto refused = other->set_swallowed_chords(
        {ctrl_alt_k, KeyChord{.key = Key::E, .ctrl = true, .meta = false, .shift = true, .alt = false}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Ctrl+Shift+KeyE is taken by another program");
}

}  // namespace
}  // namespace vesk_lib::hotkey::listener
