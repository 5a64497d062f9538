// The real start-up on the headless desktop with fake devices: the order
// of its steps and their log lines, a damaged config.db, a machine without
// a microphone, an old stored credential, the fatal data folder errors, and
// the exit ending the active-window watcher.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/service.h"
#include "auth/account_wipe.h"
#include "config/settings.h"
#include "config/store.h"
#include "feedback/diagnostics_queue.h"
#include "reporting/diagnostics_switch.h"
#include "feedback/diagnostics_upload.h"
#include "hotkey/listener.h"
#include "meetings/meetings_state.h"
#include "meetings/upload_task.h"
#include "app/command_table.h"
#include "app/dispatcher.h"
#include "shell/invoke.h"
#include "startup/lifecycle.h"
#include "startup/run.h"
#include "slots/slots.h"
#include "startup/setup_trace.h"
#include "startup/tray_menu.h"
#include "app/state.h"
#include "platform/audio.h"
#include "platform/clipboard.h"
#include "platform/fake/fake_audio.h"
#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_keyboard.h"
#include "platform/fake/fake_window_system.h"
#include "platform/fake/memory_secret_store.h"
#include "platform/image.h"
#include "platform/keyboard.h"
#include "platform/linux/png_image.h"
#include "platform/secret_store.h"
#include "platform/window_system.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/service_double.h"
#include "support/shell_harness.h"
#include "support/temp_dir.h"
#include "windows/desktop_functions.h"

using namespace vesk_lib;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vesk::platform::Monitor;
using Strings = std::vector<std::string>;

namespace {

namespace fs = std::filesystem;

// The names the set-up trace has to hold after a full start, in the order the steps run. Tests
// compare the whole list, so a step that is added, dropped or moved in the set-up has to be
// changed here too. The last test also relies on the first three entries being those that come
// before the data folder.
const Strings k_all_steps = {
    "banner",           "active_window_watcher", "hide_correction_toast", "data_dir",
    "config_db",        "error_reports",         "panic_hook",            "running_marker",
    "dictionary_db",    "lift_speaker_mute",     "meetings_state",        "app_state",
    "audio_input",      "device_listener",       "stored_credential",     "session_refresher",
    "meetings_background", "upload_queue",       "retry_worker",          "first_launch_stamp",
    "accessibility_status", "audio_warm_up",     "api_warmup",            "recording_pill",
    "watchdog",         "monitors",              "pill_cursor",           "hotkey",
    "translate_pair",   "hotkey_threads",        "tray_menu",             "meeting_submenu",
    "panels",           "tray",
};

using vesk_test::eventually;

// Position in the log of the first line holding the fragment; npos if none.
std::size_t line_index(const Strings& lines, const std::string& fragment) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(fragment) != std::string::npos) return i;
    return std::string::npos;
}

