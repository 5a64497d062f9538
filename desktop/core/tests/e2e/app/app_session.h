#pragma once
// The real application on a real (virtual) desktop, as a returning user
// runs it: the dictation key is pressed with xdotool while the microphone
// of a private PulseAudio server plays a take, the speech service is a local
// double, and the session is found the way a returning user's is: a token
// in a real Secret Service (gnome-keyring on a private D-Bus bus) and the
// provider tag in config.db.
//
// Needs DISPLAY (scripts/with-desktop), pulseaudio, gnome-keyring-daemon,
// dbus-daemon, xdotool, xclip and Python with GTK; a test skips without them.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/session.h"
#include "config/app_config.h"
#include "config/settings.h"
#include "config/store.h"
#include "db/sqlite.h"
#include "platform/linux/secret_service.h"
#include "support/command_output.h"
#include "support/pulse_server.h"
#include "support/service_double.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifndef VESK_BINARY
#error "VESK_BINARY must name the application binary"
#endif

namespace vesk_e2e {

// The application under test: this build's, or another build of the same
// sources named by VESK_E2E_APP (the sanitizer pass runs its own binary
// under these tests rather than building them a second time).
inline const char* app_binary() {
    const char* other = std::getenv("VESK_E2E_APP");
    return other != nullptr && *other != '\0' ? other : VESK_BINARY;
}

// The name the application goes by on the accessibility bus: its program
// name, which is its file's name, so a copy of another build named otherwise
// is found under that name.
inline std::string app_program_name() { return fs::path(app_binary()).filename().string(); }

inline const std::string k_app_id = "com.plinox.vesk";
inline const std::string k_users_clipboard = "what the user had copied";
inline const std::string k_overlay_title = "Vesk Overlay";
// A token of the double's making: a JSON Web Token whose subject is "user-e2e"
// (header and payload base64url, the signature is never checked here).
inline const std::string k_session_token =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1c2VyLWUyZSJ9.c2lnbmF0dXJl";

inline const fs::path k_support_dir = VESK_E2E_SUPPORT_DIR;

inline bool have_tool(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::optional<std::string> python_with_gtk() {
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
        const std::string probe =
            std::string(candidate) + " -c \"import gi; gi.require_version('Gtk', '3.0')\" >/dev/null 2>&1";
        if (std::system(probe.c_str()) == 0) return std::string(candidate);
    }
    return std::nullopt;
}

template <class F>
inline bool eventually(F condition, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

using vesk_test::output_of;
using vesk_test::read_all;

inline bool xdotool(const std::string& args) { return std::system(("xdotool " + args).c_str()) == 0; }

inline std::string clipboard_text() { return output_of("xclip -selection clipboard -o 2>/dev/null"); }

// A process this test started: its standard input may be fed once, its
// output goes to a file; ended with SIGTERM, then SIGKILL.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& output,
          const std::string& input = "") {
        int in_pipe[2] = {-1, -1};
        if (::pipe(in_pipe) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in_pipe[0], STDIN_FILENO);
            ::close(in_pipe[0]);
            ::close(in_pipe[1]);
            if (std::FILE* out = std::freopen(output.c_str(), "w", stdout)) ::dup2(::fileno(out), STDERR_FILENO);
            std::vector<std::string> a = args, e = env;
            std::vector<char*> argv, envp;
            for (auto& s : a) argv.push_back(s.data());
            argv.push_back(nullptr);
            for (auto& s : e) envp.push_back(s.data());
            envp.push_back(nullptr);
            ::execvpe(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in_pipe[0]);
        if (!input.empty()) (void)!::write(in_pipe[1], input.data(), input.size());
        ::close(in_pipe[1]);
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return m_pid; }
    bool running() {
        if (m_pid <= 0) return false;
        if (::waitpid(m_pid, &m_status, WNOHANG) == m_pid) {
            m_pid = -1;
            return false;
        }
        return true;
    }
    // Waits for the end; its exit code, or -1 after the time-out.
    int wait_exit(std::chrono::milliseconds limit) {
        if (m_pid <= 0) return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : 128 + WTERMSIG(m_status);
        if (!eventually([&] { return !running(); }, limit)) return -1;
        return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : 128 + WTERMSIG(m_status);
    }
    void signal(int sig) {
        if (m_pid > 0) ::kill(m_pid, sig);
    }
    void stop() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        if (wait_exit(5s) == -1 && m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &m_status, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
    int m_status = 0;
};

// The sanitizers' settings pass on too, so that a sanitized application run
// reports the way the test run asks.
inline std::vector<std::string> inherited_env() {
    std::vector<std::string> env;
    for (const char* name : {"PATH", "DISPLAY", "PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS", "ASAN_OPTIONS",
                             "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    return env;
}

// A voice-like take: a 180 Hz tone whose loudness rises and falls four
// times a second, as syllables do, so the speech gate hears speech.
inline void write_speech_like_wav(const fs::path& path, double seconds) {
    constexpr int rate = 16000;
    const auto frames = static_cast<std::uint32_t>(seconds * rate);
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + frames * 2);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(frames * 2);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double envelope = 0.55 + 0.45 * std::sin(2.0 * M_PI * 4.0 * t);
        const double v = 0.4 * envelope * std::sin(2.0 * M_PI * 180.0 * t);
        auto s = static_cast<std::int16_t>(std::lround(v * 32767.0));
        out.write(reinterpret_cast<const char*>(&s), 2);
    }
}

// One D-Bus session bus with an unlocked gnome-keyring answering the Secret
// Service on it, shared by every test here: libsecret keeps its connection
// to the first bus it meets for the life of the process.
class Keyring {
public:
    // Started on first use; stopped when the test program ends.
    static Keyring* instance() {
        if (!s_started) {
            s_started = true;
            auto k = std::unique_ptr<Keyring>(new Keyring());
            if (k->start()) s_keyring = std::move(k);
        }
        return s_keyring.get();
    }
    static void stop_all() { s_keyring.reset(); }
    static const std::string& failure() { return s_failure; }

