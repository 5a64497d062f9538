/*
 * Builds, for each test, one process-wide set of fakes around a real AppState and takes it down
 * again. SetUp installs the clock, secret store and platform fakes first, then starts the shell,
 * opens config.db in its data folder and signs in, because the later steps run on top of the
 * earlier ones. The program writes into the fakes, the database and the page inbox, and the query
 * helpers read those back as plain rows, events and key strokes. What SetUp installs is global to
 * the process, so TearDown waits for the background insertions before it stops the shell and
 * removes the fakes.
 */
#pragma once
// A headless application wired for dictation: a real config.db, a signed-in
// session in a fake secret store, the service double as the speech service,
// the fake microphone, keyboard, windows and clipboard, and an editor window
// of another program in front. Its clock returns from every sleep at once
// (the injector's waits, the attempts' pauses) unless a test asks for the
// real one.

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/http.h"
#include "api/service.h"
#include "session/session.h"
#include "config/history.h"
#include "config/settings.h"
#include "config/store.h"
#include "injector/insertion.h"
#include "app/dispatcher.h"
#include "startup/lifecycle.h"
#include "app/state.h"
#include "surfaces/tray_state.h"
#include "platform/fake/fake_audio.h"
#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_keyboard.h"
#include "platform/fake/fake_window_system.h"
#include "platform/fake/memory_secret_store.h"
#include "support/log_capture.h"
#include "support/service_double.h"
#include "support/shell_harness.h"
#include "util/clock.h"
#include "util/json.h"
#include "windows/desktop_functions.h"

namespace vesk_test {

// Sleeps return at once and move the clock on by their length.
class InstantClock final : public vesk_lib::clock::Clock {
public:
    // Real time plus all the time slept so far: after one sleep_for(250ms) this reads 250 ms ahead
    // of the system clock, so code that sleeps until a deadline still reaches it.
    std::int64_t now_ms() override { return m_base.now_ms() + slept(); }
    // The slept total is kept in milliseconds, so it is scaled by 1,000,000 to move nanoseconds by
    // the same span as the other two readings.
    std::int64_t now_ns() override { return m_base.now_ns() + slept() * 1'000'000; }
    std::int64_t monotonic_ms() override { return m_base.monotonic_ms() + slept(); }
    // Adds the length to the total and returns. The clock is shared by all threads of the process,
    // so one thread's sleep moves time on for the others too.
    void sleep_for(std::chrono::milliseconds d) override {
        std::lock_guard lock(m_mutex);
        m_slept_ms += d.count();
    }

private:
    // Takes the lock itself. The three readings call it without holding m_mutex, which is not
    // recursive and would deadlock if they did.
    std::int64_t slept() {
        std::lock_guard lock(m_mutex);
        return m_slept_ms;
    }
    vesk_lib::clock::SystemClock m_base;
    std::mutex m_mutex;
    std::int64_t m_slept_ms = 0;
};

// A keyboard that also plays the focused editor's copy: Ctrl+C puts the
// editor's selection, when it has one, on the clipboard.
class EditorKeyboard final : public vesk::platform::Keyboard {
public:
    // Shares both fakes with the fixture, so the keys sent through this wrapper show up in the
    // fixture's own `keys`, and a copy lands on the clipboard the program reads.
    EditorKeyboard(std::shared_ptr<vesk::platform::FakeKeyboard> keys,
                   std::shared_ptr<vesk::platform::FakeClipboard> clipboard)
        : m_keys(std::move(keys)), m_clipboard(std::move(clipboard)) {}