// Runs the real app_setup against fake devices and a service double. SetUp installs the fakes and
// builds an application that is not started yet; a test prepares files, settings or environment
// variables, calls start(), and reads the trace, the log and the state. Much of what the set-up
// makes is process-wide, so only one application exists at a time and end_app() resets it before
// the next one is built.
class Setup : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before an application is built, so that each start in these tests talks to the local
        // double. The environment keeps its own copy of the text, so the temporary strings may go.
        setenv(std::string(api::k_api_url_env).c_str(), service.base_url().c_str(), 1);
        vesk::platform::install_audio_host(host);
        vesk::platform::install_keyboard(keyboard);
        vesk::platform::install_window_system(std::make_shared<vesk::platform::FakeWindowSystem>());
        vesk::platform::install_clipboard(std::make_shared<vesk::platform::FakeClipboard>());
        // The store and the image decoder that were installed before are kept and put back by
        // TearDown; the other fakes are replaced by null there.
        previous_secrets = vesk::platform::install_secret_store(secrets);
        previous_decoder = vesk::platform::install_image_decoder(vesk::platform::make_png_decoder());
        fresh_app();
    }
    void TearDown() override {
        // Comes first, because the stop still works with the fake devices removed in the lines
        // below.
        end_app();
        vesk::platform::install_secret_store(previous_secrets);
        vesk::platform::install_image_decoder(previous_decoder);
        vesk::platform::install_clipboard(nullptr);
        vesk::platform::install_window_system(nullptr);
        vesk::platform::install_keyboard(nullptr);
        vesk::platform::install_audio_host(nullptr);
        unsetenv(std::string(api::k_api_url_env).c_str());
    }

    // A new, not yet started application whose set-up is the real one.
    void fresh_app(std::shared_ptr<vesk::shell::Context> ctx = vesk_test::minimal_context()) {
        // Also makes the function usable in a loop over cases: the application SetUp built, or
        // that of the previous case, is fully ended before the new harness exists.
        end_app();
        h = std::make_unique<vesk_test::ShellHarness>(std::move(ctx));
        h->builder.setup(lib::app_setup);
    }
    void end_app() {
        // Lets a test end the application itself: TearDown and fresh_app() call this again and
        // find nothing to do.
        if (!h) return;
        // Everything below is reset after the stop, because the exit sequence itself may still use
        // the slots and the queue.
        h->stop();
        // Ends the hotkey threads and forgets what the set-up made process-wide.
        keyboard->stop_hook();
        hotkey::listener::reset_listener_state_for_tests();
        lib::reset_command_registry_for_tests();
        slots::slots() = {};
        api::translate_pair_slot().set(std::nullopt);
        diagnostics::reset_error_reports_for_tests();
        diagnostics::reset_queue_for_tests();
        // The stop ran the exit, which every later pipeline would take for a quit.
        lib::EXIT_HANDLED = false;
        // The harness goes last. From here on its paths are gone too, so a test that needs them
        // later has to copy them first.
        h.reset();
    }
    // Returns the set-up's error text, and an empty string when the start succeeded.
    std::string start() { return h->start(lib::on_run_event); }

    fs::path config_path() const { return h->paths.data_dir / "config.db"; }
    template <class F>
    void write_config(F&& change) {
        // Opens config.db directly, so it is meant for the time before start(). The store closes
        // at the end of this function, and the application then opens the finished file. The
        // settings are loaded first, so values that the change does not touch stay as they are.
        auto store = config::open_app_db(config_path().string());
        ASSERT_TRUE(store) << store.error();
        auto cfg = config::load_app_config(store->conn);
        change(cfg);
        ASSERT_TRUE(config::save_app_config(store->conn, cfg));
    }
    config::AppConfig stored_config() {
        // Reads through the running application's own connection, so it shows what the application
        // works with, including an in-memory fallback, and needs a started application.
        return h->handle->state<lib::AppState>().with_db([](db::Connection& c) { return config::load_app_config(c); });
    }
    // Tests that do not call this run on a machine without an input device.
    void add_microphone() { host->set_default_input(host->add_input({.name = "Desk mic"})); }

    vesk_test::ServiceDouble service;
    std::shared_ptr<vesk::platform::FakeAudioHost> host = std::make_shared<vesk::platform::FakeAudioHost>();
    std::shared_ptr<vesk::platform::FakeKeyboard> keyboard = std::make_shared<vesk::platform::FakeKeyboard>();
    // Not fixed for the whole test: the credential test installs a new store for each case, while
    // previous_secrets still holds the one to restore.
    std::shared_ptr<vesk::platform::FakeSecretStore> secrets = std::make_shared<vesk::platform::FakeSecretStore>();
    std::shared_ptr<vesk::platform::SecretStore> previous_secrets;
    std::shared_ptr<vesk::platform::ImageDecoder> previous_decoder;
    std::unique_ptr<vesk_test::ShellHarness> h;
};