    const std::string& bus() const { return m_bus; }

private:
    bool start() {
        for (const char* sub : {"home", "data", "config", "run"}) fs::create_directories(m_dir / sub);
        fs::permissions(m_dir / "run", fs::perms::owner_all);
        const fs::path bus_out = m_dir / "bus.txt";
        m_bus_daemon = std::make_unique<Child>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"},
            inherited_env(), bus_out);
        if (!eventually([&] { return read_all(bus_out).find('\n') != std::string::npos; }, 10s)) {
            s_failure = "dbus-daemon gave no address: " + read_all(bus_out);
            return false;
        }
        m_bus = read_all(bus_out);
        m_bus.erase(m_bus.find('\n'));

        std::vector<std::string> env = {"HOME=" + (m_dir / "home").string(),
                                        "XDG_DATA_HOME=" + (m_dir / "data").string(),
                                        "XDG_CONFIG_HOME=" + (m_dir / "config").string(),
                                        "XDG_RUNTIME_DIR=" + (m_dir / "run").string(),
                                        "DBUS_SESSION_BUS_ADDRESS=" + m_bus};
        if (const char* p = std::getenv("PATH")) env.push_back(std::string("PATH=") + p);
        // The password on standard input creates and unlocks the login keyring.
        m_daemon = std::make_unique<Child>(
            std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
            env, m_dir / "keyring.txt", "e2e-password\n");

        // From here on this process (and what it starts) talks to this bus.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", m_bus.c_str(), 1);
        // The daemon takes its bus name only once the login keyring is
        // unlocked; libsecret asked before that would see no service at all.
        const std::string owner_query =
            "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
            "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null";
        if (!eventually([&] { return output_of(owner_query).find("boolean true") != std::string::npos; }, 15s)) {
            s_failure = "gnome-keyring-daemon took no bus name: " + read_all(m_dir / "keyring.txt");
            return false;
        }
        const bool answered = eventually([] { return vesk::platform::SecretServiceStore::probe().has_value(); }, 15s);
        if (!answered) {
            s_failure = "the Secret Service does not answer: " + read_all(m_dir / "keyring.txt");
            return false;
        }
        return true;
    }

    vesk_test::TempDir m_dir;
    std::unique_ptr<Child> m_bus_daemon;
    std::unique_ptr<Child> m_daemon;
    std::string m_bus;
    static inline bool s_started = false;
    static inline std::unique_ptr<Keyring> s_keyring;
    static inline std::string s_failure;
};


// The object path the tray of "main-tray" is exported at.
inline const std::string k_tray_path = "/org/ayatana/NotificationItem/vesk_main_tray";