    vesk::platform::KeyboardResult<void> run_hook(vesk::platform::KeyCallback callback) override {
        return m_keys->run_hook(std::move(callback));
    }
    void stop_hook() override { m_keys->stop_hook(); }
    vesk::platform::KeyboardResult<void> set_swallowed_chords(std::vector<vesk::platform::KeyChord> chords) override {
        return m_keys->set_swallowed_chords(std::move(chords));
    }
    vesk::platform::KeyboardResult<void> send_key(vesk::platform::Key key,
                                                  vesk::platform::KeyDirection direction) override {
        // The stroke goes to the fake first and its result is what the caller gets. A failed send
        // has no effect in the editor, so neither a copy nor a paste is played for it.
        auto sent = m_keys->send_key(key, direction);
        // Reacts to the press of C and not to its release, so one Ctrl+C copies once. The state of
        // Ctrl itself is not looked at.
        if (sent && key == vesk::platform::Key::C && direction == vesk::platform::KeyDirection::Down) {
            std::lock_guard lock(m_mutex);
            if (m_selection) m_clipboard->set_content({.text = *m_selection});
        }
        if (sent && key == vesk::platform::Key::V && direction == vesk::platform::KeyDirection::Down) {
            // The callback is copied under the lock and run after it is released, so it may itself
            // call select() or on_paste() without deadlocking, and a slow callback does not block
            // them.
            std::function<void()> pasting;
            {
                std::lock_guard lock(m_mutex);
                pasting = m_on_paste;
            }
            if (pasting) pasting();
        }
        return sent;
    }

    // Runs at each Ctrl+V, as the editor pastes: what the program has
    // written by then is what a kill at that moment would leave.
    void on_paste(std::function<void()> f) {
        std::lock_guard lock(m_mutex);
        m_on_paste = std::move(f);
    }

    // With nullopt a copy leaves the clipboard as it was, which is how an editor with nothing
    // selected behaves. An empty string still counts as a selection and puts empty text there.
    void select(std::optional<std::string> text) {
        std::lock_guard lock(m_mutex);
        m_selection = std::move(text);
    }

private:
    std::shared_ptr<vesk::platform::FakeKeyboard> m_keys;
    std::shared_ptr<vesk::platform::FakeClipboard> m_clipboard;
    std::mutex m_mutex;
    std::optional<std::string> m_selection;
    std::function<void()> m_on_paste;
};

struct Event {
    std::string name;
    vesk_lib::Json payload;
    // Compares name and payload, which lets the tests hold whole event lists against expected ones
    // with a single EXPECT_EQ.
    bool operator==(const Event&) const = default;
};
// GoogleTest finds this through the argument's namespace and uses it to show name and payload in a
// failed comparison instead of raw bytes.
inline void PrintTo(const Event& e, std::ostream* os) { *os << e.name << " " << e.payload.dump(); }

// The members stand in the column order of the SELECT in history(), which fills them by position.
// The optional ones are nullopt when the column is NULL.
struct HistoryRow {
    std::string text;
    std::optional<std::string> raw;
    std::optional<std::string> lang;
    std::optional<std::int64_t> duration_ms;
    std::optional<std::string> recording;
    std::optional<std::string> translation_pair;
};

// next_try decides when the retry worker may take the row: 0 means due at once, and the largest
// int64 marks a take that a run still has in flight.
struct RetryRow {
    std::string path;
    std::optional<std::string> translate;
    std::int64_t duration_ms = 0;
    std::int64_t attempts = 0;
    std::int64_t next_try = 0;
};

struct UploadRow {
    std::string path;
    std::string kind;
    std::string item_id;
    vesk_lib::Json meta;
};

// The editor and this program get different process ids, since the owner of the front window is
// what separates another program from our own.
inline constexpr std::int64_t k_editor_window = 4242;
inline constexpr std::uint32_t k_editor_pid = 2000;
inline constexpr std::uint32_t k_own_pid = 1000;
inline constexpr const char* k_own_key = "com.plinox.vesk.test";
inline constexpr const char* k_token = "tok-pipeline-1";
inline constexpr std::uint32_t k_rate = 16000;

// A vowel-like tone: loud enough, and few enough sign changes, to pass the speech gate.
inline std::vector<float> voiced(double seconds, float amplitude = 0.3f, double hz = 200.0) {
    // The fraction of a sample is cut off: voiced(1.0) gives 16,000 samples, which the pipeline
    // reports as 1000 ms. At 200 Hz the tone changes sign about 400 times in each second.
    std::vector<float> out(static_cast<std::size_t>(seconds * k_rate));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / k_rate));
    return out;
}