// One undisturbed start with a microphone, checked in three ways: the trace gives the order of the
// steps, the log gives the order of the lines, and the models, files and states show what the
// steps leave behind.
TEST_F(Setup, RunsEveryStepInOrderWithItsLogLines) {
    add_microphone();
    auto ctx = vesk_test::minimal_context();
    vesk::platform::WindowOptions toast;
    toast.label = "correction-toast";
    // Declared visible, so that the step which hides the toast has something to do and its effect
    // can be seen.
    toast.visible = true;
    ctx->windows.push_back(toast);
    fresh_app(ctx);

    // Has to exist before the start, since the banner is expected as the very first captured line.
    vesk_test::LogCapture logs;
    ASSERT_EQ(start(), "");
    EXPECT_EQ(lib::setup_trace().steps(), k_all_steps);

    const Strings lines = logs.lines();
    // The overlay's place follows from the monitor below: (1920 - 280) / 2 gives x = 820, and y =
    // 964 with a height of 50 leaves 1080 - 1014 = 66 pixels under it.
    const Strings in_order = {
        "[vesk_lib][INFO] ==================== Vesk v1.10.18 starting ====================",
        "[vesk_lib][INFO] [setup] recording overlay window created at (820, 964) size 280x50",
        "[vesk_lib][INFO] [setup] 1 monitor(s) available:",
        "[vesk_lib][INFO] [setup]   #0: name=HEADLESS-1 pos=(0, 0) size=(1920, 1080) scale=1",
        "[vesk_lib][INFO] [setup] hotkey from config: \"RightControl\" \xe2\x86\x92 keycode 62",
    };
    std::size_t previous = 0;
    for (const auto& fragment : in_order) {
        SCOPED_TRACE(fragment);
        // The search begins at the top for each fragment and finds its first line. A step that
        // logged too early therefore gives an index below the previous one and fails the
        // comparison.
        const auto at = line_index(lines, fragment);
        ASSERT_NE(at, std::string::npos);
        EXPECT_GE(at, previous);
        previous = at;
    }
    EXPECT_EQ(line_index(lines, "==================== Vesk"), 0u) << "the banner opens the start's log";

    // What the steps leave behind.
    EXPECT_FALSE(h->desktop->window_model("correction-toast")->visible);
    ASSERT_TRUE(h->desktop->window_model("recording-overlay"));
    EXPECT_FALSE(h->desktop->window_model("recording-overlay")->visible) << "onboarding has not finished";
    for (const char* panel : {"rewrite-prompt", "translate-menu", "translate-preview"}) {
        ASSERT_TRUE(h->desktop->window_model(panel)) << panel;
        EXPECT_FALSE(h->desktop->window_model(panel)->visible) << panel;
    }
    EXPECT_TRUE(h->desktop->tray_model("main-tray"));
    EXPECT_TRUE(h->handle->try_state<lib::TrayMenu>());
    EXPECT_TRUE(fs::exists(config_path()));
    EXPECT_TRUE(fs::exists(h->paths.data_dir / "dictionary.db"));
    // The dictionary file could exist and still not be the one in use, so the state is asked as
    // well.
    EXPECT_FALSE(h->handle->state<lib::AppState>().dictionary.unavailable.load()) << "the file, not the fallback";
    EXPECT_TRUE(h->handle->state<lib::AppState>().with_db(
        [](db::Connection& c) { return config::get_value(c, config::k_key_fr_first_launch_ms).has_value(); }))
        << "a first start before onboarding is stamped";
    EXPECT_TRUE(keyboard->wait_for_hook()) << "the hotkey threads listen to the keyboard";
    // A second after the start the settings screen hears the accessibility state.
    EXPECT_TRUE(eventually([&] {
        h->desktop->sync([] {});
        for (const auto& text : h->desktop->inbox("main")) {
            // Parsed without exceptions: a text that is not JSON gives a discarded value, which is
            // no object and is passed over.
            const auto msg = vesk::shell::Json::parse(text, nullptr, false);
            if (msg.is_object() && msg.value("event", "") == "accessibility-status") return msg["payload"] == true;
        }
        return false;
    }));
}

namespace {

// Whether a thread of this process carries the name.
bool thread_running(const std::string& name) {
    // Linux lists one folder for each thread here, and its comm file ends in a line break, which
    // is why one is added to the name. The kernel keeps at most 15 characters, so a longer thread
    // name would never match.
    for (const auto& task : fs::directory_iterator("/proc/self/task"))
        if (vesk_test::read_file(task.path() / "comm") == name + "\n") return true;
    return false;
}

}  // namespace

TEST_F(Setup, TheExitEndsTheActiveWindowWatcherAndTheDiagnosticsUploader) {
    const std::string threads[] = {win::k_watcher_thread_name, std::string(diagnostics::k_uploader_thread_name)};
    ASSERT_EQ(start(), "");
    // Both threads have to be seen running first. Otherwise their absence after the stop would
    // prove nothing.
    for (const auto& name : threads) ASSERT_TRUE(eventually([&] { return thread_running(name); })) << name;
    EXPECT_EQ(h->stop(), 0);
    // Checked once and without waiting: the exit has to have ended the threads by the time stop()
    // returns.
    for (const auto& name : threads)
        EXPECT_FALSE(thread_running(name)) << name << " still runs while the process ends";
}