// The text as one word of a shell command.
inline std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Where a window is on the screen and its size, in pixels, as xdotool reads
// them (the position is the window's own, inside any frame).
struct WindowGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const WindowGeometry&) const = default;
};

inline std::optional<WindowGeometry> window_geometry(const std::string& xid) {
    std::istringstream lines(output_of("xdotool getwindowgeometry --shell " + xid + " 2>/dev/null"));
    WindowGeometry g;
    int found = 0;
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = line.substr(0, eq);
        int* field = name == "X" ? &g.x : name == "Y" ? &g.y : name == "WIDTH" ? &g.width : name == "HEIGHT" ? &g.height : nullptr;
        if (!field) continue;
        try {
            *field = std::stoi(line.substr(eq + 1));
            ++found;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    if (found != 4) return std::nullopt;
    return g;
}

inline std::ostream& operator<<(std::ostream& out, const WindowGeometry& g) {
    return out << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

// Whether the recording pill's window is mapped on screen. It is built
// visible once onboarding is done and stays up; the recording look is drawn
// by its view inside it.
inline bool pill_on_screen() {
    return !output_of("xdotool search --onlyvisible --name '^" + k_overlay_title + "$' 2>/dev/null").empty();
}

class AppSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
        if (!vesk_test::PulseServer::installed()) GTEST_SKIP() << "pulseaudio is missing";
        for (const char* tool : {"gnome-keyring-daemon", "dbus-daemon", "xdotool", "xclip", "xprop", "paplay"})
            if (!have_tool(tool)) GTEST_SKIP() << tool << " is missing (scripts/setup installs it)";
        python = python_with_gtk();
        if (!python) GTEST_SKIP() << "no GTK for Python to show the editor";
        keyring = Keyring::instance();
        ASSERT_NE(keyring, nullptr) << Keyring::failure();

        auto started = vesk_test::PulseServer::start();
        ASSERT_TRUE(started) << started.error();
        pulse = std::move(*started);

        for (const char* sub : {"home", "data", "state", "cache", "config", "run"}) fs::create_directories(dir / sub);
        fs::permissions(dir / "run", fs::perms::owner_all);
        fs::create_directories(db_path().parent_path());
        // Longer than any take: a dictation stops it once the application
        // has taken the take, however long that took.
        write_speech_like_wav(dir / "take.wav", 120.0);
        service.set_default("/dictate", vesk_test::Reply::json(200, R"({"text":"the double heard this"})"));
    }

    void TearDown() override {
        app.reset();
        editor.reset();
        clipboard_owner.reset();
    }

    fs::path db_path() const { return dir / "data" / k_app_id / "config.db"; }
    fs::path log_file() const { return dir / "state" / k_app_id / "logs/plinox.log"; }
    std::string log_text() const { return read_all(log_file()); }

    // A returning user's settings and session, written before the start.
    void sign_in(vesk_lib::config::RecordingMode mode) {
        auto opened = vesk_lib::config::open_app_db(db_path().string());
        ASSERT_TRUE(opened) << opened.error();
        auto record = vesk_lib::config::default_app_config();
        record.api_key = std::string(vesk_lib::auth::k_provider_tag);
        record.groq_api_key = "e2e@example.test";
        record.recording_mode = mode;
        // xdotool presses the left-hand Control cleanly; with the right-hand
        // one it strokes the left too.
        record.hotkey = "LeftControl";
        record.onboarding_completed = true;
        record.mute_speaker_during_dictation = false;
        record.audio_feedback = false;
        ASSERT_TRUE(vesk_lib::config::save_app_config(opened->conn, record));
        // Seen on an earlier run; unseen, the main window comes forward a few
        // seconds after the start to show it.
        ASSERT_TRUE(vesk_lib::config::set_flag(opened->conn, vesk_lib::config::k_key_recordings_notice_seen));

        vesk::platform::SecretServiceStore store(k_app_id, "Vesk");
        auto stored = store.set(vesk_lib::auth::k_session_secret_key, k_session_token);
        ASSERT_TRUE(stored) << stored.error();
    }

    void launch() {
        spawn_app();
        ASSERT_TRUE(eventually([&] { return log_text().find("[setup] hotkey from config: \"LeftControl\"") !=
                                            std::string::npos; },
                               60s))
            << log_text();
        // The listener and the pill window come up a moment after the setting is read.
        // The main window's page and the pill's view boot after that; the
        // main window comes to the front when it does, so the editor is
        // focused only afterwards.
        for (const char* line : {"Hotkey listener started", "Vesk UI booting (label=main",
                                 "[overlay] booting in window label=recording-overlay"})
            ASSERT_TRUE(eventually([&] { return log_text().find(line) != std::string::npos; }, 60s))
                << line << "\n" << log_text();
    }

    // The editor on top with the keyboard focus and the user's own text on
    // the clipboard.
    void focus_editor() {
        editor = std::make_unique<Child>(
            std::vector<std::string>{*python, (k_support_dir / "text_target.py").string(), content().string()},
            inherited_env(), dir / "editor.txt");
        const fs::path ready(content().string() + ".ready");
        ASSERT_TRUE(eventually([&] { return fs::exists(ready); }, 60s)) << read_all(dir / "editor.txt");
        const std::string xid = read_all(ready);
        editor_xid = xid;
        ASSERT_TRUE(xdotool("windowactivate --sync " + xid + " >/dev/null 2>&1"));
        ASSERT_TRUE(eventually([&] { return output_of("xdotool getactivewindow").find(xid) != std::string::npos; },
                               30s))
            << "the focus is on \"" << output_of("xdotool getactivewindow getwindowname") << "\"";

        // xclip in the foreground serves the selection until someone takes it.
        clipboard_owner = std::make_unique<Child>(
            std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-i"}, inherited_env(),
            dir / "xclip.txt", k_users_clipboard);
        ASSERT_TRUE(eventually([&] { return clipboard_text() == k_users_clipboard; }, 30s))
            << "clipboard holds: \"" << clipboard_text() << "\"";
    }

    // Every text the application's windows show, read through the
    // accessibility bus, which reaches into the web pages too.
    std::string screen_text() const {
        return output_of(*python + " " + (k_support_dir / "screen_text.py").string() + " vesk 2>/dev/null");
    }

    fs::path content() const { return dir / "content.txt"; }
    std::string editor_text() const { return read_all(content()); }

    std::unique_ptr<vesk_test::BackgroundTool> play_take() {
        return pulse->spawn({"paplay", "--device=" + std::string(vesk_test::k_pulse_mic_feed), (dir / "take.wav").string()});
    }

    // The sound played on the device until the answer is dropped; answers
    // once the sound server plays it, so that what the test does next is
    // heard from its first moment however long paplay took to start.
    std::unique_ptr<vesk_test::BackgroundTool> play(const std::string& device, const fs::path& sound) {
        auto voice = pulse->spawn({"paplay", "--device=" + device, sound.string()});
        const std::string stream = "application.process.id = \"" + std::to_string(voice->pid()) + "\"";
        std::string inputs;
        EXPECT_TRUE(eventually(
            [&] {
                auto listed = pulse->pactl({"list", "sink-inputs"});
                inputs = listed ? *listed : listed.error();
                return inputs.find(stream) != std::string::npos;
            },
            60s))
            << "paplay (" << stream << ") never played; the sound server plays:\n" << inputs;
        return voice;
    }

    // The take played on the microphone until the answer is dropped.
    std::unique_ptr<vesk_test::BackgroundTool> start_speaking() {
        return play(vesk_test::k_pulse_mic_feed, dir / "take.wav");
    }

    // How many times the line is in the log so far.
    std::size_t log_count(std::string_view line) const {
        const std::string text = log_text();
        std::size_t count = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++count;
        return count;
    }

    // Waits until the log holds the line more than `before` times.
    void expect_logged_again(std::string_view line, std::size_t before, std::chrono::milliseconds limit = 60s) {
        EXPECT_TRUE(eventually([&] { return log_count(line) > before; }, limit))
            << "no new \"" << line << "\" in the log:\n" << log_text();
    }

    std::vector<std::string> history_texts() {
        std::vector<std::string> texts;
        auto conn = vesk_lib::db::Connection::open(db_path().string(), vesk_lib::db::OpenMode::ReadOnly);
        if (!conn) return texts;
        (void)conn->set_busy_timeout(2000);
        auto stmt = conn->prepare("SELECT text FROM history WHERE deleted_at IS NULL ORDER BY id");
        if (!stmt) return texts;
        while (true) {
            auto row = stmt->step();
            if (!row || !*row) break;
            if (auto t = stmt->get_text(0)) texts.push_back(*t);
        }
        return texts;
    }

    std::int64_t retry_rows() {
        auto conn = vesk_lib::db::Connection::open(db_path().string(), vesk_lib::db::OpenMode::ReadOnly);
        if (!conn) return -1;
        (void)conn->set_busy_timeout(2000);
        auto stmt = conn->prepare("SELECT COUNT(*) FROM dictation_retries");
        if (!stmt) return -1;
        auto row = stmt->step();
        if (!row || !*row) return -1;
        auto n = stmt->get_int64(0);
        return n ? *n : -1;
    }

    // Every /dictate request carried the session from the keyring.
    void expect_session_sent() {
        const auto sent = service.requests("/dictate");
        ASSERT_FALSE(sent.empty());
        for (const auto& r : sent) EXPECT_EQ(r.header("Authorization"), "Bearer " + k_session_token);
    }

    // The transcript typed into the editor, kept in History, the clipboard
    // back to the user's text, and the editor still has the keyboard.
    void expect_dictated(const std::string& transcript) {
        EXPECT_TRUE(eventually([&] { return editor_text().find(transcript) != std::string::npos; }, 60s))
            << "editor holds: \"" << editor_text() << "\"\n" << log_text();
        EXPECT_TRUE(eventually([&] { return !history_texts().empty(); }, 30s));
        EXPECT_THAT(history_texts(), ::testing::ElementsAre(::testing::HasSubstr(transcript)));
        EXPECT_TRUE(eventually([&] { return clipboard_text() == k_users_clipboard; }, 30s))
            << "clipboard holds: \"" << clipboard_text() << "\"";
        EXPECT_THAT(output_of("xdotool getactivewindow"), ::testing::HasSubstr(editor_xid))
            << "the focus is on \"" << output_of("xdotool getactivewindow getwindowname") << "\"";
        expect_session_sent();
    }

    vesk_test::TempDir dir;
    std::optional<std::string> python;
    Keyring* keyring = nullptr;
    std::unique_ptr<vesk_test::PulseServer> pulse;
    vesk_test::ServiceDouble service;
    std::unique_ptr<Child> app;
    std::unique_ptr<Child> editor;
    std::string editor_xid;
    std::unique_ptr<Child> clipboard_owner;

    // Starts the application without waiting for anything; launch() waits
    // for the whole start as well.
    void spawn_app() {
        std::vector<std::string> env = inherited_env();
        env.insert(env.end(), {"HOME=" + (dir / "home").string(), "XDG_DATA_HOME=" + (dir / "data").string(),
                               "XDG_STATE_HOME=" + (dir / "state").string(),
                               "XDG_CACHE_HOME=" + (dir / "cache").string(),
                               "XDG_CONFIG_HOME=" + (dir / "config").string(),
                               "XDG_RUNTIME_DIR=" + (dir / "run").string(), "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                               "VESK_PLINOX_API_URL=" + (api_url.empty() ? service.base_url() : api_url)});
        // VESK_E2E_APP_ENV (space-separated NAME=value) adds to the
        // application's environment, for measuring what a variable changes.
        std::vector<std::string> extras = extra_env;
        if (const char* more = std::getenv("VESK_E2E_APP_ENV")) {
            std::istringstream words(more);
            for (std::string word; words >> word;) extras.push_back(word);
        }
        // A variable named here replaces the inherited one.
        for (const auto& extra : extras) {
            const std::string name = extra.substr(0, extra.find('=') + 1);
            std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
        }
        env.insert(env.end(), extras.begin(), extras.end());
        // An accessibility bus that an earlier program on this display
        // announced on the root window would be found before ours: forget it,
        // so the application and the reader below both use this session's.
        (void)std::system("xprop -root -remove AT_SPI_BUS >/dev/null 2>&1");
        app = std::make_unique<Child>(std::vector<std::string>{app_binary()}, env, dir / "stdout.txt");
    }

    // The capture's lines for a take that starts and one that stops.
    static constexpr std::string_view k_take_started = "[audio] start_recording (pre-roll";
    static constexpr std::string_view k_take_stopped = "[audio] stop_recording: ";

    // Presses the dictation key the way the mode starts a take (a tap in
    // toggle mode, held down in push-to-talk) and waits until the
    // application records.
    void start_take(vesk_lib::config::RecordingMode mode, const std::string& key = "Control_L") {
        const bool toggle = mode == vesk_lib::config::RecordingMode::Toggle;
        const std::size_t before = log_count(k_take_started);
        ASSERT_TRUE(xdotool((toggle ? "key " : "keydown ") + key));
        expect_logged_again(k_take_started, before);
    }

    // Ends the take the way the mode does (the next tap, or letting go) and
    // waits until the application has stopped recording it.
    void end_take(vesk_lib::config::RecordingMode mode, const std::string& key = "Control_L") {
        const bool toggle = mode == vesk_lib::config::RecordingMode::Toggle;
        const std::size_t before = log_count(k_take_stopped);
        ASSERT_TRUE(xdotool((toggle ? "key " : "keyup ") + key));
        expect_logged_again(k_take_stopped, before);
    }

    // The user speaks a take while working the dictation key the way the
    // mode wants it: two taps in toggle mode, held down in push-to-talk.
    // The voice plays from before the press until the application has
    // stopped the take; the take records 2.2 s of it from the moment the
    // application says it records, however late that is, and
    // `while_recording` runs before the take ends.
    void dictate_a_take(vesk_lib::config::RecordingMode mode, const std::string& key = "Control_L",
                        const std::function<void()>& while_recording = {}) {
        auto voice = start_speaking();
        start_take(mode, key);
        if (HasFatalFailure()) return;
        std::this_thread::sleep_for(2200ms);
        if (while_recording) while_recording();
        end_take(mode, key);
    }

    // The service address the application is started with; empty: the double's.
    std::string api_url;
    // More of the application's environment, as NAME=value; one named here
    // replaces the inherited variable.
    std::vector<std::string> extra_env;

    std::string support(const std::string& script) const {
        return *python + " " + quoted((k_support_dir / script).string());
    }

    // Chooses an entry of the application's tray menu as the desktop's
    // notification area would.
    bool choose_in_tray(std::string_view label) {
        return std::system((support("tray_menu.py") + " " + std::to_string(app->pid()) + " " + k_tray_path + " " +
                            quoted(std::string(label)) + " >>" + quoted((dir / "tray.txt").string()) + " 2>&1")
                               .c_str()) == 0;
    }

    // Works the control with this role and name in the application's windows.
    bool press(const std::string& role, const std::string& name) {
        return std::system((support("press.py") + " " + quoted(app_program_name()) + " " + quoted(role) + " " +
                            quoted(name) + " >>" + quoted((dir / "press.txt").string()) + " 2>&1")
                               .c_str()) == 0;
    }

    // Clicks that control with the pointer, as a user does: the screenshots
    // then show the page as a user's clicks leave it.
    bool click(const std::string& role, const std::string& name) {
        std::istringstream where(output_of(support("press.py") + " --where " + quoted(app_program_name()) + " " +
                                           quoted(role) + " " + quoted(name) + " 2>>" +
                                           quoted((dir / "press.txt").string())));
        int x = -1, y = -1;
        where >> x >> y;
        return where && xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1");
    }

    bool shows(const std::string& text) { return screen_text().find(text) != std::string::npos; }

    // The first-time introduction: what the recording hears, the consent
    // note, then the start.
    void through_the_introduction() {
        ASSERT_TRUE(eventually([&] { return shows("Vesk listens with you, not for anyone else."); }, 60s))
            << screen_text() << "\n" << log_text();
        ASSERT_TRUE(press("push button", "Continue")) << read_all(dir / "press.txt");
        ASSERT_TRUE(eventually([&] { return shows("Asking is on you."); }, 30s)) << screen_text();
        ASSERT_TRUE(press("push button", "I understand")) << read_all(dir / "press.txt");
        ASSERT_TRUE(eventually([&] { return shows("Start when the call is on."); }, 30s)) << screen_text();
        ASSERT_TRUE(press("push button", "Start")) << read_all(dir / "press.txt");
    }

    // Keeps what the window shows as a PNG file for a person to look at.
    void save_window_picture(const std::string& xid, const fs::path& png) {
        EXPECT_TRUE(eventually(
            [&] {
                return std::system((support("window_shot.py") + " " + xid + " " + quoted(png.string()) +
                                    " >/dev/null 2>&1")
                                       .c_str()) == 0;
            },
            30s))
            << "no picture " << png;
    }
};

}  // namespace vesk_e2e