class PipelineTest : public ::testing::Test {
public:
    void SetUp() override {
        // A full start and stop earlier in this process leaves the exit marked.
        vesk_lib::lib::EXIT_HANDLED.store(false);
        // The previous clock is kept for TearDown. It is replaced before the shell starts, so
        // nothing the shell runs sees a different time source halfway.
        previous_clock = vesk_lib::clock::install_clock(std::make_shared<InstantClock>());
        secrets = std::make_shared<vesk::platform::FakeSecretStore>();
        previous_secrets = vesk::platform::install_secret_store(secrets);
        // The double is a member and already listening when SetUp runs, so its address is known
        // here, before any code that reads the variable.
        setenv("VESK_PLINOX_API_URL", service.base_url().c_str(), 1);

        audio = std::make_shared<vesk::platform::FakeAudioHost>();
        vesk::platform::install_audio_host(audio);
        keys = std::make_shared<vesk::platform::FakeKeyboard>();
        clipboard = std::make_shared<vesk::platform::FakeClipboard>();
        // The program is given the wrapper and not `keys`, otherwise Ctrl+C and Ctrl+V would be
        // recorded without any effect in the editor.
        keyboard = std::make_shared<EditorKeyboard>(keys, clipboard);
        vesk::platform::install_keyboard(keyboard);
        vesk::platform::install_clipboard(clipboard);
        windows = std::make_shared<vesk::platform::FakeWindowSystem>();
        windows->set_current_process_id(k_own_pid);
        vesk::platform::install_window_system(windows);
        vesk_lib::injector::linux::reset_for_tests();
        vesk_lib::win::set_own_app_id(k_own_key);
        // The path makes the front window belong to a program other than k_own_key. A test that
        // wants our own window in front calls main_window_in_front() later.
        windows->set_process_path(k_editor_pid, "/usr/bin/gedit");
        windows->open_window({.handle = k_editor_window, .process_id = k_editor_pid, .title = "notes.txt"});
        windows->set_foreground(k_editor_window);
        clipboard->set_content({.text = "the user's clipboard"});

        // The builder has to be set up before start(), which builds the running application from
        // it.
        shell.builder.invoke_handler(vesk_lib::lib::invoke_handler).runtime_threads(2, 2);
        ASSERT_EQ(shell.start(), "");
        auto opened = vesk_lib::config::open_app_db((shell.paths.data_dir / "config.db").string());
        ASSERT_TRUE(opened) << opened.error();
        // The opened store moves into the state, so from here on the tests reach the database
        // through state->with_db() or a connection of their own.
        state = std::make_shared<vesk_lib::lib::AppState>(shell.paths.data_dir, std::move(*opened));
        // Short limits keep a test from hanging on a service that does not answer. The delayed
        // replies of 300 and 400 ms in the tests stay well inside the 3 s total.
        state->http_client = vesk_lib::api::build_http_client(
            {.total_timeout = std::chrono::milliseconds(3'000), .connect_timeout = std::chrono::milliseconds(1'000)});
        state->capture = vesk_lib::audio::capture::new_audio_capture();
        ASSERT_TRUE(app().manage(state));
        // The tray starts with the recording tooltip, so a test that finds plain "Vesk" afterwards
        // knows the run has changed it back.
        app().create_tray({.id = std::string(vesk_lib::lib::k_main_tray_id), .tooltip = "Vesk — recording"});

        // Cue threads only log what they would play.
        setting(vesk_lib::config::k_key_audio_feedback, "false");
        // Comes last because it writes the session through the state and the fake secret store,
        // which both have to be in place.
        sign_in(k_token);
    }

    // Insertions go first: they work on background threads against the clipboard and keyboard that
    // are removed further down.
    void TearDown() override {
        vesk_lib::injector::linux::wait_for_insertions();
        // Lets the paste checks and cue threads of the last take finish.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        shell.stop();
        vesk_lib::lib::reset_command_registry_for_tests();
        vesk_lib::api::translate_pair_slot().set(std::nullopt);
        vesk_lib::lib::EXIT_HANDLED.store(false);
        // The capture goes while the audio host it was used with is still installed.
        state->capture.reset();
        vesk_lib::injector::linux::reset_for_tests();
        vesk::platform::install_window_system(nullptr);
        vesk::platform::install_clipboard(nullptr);
        vesk::platform::install_keyboard(nullptr);
        vesk::platform::install_audio_host(nullptr);
        unsetenv("VESK_PLINOX_API_URL");
        // The clock and the secret store go back to what was installed before, whereas the
        // platform fakes are simply removed.
        vesk::platform::install_secret_store(previous_secrets);
        vesk_lib::clock::install_clock(previous_clock);
    }