// The monitor list is the only thing that differs between the cases. Without a monitor the pill
// has no place and is skipped, but its step still counts as run and the later windows, the tray
// and the hotkey are set up as usual.
TEST_F(Setup, LogsEveryMonitorAndGoesOnWithoutOne) {
    struct Case {
        const char* name;
        std::vector<Monitor> monitors;
        Strings lines;
        bool pill;
    };
    // The second monitor has an empty name, which is logged as None, and a negative y, which has
    // to come through with its sign.
    const Case cases[] = {
        {"two monitors, one without a name",
         {Monitor{"DP-1", 0, 0, 2560, 1440, 1.0, true}, Monitor{"", 2560, -200, 3000, 2000, 1.5, false}},
         {"[setup] 2 monitor(s) available:", "[setup]   #0: name=DP-1 pos=(0, 0) size=(2560, 1440) scale=1",
          "[setup]   #1: name=None pos=(2560, -200) size=(3000, 2000) scale=1.5"},
         true},
        {"no monitor", {}, {"[setup] 0 monitor(s) available:", "[setup] no primary monitor \xe2\x80\x94 overlay window skipped"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_app();
        h->desktop->set_monitors(c.monitors);
        vesk_test::LogCapture logs;
        ASSERT_EQ(start(), "");
        for (const auto& line : c.lines) EXPECT_TRUE(logs.contains(line)) << line;
        // Only the lines for single monitors carry this prefix, so the count shows that none was
        // left out or logged twice.
        EXPECT_EQ(logs.matching("[setup]   #").size(), c.monitors.size());
        EXPECT_EQ(h->desktop->window_model("recording-overlay").has_value(), c.pill);
        // Everything after the pill still runs.
        EXPECT_EQ(lib::setup_trace().steps(), k_all_steps);
        EXPECT_TRUE(h->desktop->tray_model("main-tray"));
        EXPECT_TRUE(h->desktop->window_model("translate-preview"));
        EXPECT_TRUE(logs.contains("[setup] hotkey from config: "));
    }
}

TEST_F(Setup, ADamagedConfigDbIsMovedAsideAndTheStartGoesOn) {
    // One byte repeated 4096 times has no database header, so the file cannot be opened as a
    // store.
    const std::string garbage(4096, '\x5a');
    {
        // The inner block closes the stream, so the whole content is on disk before the start
        // reads it.
        std::ofstream out(config_path(), std::ios::binary);
        out << garbage;
    }
    vesk_test::LogCapture logs;
    ASSERT_EQ(start(), "");
    EXPECT_EQ(lib::setup_trace().steps(), k_all_steps);
    EXPECT_TRUE(logs.contains("[startup] config database is corrupt"));

    Strings aside;
    // The new name goes on after the last hyphen with a part the test does not know, so the file
    // is looked for by its prefix. Exactly one has to be there.
    for (const auto& entry : fs::directory_iterator(h->paths.data_dir)) {
        const auto name = entry.path().filename().string();
        if (name.starts_with("config.db.corrupt-")) aside.push_back(name);
    }
    ASSERT_EQ(aside.size(), 1u);
    std::ifstream kept(h->paths.data_dir / aside[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), garbage) << "the damaged file is kept whole";

    // The fresh file is a working store on disk, not the in-memory fallback.
    auto& state = h->handle->state<lib::AppState>();
    // The write below would succeed on the in-memory fallback too, so this flag is what tells the
    // two apart. The last check then looks at the new file itself.
    EXPECT_FALSE(state.config.in_memory.load());
    EXPECT_TRUE(state.with_db([](db::Connection& c) { return config::write_config_text(c, "probe", "1"); }));
    EXPECT_FALSE(config::db_is_corrupt(config_path().string()));
}

// No device is added, so an open attempt has to fail. With the setting on this gives a warning,
// with it off the stream is not tried at all, and in both cases the start runs to its end.
TEST_F(Setup, WithoutAMicrophoneTheStartGoesOnAndTheWarmUpSaysWhy) {
    struct Case {
        bool always_on;
        std::string line;
    };
    const Case cases[] = {
        {true, "[vesk_lib][WARN] [warmup] couldn't open audio stream: "},
        {false, "[warmup] mic_always_on=false \xe2\x80\x94 stream opens lazily on first hotkey press"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.always_on);
        fresh_app();
        write_config([&](config::AppConfig& cfg) { cfg.mic_always_on = c.always_on; });
        vesk_test::LogCapture logs;
        ASSERT_EQ(start(), "");
        EXPECT_EQ(lib::setup_trace().steps(), k_all_steps);
        // The line is waited for, because it may come after start() has returned.
        EXPECT_TRUE(eventually([&] { return logs.contains(c.line); })) << c.line;
        EXPECT_EQ(host->playing_streams(vesk::platform::FakeStreamDirection::Input), 0u);
        EXPECT_TRUE(h->desktop->tray_model("main-tray"));
    }
}

TEST_F(Setup, AStoredCredentialWithoutTheSessionFormIsCleared) {
    const std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1MSJ9.c2ln";
    struct Case {
        const char* name;
        std::string api_key;
        bool cleared;
    };
    // Only a key made of the tag and a token counts as a session. The first row is the edge case:
    // "vsk_s_" has the right tag but nothing behind it, and the secret store has no token for it,
    // so it is cleared like the keys of another form.
    const Case cases[] = {
        {"the bare tag, six characters, no token kept", "vsk_s_", true},
        {"a key of an earlier scheme", "gsk_live_0123456789abcdef", true},
        {"shorter than the tag", "vsk", true},
        {"a session kept whole in config.db", "vsk_s_" + token, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_app();
        // A new store for each case, installed before the start. A token kept by one case would
        // otherwise be found in the next.
        secrets = std::make_shared<vesk::platform::FakeSecretStore>();
        vesk::platform::install_secret_store(secrets);
        write_config([&](config::AppConfig& cfg) {
            cfg.api_key = c.api_key;
            cfg.groq_api_key = "gsk_direct";
        });
        vesk_test::LogCapture logs;
        ASSERT_EQ(start(), "");
        EXPECT_EQ(lib::setup_trace().steps(), k_all_steps);
        const auto cfg = stored_config();
        EXPECT_EQ(logs.contains("[vesk_lib::auth][INFO] [auth] old activation cleared \xe2\x86\x92 signed out"),
                  c.cleared);
        // Clearing takes the other stored key with it. A kept session leaves that key alone, and
        // config.db keeps only the tag once the token has been moved.
        if (c.cleared) {
            EXPECT_EQ(cfg.api_key, "");
            EXPECT_EQ(cfg.groq_api_key, "");
        } else {
            EXPECT_EQ(cfg.api_key, "vsk_s_") << "the token moved to the secret store";
            EXPECT_EQ(cfg.groq_api_key, "gsk_direct");
        }
        // Looks through the values rather than asking for one key, so the check does not depend on
        // the name under which the token is stored.
        bool token_kept = false;
        for (const auto& [key, value] : secrets->contents()) token_kept = token_kept || value == token;
        EXPECT_EQ(token_kept, !c.cleared);
    }
}

// A wipe of the last account's data that stopped part way, with a folder it
// had moved aside, is finished before the session is taken up and before
// the uploader runs.
TEST_F(Setup, AWipeLeftPendingIsFinishedFirst) {
    // Builds what an interrupted wipe leaves: the pending mark, the owner, a stored session, and a
    // meeting both in its normal folder and in the one moved aside. After one start all of these
    // have to be gone.
    const fs::path data = h->paths.data_dir;
    const std::string meeting = "01HGW2N7EQ6Y6M0V7R3CT1P7ZQ";
    write_config([](config::AppConfig& cfg) { cfg.api_key = "vsk_s_eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1MSJ9.c2ln"; });
    {
        // The mark and the owner are written as single keys through a second connection.
        // write_config() has closed its own by now.
        auto store = config::open_app_db(config_path().string());
        ASSERT_TRUE(store) << store.error();
        ASSERT_TRUE(config::set_value(store->conn, config::k_key_wipe_pending, config::k_true_text));
        ASSERT_TRUE(config::set_value(store->conn, config::k_key_owner_user_id, "u1"));
    }
    const fs::path aside = auth::moved_aside_path(data / "meetings");
    for (const fs::path& folder : {data / "meetings" / meeting, aside / meeting}) {
        fs::create_directories(folder);
        std::ofstream(folder / "index.jsonl") << "{}\n";
    }
    // Meetings are switched on so that the uploader would run. Only then does the later count of
    // zero requests show that the wipe left it nothing to send.
    setenv("VESK_FEATURES", "meetings", 1);
    vesk_test::LogCapture logs;

    ASSERT_EQ(start(), "");
    unsetenv("VESK_FEATURES");

    EXPECT_TRUE(logs.contains(std::string(auth::k_finishing_wipe_line)));
    EXPECT_FALSE(fs::exists(data / "meetings" / meeting));
    EXPECT_FALSE(fs::exists(aside));
    const auto value = [&](std::string_view key) {
        return h->handle->state<lib::AppState>().with_db([&](db::Connection& c) { return config::get_value(c, key); });
    };
    EXPECT_EQ(value(config::k_key_wipe_pending), std::nullopt);
    EXPECT_EQ(value(config::k_key_owner_user_id), std::nullopt);
    EXPECT_EQ(stored_config().api_key, "");
    // A request here would mean that a meeting of the wiped account was picked up before its
    // folder was removed.
    EXPECT_EQ(service.count("/meetings"), 0u);
    EXPECT_EQ(lib::setup_trace().steps(), k_all_steps);
}

// Starts the application once with the switch off and once with it on. The meetings folder and the
// list of steps are the same both times; the submenu, the window and the uploader follow the
// switch.
TEST_F(Setup, TheMeetingsSwitchBringsTheSubmenuAndTheHiddenMeetingWindow) {
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on);
        fresh_app();
        // The spaces around the word are deliberate: the switch has to be recognised in spite of
        // them.
        if (on) setenv("VESK_FEATURES", " meetings ", 1);
        ASSERT_EQ(start(), "");
        unsetenv("VESK_FEATURES");
        const auto tray = h->desktop->tray_model("main-tray");
        ASSERT_TRUE(tray);
        // Guards the access to the second entry in the next check.
        ASSERT_GE(tray->menu.size(), 2u);
        EXPECT_EQ(tray->menu[1].id == "meeting_start", on) << "the submenu follows the first entry";
        const auto window = h->desktop->window_model("meeting");
        EXPECT_EQ(window.has_value(), on);
        if (window) {
            EXPECT_FALSE(window->visible);
        }
        // The pill, the hidden panels and the meeting window share one web
        // process; the harness's own main window asks for none and has another.
        EXPECT_EQ(h->desktop->web_processes(), 2u);
        EXPECT_TRUE(fs::is_directory(h->paths.data_dir / "meetings"));
        EXPECT_EQ(lib::setup_trace().steps(), k_all_steps);
        // With meetings off the uploader waits for the first meeting command.
        // Asked of this application's state: an uploader thread outlives its
        // application, so an earlier case in this process may have left one.
        EXPECT_EQ(h->handle->state<meetings::commands::MeetingsState>().uploader_started.load(), on);
        if (on) {
            EXPECT_TRUE(eventually([] { return thread_running(std::string(meetings::uploader::k_thread_name)); }));
        }
    }
}

// Every command the page can call reaches its body in the application the
// real set-up builds, with meetings off and on: the command tests manage
// their own states, so only this shows a state the set-up never manages.
// Calls carry no arguments, so a command that needs some stops at them;
// the states are taken before the arguments. The exit comes last.
TEST_F(Setup, EveryCommandFindsItsBodyAndItsStates) {
    const std::string quit = "quit_app";
    for (const bool meetings_on : {false, true}) {
        SCOPED_TRACE(meetings_on);
        fresh_app();
        // Attached before the start, because the calls below go through it.
        h->builder.invoke_handler(lib::invoke_handler);  // the dispatcher run() attaches
        if (meetings_on) setenv("VESK_FEATURES", "meetings", 1);
        ASSERT_EQ(start(), "");
        unsetenv("VESK_FEATURES");
        std::vector<std::string> names;
        // The quit command is held back and added at the end, since it ends the application and no
        // command after it could be answered.
        for (const auto& row : lib::command_table())
            if (row.name != quit) names.emplace_back(row.name);
        names.push_back(quit);
        for (const auto& name : names) {
            SCOPED_TRACE(name);
            const std::string answer = h->call("main", name);
            // Only the quit command may go without an answer. For any other name a missing answer
            // is a failure.
            if (name == quit && answer == "<no answer>") continue;  // the exit may come before the answer
            EXPECT_NE(answer, "<no answer>");
            EXPECT_THAT(answer, ::testing::Not(HasSubstr("state not managed")));
            EXPECT_THAT(answer, ::testing::Not(HasSubstr(vesk::shell::not_found_text(name))));
        }
        // Lets the exit begun by the last command finish before the next round builds a new
        // application.
        h->wait_exit();
    }
}

namespace {

// Every entry below the folders that grants group or other any access.
Strings open_to_others(const std::vector<fs::path>& roots) {
    Strings open;
    for (const auto& root : roots) {
        std::error_code ec;
        // A folder that was never made has nothing to show and is no failure.
        if (!fs::exists(root, ec)) continue;
        auto check = [&](const fs::path& path) {
            // The status is that of the entry itself and not of a link's target. Links are then
            // left out, because on Linux their own permission bits are always fully open and mean
            // nothing.
            const auto status = fs::symlink_status(path, ec);
            if (!ec && status.type() != fs::file_type::symlink &&
                (status.permissions() & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none)
                open.push_back(path.string());
        };
        // The walk below gives only what is inside the folder, so the folder itself is checked
        // here.
        check(root);
        // An error ends the walk of this folder without an exception; what was found up to then is
        // still returned.
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            check(it->path());
    }
    return open;
}

}  // namespace

// A loose umask and an older install's open folders: after a start and a
// dictionary entry nothing of ours is open to another local user.
TEST_F(Setup, TheUsersFilesAreHisAloneWhateverTheUmask) {
    // With this mask new files come out as 0644 and new folders as 0755 unless the program narrows
    // them itself. The mask belongs to the whole process, so the old one is kept and put back at
    // the end.
    const mode_t before = ::umask(022);
    const fs::path old_take = h->paths.data_dir / "recordings" / "rec-old.ogg";
    fs::create_directories(old_take.parent_path());
    vesk_test::write_file(old_take, "OggS");
    fs::create_directories(h->paths.log_dir);
    vesk_test::write_file(h->paths.log_dir / "vesk.log", "old line\n");
    // The web engine's storage, in its folder named after the program.
    const fs::path old_storage = h->paths.web_data_dir / "localstorage" / "page.localstorage";
    fs::create_directories(old_storage.parent_path());
    vesk_test::write_file(old_storage, "meeting notes");
    // Sets the folders to 0755 and, below, the two files to 0644, whatever the helpers created
    // them with. The start therefore has to narrow entries that already exist and not just make
    // new ones privately.
    for (const auto& path : {h->paths.data_dir, old_take.parent_path(), h->paths.local_data_dir, h->paths.log_dir,
                             h->paths.web_data_dir, old_storage.parent_path()})
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    for (const auto& file : {old_take, old_storage})
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);

    h->builder.invoke_handler(lib::invoke_handler);
    ASSERT_EQ(start(), "");
    // Makes the running application write to its dictionary, so that files touched after the start
    // are covered by the check as well.
    EXPECT_THAT(h->call("main", "add_dictionary_entry", R"({"spoken":"vesque","corrected":"Vesk"})"),
                HasSubstr("\"ok\":true"));
    const std::vector<fs::path> roots = {h->paths.data_dir, h->paths.local_data_dir, h->paths.cache_dir,
                                         h->paths.config_dir, h->paths.web_data_dir};
    EXPECT_TRUE(fs::exists(h->paths.data_dir / "dictionary.db"));
    EXPECT_THAT(open_to_others(roots), ElementsAre());
    // Stopped here and not left to TearDown, so that the files written by the exit can be looked
    // at. end_app() stops the harness once more later.
    h->stop();
    EXPECT_THAT(open_to_others(roots), ElementsAre()) << "what the exit writes";
    ::umask(before);
}

TEST_F(Setup, TheTraysLanguageRowsSetTheMeetingLanguage) {
    // The click below reaches the application through this handler, which has to be attached
    // before the start.
    h->builder.on_menu_event(lib::on_tray_menu_event);
    setenv("VESK_FEATURES", "meetings", 1);
    ASSERT_EQ(start(), "");
    unsetenv("VESK_FEATURES");
    h->desktop->click_menu("main-tray", "meeting_lang:hi");
    // Collects the ids of the checked language rows. The second tray entry is the meeting submenu,
    // and its last child holds the languages. A missing tray or a short menu gives an empty list,
    // so the caller simply tries again.
    const auto checked = [&] {
        std::vector<std::string> ids;
        const auto tray = h->desktop->tray_model("main-tray");
        if (!tray || tray->menu.size() < 2) return ids;
        for (const auto& row : tray->menu[1].children.back().children)
            if (row.checked) ids.push_back(row.id);
        return ids;
    };
    // The whole list is compared, so the chosen language has to be checked and the one checked
    // before it must no longer be.
    EXPECT_TRUE(eventually([&] { return checked() == std::vector<std::string>{"meeting_lang:hi"}; }));
    EXPECT_EQ(h->handle->state<lib::AppState>().with_db(
                  [](db::Connection& c) { return config::get_value(c, config::k_key_meeting_language); }),
              "hi");
}

TEST_F(Setup, AStartAfterARunThatDidNotQuitReportsItOnce) {
    // Each fresh application would otherwise get its harness's own folder, and neither the marker
    // nor the queue would last from one start to the next.
    vesk_test::TempDir data;  // one data folder for three starts
    const auto marker = data.path() / "running.marker";
    const auto start_in_data = [&] {
        fresh_app();
        // The folder is changed in the harness and handed to the builder before write_config(),
        // which takes its path from the harness. The setting then lands in the same config.db that
        // the start opens.
        h->paths.data_dir = data.path();
        h->builder.paths(h->paths);
        // Reports are switched on for each start, so that an empty list means there was nothing to
        // report and not that reporting was off.
        write_config([](config::AppConfig& cfg) { cfg.error_reports = true; });
        ASSERT_EQ(start(), "");
    };
    // The messages of the "unclean_exit" events in the saved queue.
    const auto reported = [&] {
        Strings messages;
        // Brings queued events to disk first, since the messages are read from the saved file. If
        // no file exists, nothing was ever reported.
        diagnostics::flush_queue();
        if (!fs::exists(data / "diagnostics.json")) return messages;
        const auto queued = nlohmann::json::parse(vesk_test::read_file(data / "diagnostics.json"));
        for (const auto& event : queued)
            if (event["kind"] == "unclean_exit") messages.push_back(event["message"]);
        return messages;
    };

    start_in_data();
    // Read while the first run is still going, because its clean exit removes the file. The text
    // is put back below to stand for a run that was killed.
    const auto killed_run = vesk_test::read_file(marker);
    EXPECT_THAT(killed_run, ::testing::MatchesRegex("1\\.10\\.18 started [0-9]+"));
    end_app();
    EXPECT_FALSE(fs::exists(marker)) << "the clean exit removes it";
    EXPECT_EQ(reported(), Strings{}) << "the first start had no marker to report";
    // What a run ended by a kill leaves behind.
    vesk_test::write_file(marker, killed_run);

    start_in_data();
    // The report quotes the old marker's text in full, so it has to be read before this run's
    // marker is written over it.
    EXPECT_EQ(reported(), Strings{"previous run: " + killed_run});
    EXPECT_NE(vesk_test::read_file(marker), killed_run) << "this run's marker replaces the old one";
    end_app();

    start_in_data();
    // The queue file still holds the event of the second start, so one message is expected and not
    // none. A second one would mean that the clean exit had been taken for a kill.
    EXPECT_EQ(reported(), Strings{"previous run: " + killed_run}) << "nothing new after a clean exit";
}

// These are errors the start does not survive: start() gives back the text and the trace stops
// short, unlike the damaged database or the missing microphone above.
TEST_F(Setup, WithoutAUsableDataFolderTheStartIsAborted) {
    struct Case {
        const char* name;
        bool empty_path;
        std::string error;
    };
    const Case cases[] = {
        {"no data folder known", true, "Failed to get app data dir"},
        {"a file where the folder should be", false, "Failed to create data dir"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_app();
        vesk::shell::Paths paths = h->paths;
        if (c.empty_path) {
            paths.data_dir.clear();
        } else {
            // A path that runs through a regular file cannot be created as a folder, whatever
            // rights the user running the test has.
            std::ofstream(h->dir / "blocker") << "x";
            paths.data_dir = h->dir / "blocker" / "data";
        }
        // The builder has to be given the changed copy; the harness's own paths stay as they were.
        h->builder.paths(paths);
        EXPECT_EQ(start(), c.error);
        // The first three steps need no data folder. The failing fourth, "data_dir", is not in the
        // trace either, so a step that aborts the start leaves no entry.
        EXPECT_EQ(lib::setup_trace().steps(), Strings(k_all_steps.begin(), k_all_steps.begin() + 3))
            << "nothing after the data folder runs";
    }
}

}  // namespace