    const vesk::shell::AppHandle& app() const { return *shell.handle; }

    // ---- set-up helpers ----
    template <class F>
    auto on_db(F&& f) {
        // Runs f on the state's own connection and hands its result back. Temporary triggers made
        // this way therefore act on the program's writes as well.
        return state->with_db(std::forward<F>(f));
    }
    void setting(std::string_view key, std::string_view value) {
        auto done = on_db([&](vesk_lib::db::Connection& c) { return vesk_lib::config::write_config_text(c, key, value); });
        ASSERT_TRUE(done) << done.error();
    }
    // Loads the stored session first and changes just the key, so its other fields survive. The
    // provider tag is part of the stored key only: requests carry the bare token after "Bearer ".
    void sign_in(const std::string& token) {
        auto cfg = vesk_lib::auth::load_session_config(*state);
        cfg.api_key = std::string(vesk_lib::auth::k_provider_tag) + token;
        auto saved = vesk_lib::auth::save_session_config(*state, cfg);
        ASSERT_TRUE(saved) << saved.error();
    }
    void sql(const std::string& statement) {
        auto done = on_db([&](vesk_lib::db::Connection& c) { return c.execute_batch(statement); });
        ASSERT_TRUE(done) << statement << ": " << (done ? "" : done.error().message);
    }
    // The main window of this program in front, as the desktop reports it.
    void main_window_in_front() {
        // The id is read inside sync(), on the desktop's side, and the lambda fills a local of
        // this function, so it has to have run before the next line uses id.
        std::uint64_t id = 0;
        shell.desktop->sync([&] { id = shell.desktop->native_id("main"); });
        windows->open_window({.handle = static_cast<std::int64_t>(id), .process_id = k_own_pid, .title = "Vesk"});
        windows->set_foreground(static_cast<std::int64_t>(id));
    }

    // ---- what happened ----
    // Every event so far; those still on their way to the pages are let through first.
    std::vector<Event> events() const {
        shell.desktop->sync([] {});
        std::vector<Event> out;
        for (const auto& message : shell.desktop->inbox("main")) {
            // Parsing without exceptions turns a malformed message into a discarded value, which
            // is not an object and is skipped by the next check.
            auto msg = vesk_lib::Json::parse(message, nullptr, false);
            if (msg.is_object() && msg.value("type", "") == "event")
                out.push_back({msg["event"].get<std::string>(), msg["payload"]});
        }
        return out;
    }
    // Each call reads the whole inbox again, so the result covers everything since the shell
    // started, not just what came after the last call.
    std::vector<Event> events_named(const std::string& name) const {
        std::vector<Event> out;
        for (auto& e : events())
            if (e.name == name) out.push_back(e);
        return out;
    }
    // Waits for the n-th event of that name (the paste check emits from a thread of its own).
    bool wait_for_event(const std::string& name, std::size_t n = 1) const {
        // Sleeps on the real thread clock, since the installed one may return at once and use up
        // the 2000 rounds in no time. The wait is thus about two seconds at least before it gives
        // up.
        for (int i = 0; i < 2000; ++i) {
            if (events_named(name).size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    bool wait_for_log(const std::string& fragment) const {
        for (int i = 0; i < 2000; ++i) {
            if (logs.contains(fragment)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // Rows come in the order they were inserted, which the tests use to check the order of takes.
    std::vector<HistoryRow> history() {
        return on_db([](vesk_lib::db::Connection& c) {
            std::vector<HistoryRow> rows;
            auto stmt = c.prepare(
                "SELECT text, raw_transcript, lang, duration_ms, recording, translation_pair FROM history ORDER BY id");
            EXPECT_TRUE(stmt);
            // EXPECT_TRUE notes the failure but goes on, so this return keeps the loop from using
            // a statement that was not prepared.
            if (!stmt) return rows;
            while (true) {
                auto step = stmt->step();
                if (!step || !*step) break;
                rows.push_back({*stmt->get_text(0), *stmt->get_opt_text(1), *stmt->get_opt_text(2),
                                *stmt->get_opt_int64(3), *stmt->get_opt_text(4), *stmt->get_opt_text(5)});
            }
            return rows;
        });
    }
    // Sorted by path and not by age. A row is here while its take is waiting, in flight or due for
    // another try.
    std::vector<RetryRow> retries() {
        return on_db([](vesk_lib::db::Connection& c) {
            std::vector<RetryRow> rows;
            auto stmt = c.prepare("SELECT path, translate, duration_ms, attempts, next_try FROM dictation_retries ORDER BY path");
            EXPECT_TRUE(stmt);
            if (!stmt) return rows;
            while (true) {
                auto step = stmt->step();
                if (!step || !*step) break;
                rows.push_back({*stmt->get_text(0), *stmt->get_opt_text(1), *stmt->get_int64(2), *stmt->get_int64(3),
                                *stmt->get_int64(4)});
            }
            return rows;
        });
    }
    // In insertion order, so uploads().at(0) is the oldest. The meta text is parsed here, and
    // invalid JSON throws and fails the test.
    std::vector<UploadRow> uploads() {
        return on_db([](vesk_lib::db::Connection& c) {
            std::vector<UploadRow> rows;
            auto stmt = c.prepare("SELECT path, kind, item_id, meta FROM recording_uploads ORDER BY rowid");
            EXPECT_TRUE(stmt);
            if (!stmt) return rows;
            while (true) {
                auto step = stmt->step();
                if (!step || !*step) break;
                rows.push_back({*stmt->get_text(0), *stmt->get_text(1), *stmt->get_text(2),
                                vesk_lib::Json::parse(*stmt->get_text(3))});
            }
            return rows;
        });
    }
    // A missing folder gives an empty list through the error code instead of an exception. The
    // order is whatever the file system returns, and every entry counts, not just takes.
    std::vector<std::filesystem::path> saved_takes() const {
        std::vector<std::filesystem::path> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(shell.paths.data_dir / "recordings", ec))
            out.push_back(e.path());
        return out;
    }
    // The texts the program wrote to the clipboard, in order.
    std::vector<std::string> clipboard_texts() const {
        std::vector<std::string> out;
        for (const auto& w : clipboard->writes())
            if (w.text) out.push_back(*w.text);
        return out;
    }
    // Looks for the four strokes next to each other, so a stray key between them would not count.
    // The record is never cleared here: after one paste it stays true for the rest of the test.
    bool pasted() const {
        using vesk::platform::Key;
        using vesk::platform::KeyDirection;
        const std::vector<vesk::platform::KeyEvent> ctrl_v{{Key::ControlLeft, KeyDirection::Down},
                                                           {Key::V, KeyDirection::Down},
                                                           {Key::V, KeyDirection::Up},
                                                           {Key::ControlLeft, KeyDirection::Up}};
        // One copy of the record is searched, so that both iterators belong to the same vector.
        const auto sent = keys->sent();
        return std::search(sent.begin(), sent.end(), ctrl_v.begin(), ctrl_v.end()) != sent.end();
    }
    bool signed_in() { return vesk_lib::auth::require_session_token(*state).has_value(); }

    // Declared before the shell and therefore destroyed after it, so the address stays served
    // until the shell is gone.
    ServiceDouble service;
    ShellHarness shell;
    LogCapture logs;
    std::shared_ptr<vesk_lib::lib::AppState> state;
    std::shared_ptr<vesk::platform::FakeAudioHost> audio;
    std::shared_ptr<vesk::platform::FakeKeyboard> keys;
    std::shared_ptr<vesk::platform::FakeClipboard> clipboard;
    std::shared_ptr<EditorKeyboard> keyboard;
    std::shared_ptr<vesk::platform::FakeWindowSystem> windows;
    std::shared_ptr<vesk::platform::FakeSecretStore> secrets;
    std::shared_ptr<vesk::platform::SecretStore> previous_secrets;
    std::shared_ptr<vesk_lib::clock::Clock> previous_clock;
};

}  // namespace vesk_test
