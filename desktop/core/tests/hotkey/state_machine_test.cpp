// The hotkey thread on a manual clock: stamped events go in on a channel,
// the microphone is the fake audio host, the pages are the headless shell,
// and the pipeline is a stand-in that keeps what it was handed. What a case
// states is what the user and the pill see: the events, the takes that
// reach the pipeline, the tray and the log.

#include "hotkey/state_machine.h"
#include "slots/slots.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <functional>
#include <future>
#include <set>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/capture.h"
#include "session/session.h"
#include "config/settings.h"
#include "failures/failure_messages.h"
#include "hotkey/combinations.h"
#include "hotkey/listener.h"
#include "injector/insertion.h"
#include "app/dispatcher.h"
#include "startup/lifecycle.h"
#include "app/state.h"
#include "platform/audio.h"
#include "platform/fake/fake_audio.h"
#include "platform/fake/fake_keyboard.h"
#include "platform/fake/fake_window_system.h"
#include "platform/fake/memory_secret_store.h"
#include "platform/secret_store.h"
#include "platform/window_system.h"
#include "support/app_state_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/shell_harness.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/json.h"

namespace {

using namespace std::chrono_literals;
using namespace vesk_lib;
using hotkey::listener::HotkeyEvent;
using hotkey::listener::StampedHotkeyEvent;
using vesk::platform::FakeAudioHost;
using vesk::platform::FakeStreamDirection;
using Strings = std::vector<std::string>;

// Plays hotkey events, settings changes and clock moves against hotkey_event_loop and compares the
// outcome with tables or direct expectations. Script tests go through run, which works off a list
// of Steps; later tests come in through the listener's hook, a second launch or the front end's
// commands. The loop, the microphone's supervisor and the injector's pauses share one manual
// clock, so work that sleeps on it proceeds only while a test moves it. stop_loop closes the
// channel and joins the thread, and exact comparisons of the pages' events usually come after it.
constexpr const char* k_token = "tok-hotkey-7Qm2";
// Window key of the user's editor. The return slots and focus_window_key hold it as text, hence
// the std::to_string around it in the tests.
constexpr std::int64_t k_editor = 4242;

using vesk_test::eventually;

// Adds the rewrite prompt as a hidden, unfocused window, so that a script can show it and a test
// can ask whether it is visible without creating it first.
std::shared_ptr<vesk::shell::Context> context_with_prompt() {
    auto ctx = vesk_test::minimal_context();
    vesk::platform::WindowOptions prompt;
    prompt.label = "rewrite-prompt";
    prompt.url = "index.html";
    prompt.visible = false;
    prompt.focused = false;
    ctx->windows.push_back(prompt);
    return ctx;
}

// One step of a script that plays the user and the rest of the system.
struct Step {
    enum class Kind {
        Send,           // the event, stamped now
        SendAt,         // the event, stamped `ms` after the script began
        Advance,        // the clock moves `ms` (the microphone keeps delivering)
        Await,          // until the pages saw `name`
        AwaitLog,       // until `name` was logged
        ShowPrompt,     // the rewrite prompt panel is on screen
        PollCapture,    // the settings screen polls for a new dictation key
        SignOut,
        StopInProgress,  // the front end is stopping the take right now
    };
    Kind kind = Kind::Send;
    // Read by Send and SendAt only; the other kinds leave it at whatever value they were built
    // with.
    HotkeyEvent event = HotkeyEvent::Pressed;
    // An offset from the start of the script for SendAt, but a duration for Advance.
    std::int64_t ms = 0;
    // For Await, an event spelled as events() spells it, payload text included; for AwaitLog, text
    // to look for in the log.
    std::string name;
};

Step send(HotkeyEvent e) { return {Step::Kind::Send, e, 0, {}}; }
// Separates an event's stamp from the clock: send_at(Released, 300) right after a press is a
// release 300 ms later, though the clock has not moved.
Step send_at(HotkeyEvent e, std::int64_t ms) { return {Step::Kind::SendAt, e, ms, {}}; }
Step advance(std::int64_t ms) { return {Step::Kind::Advance, {}, ms, {}}; }
Step await(std::string name) { return {Step::Kind::Await, {}, 0, std::move(name)}; }
Step await_log(std::string line) { return {Step::Kind::AwaitLog, {}, 0, std::move(line)}; }
Step act(Step::Kind kind) { return {kind, {}, 0, {}}; }

constexpr auto Pressed = HotkeyEvent::Pressed;
constexpr auto Released = HotkeyEvent::Released;
constexpr auto Escape = HotkeyEvent::Escape;
constexpr auto OtherKey = HotkeyEvent::OtherKey;
constexpr auto ManualStart = HotkeyEvent::ManualStart;

const std::string k_started = "recording-started";
const std::string k_processing = "recording-processing";
const std::string k_too_short = "recording-too-short";
// Event name, colon and payload text, the form events() builds. A bare "transcription-silenced",
// which the front end's own cancel produces, is a different string and does not match.
const std::string k_cancelled = "transcription-silenced:cancelled";
const std::string k_sign_in = "auth-required:Sign in to start dictating.";
const std::string k_tray_recording = "Vesk — recording";
const std::string k_tray_idle = "Vesk";

// Fixture that owns the headless shell, the fake microphone, the app state and the loop's thread.
// A test that feeds the loop itself calls start_loop, sends events and then calls stop_loop; tests
// that go through the listener let spawn_hotkey_threads start the loop and leave sender empty.
class HotkeyStateMachine : public ::testing::Test {
protected:
    HotkeyStateMachine() : h(context_with_prompt()) {}

    void SetUp() override {
        // The fake store goes in before sign_in saves a key further down; TearDown puts the
        // previous one back.
        previous_secrets = vesk::platform::install_secret_store(secrets);
        host = std::make_shared<FakeAudioHost>();
        vesk::platform::install_audio_host(host);
        // One channel at 16000 Hz, which makes the 160 samples of deliver_audio 10 ms of sound.
        mic = host->add_input({.name = "Mic", .config = {.sample_rate = 16000, .channels = 1}});
        host->set_default_input(mic);

        auto made = vesk_test::memory_app_state(h.paths.data_dir);
        ASSERT_TRUE(made) << made.error();
        state = std::move(*made);
        state->capture = audio::capture::new_audio_capture();
        configure([](config::AppConfig& c) {
            c.audio_feedback = false;  // cues then only log, by name
            c.mute_speaker_during_dictation = false;
            // Keeps the stream that SetUp opens running between takes, so a script's press need
            // not wait for a microphone to open. Tests about closing the stream switch this off.
            c.mic_always_on = true;
        });
        // Needs state to exist already, because configure loads and saves the settings through it.
        sign_in();

        // Handler, setup and the command registrations below must be in place before h.start().
        // The tray's id is the one tray_tooltip looks up later.
        h.builder.invoke_handler(lib::invoke_handler).setup([this](const vesk::shell::AppHandle& app) {
            app.manage(state);
            app.create_tray({.id = "main-tray", .tooltip = k_tray_idle});
            return Status{};
        });
        lib::register_injected_state<lib::AppState>("state");
        hotkey::register_hotkey_flow_commands();
        ASSERT_EQ(h.start(), "");

        // The stream comes up on the real clock; the takes then run on the manual one.
        ASSERT_TRUE(state->capture->ensure_stream());
        deliver_audio();
        // Waits until the capture has really received sound, so the stream is known to work before
        // the clock under it is exchanged.
        ASSERT_TRUE(eventually([&] { return state->capture->first_sample(); }));
        // Seeded with the system clock's present reading rather than zero, so that time does not
        // jump far back when the manual clock takes over.
        clock = std::make_shared<clock::ManualClock>(clock::SystemClock().now_ms());
        previous_clock = clock::install_clock(clock);

        // The listener's, the injector's and the return slots' state lives outside the fixture, so
        // what an earlier test left there would carry over into this one.
        hotkey::listener::reset_listener_state_for_tests();
        injector::linux::reset_for_tests();
        hotkey::rewrite_prompt_return().set(std::nullopt);
        hotkey::translate_preview_return().set(std::nullopt);
        // Stands in for the pipeline: it keeps the take and changes neither tray nor pages. The
        // lock is needed because the hand-over happens on another thread than the test's.
        hotkey::install_transcription_starter([this](const vesk::shell::AppHandle&, hotkey::TakeResult take) {
            std::lock_guard lock(takes_mutex);
            takes.push_back(std::move(take));
            // Read at the moment of the hand-over, because a later start may change the flag.
            takes_by_hotkey.push_back(state->started_by_hotkey.load());
        });
    }

    void TearDown() override {
        // The loop has to end first: it uses the state, the shell and the starter, which are taken
        // away in the lines below.
        stop_loop();
        // The installed starter captures this fixture, so it must be gone before the fixture is
        // destroyed.
        hotkey::install_transcription_starter({});
        h.stop();
        // The StopInProgress step sets this flag by hand and nothing in the script clears it
        // again.
        state->stop_in_progress = false;
        state->capture.reset();
        if (clock) {
            // Lets the microphone's supervisor, which sleeps on this clock, see its stop.
            for (int i = 0; i < 300; ++i) {
                // 300 rounds of 10 ms are 3 s on the manual clock. The short real sleep after each
                // gives the supervisor's thread a chance to wake and look.
                clock->advance(10ms);
                std::this_thread::sleep_for(200us);
            }
            // Comes after the rounds above, since the supervisor still sleeps on the manual clock
            // until then. A SetUp that failed before the exchange has nothing to put back.
            clock::install_clock(previous_clock);
        }
        vesk::platform::install_window_system(nullptr);
        vesk::platform::install_audio_host(nullptr);
        vesk::platform::install_secret_store(previous_secrets);
        hotkey::listener::reset_listener_state_for_tests();
        lib::reset_command_registry_for_tests();
    }

    // Loads the saved settings, applies the change and saves them, so a test can alter one field
    // and keep the rest. A failed ASSERT leaves only this function; the calling test carries on.
    void configure(const std::function<void(config::AppConfig&)>& change) {
        auto cfg = auth::load_session_config(*state);
        change(cfg);
        ASSERT_TRUE(auth::save_session_config(*state, cfg));
    }
    void sign_in() {
        configure([](config::AppConfig& c) { c.api_key = std::string(auth::k_provider_tag) + k_token; });
    }
    void sign_out() {
        // An empty key is what counts as signed out: presses, combinations and the start command
        // then answer with a request to sign in.
        configure([](config::AppConfig& c) { c.api_key.clear(); });
    }
    void set_mode(config::RecordingMode mode) {
        configure([mode](config::AppConfig& c) { c.recording_mode = mode; });
    }

    void deliver_audio() {
        // 160 samples are 10 ms at 16 kHz, at a level that is not silence.
        const std::vector<float> block(160, 0.1f);
        host->push_f32_to_device(mic, block);
    }
    // Delivers one 10 ms block however far the clock moves, so advance(1700) adds 10 ms of sound,
    // not 1.7 s. Expectations about a take can therefore check that it has samples, but not how
    // long it is.
    void advance_clock(std::int64_t ms) {
        clock->advance(std::chrono::milliseconds(ms));
        deliver_audio();
    }
    // Moves the clock in small steps until the condition holds, for work
    // that waits on the clock in several short sleeps.
    template <class Pred>
    bool advance_until(Pred pred, std::chrono::milliseconds limit = 10000ms) {
        // Checks before the first step, so a condition that already holds moves no time. With the
        // default limit it makes 1001 rounds, for 0 to 10000 ms in steps of 10.
        for (auto moved = 0ms; moved <= limit; moved += 10ms) {
            if (pred()) return true;
            advance_clock(10);
            // Real time for the other threads: they must wake and see the new clock reading before
            // the next step.
            std::this_thread::sleep_for(300us);
        }
        // One more check, because the last round moved the clock after its own.
        return pred();
    }

    void start_loop() {
        // The sender is moved into the fixture and not copied anywhere, so resetting it in
        // stop_loop is enough to close the channel. May be called again after stop_loop; each call
        // makes a new channel and thread.
        auto [tx, rx] = channel::make_channel<StampedHotkeyEvent>();
        sender.emplace(std::move(tx));
        loop = std::thread([rx = std::move(rx), app = *h.handle]() mutable {
            hotkey::hotkey_event_loop(std::move(rx), app);
        });
    }
    // Closes the channel; the loop handles what is queued, then ends.
    void stop_loop() {
        sender.reset();
        // TearDown calls this again after tests that already stopped the loop, or that never
        // started it, so the thread may not be joinable.
        if (loop.joinable()) loop.join();
        // Lets the desktop work off what the loop posted before it ended, so events() and the tray
        // are up to date for the caller.
        h.desktop->sync([] {});
    }
    // Only valid between start_loop and stop_loop; outside them the optional sender is empty.
    void send_event(HotkeyEvent e, std::int64_t at_ms) { sender->send(StampedHotkeyEvent{at_ms, e}); }

    void run(const std::vector<Step>& steps) {
        // Taken anew for each run, so a second run in the same test counts SendAt offsets from its
        // own start.
        const std::int64_t begin = clock->monotonic_ms();
        for (const auto& step : steps) {
            switch (step.kind) {
                case Step::Kind::Send: send_event(step.event, clock->monotonic_ms()); break;
                // The stamp may lie ahead of the clock. With Pressed at 0 and Released at 300 and
                // no Advance between them, the loop must measure the hold from the stamps, not
                // from when it handles them.
                case Step::Kind::SendAt: send_event(step.event, begin + step.ms); break;
                case Step::Kind::Advance: advance_clock(step.ms); break;
                case Step::Kind::Await:
                    // Polls in real time while the manual clock stands still, so an event that
                    // needs more clock time must have its Advance step first. On failure ASSERT
                    // leaves run, not the test that called it.
                    ASSERT_TRUE(eventually([&] { return saw(step.name); })) << "never saw " << step.name;
                    break;
                case Step::Kind::AwaitLog:
                    ASSERT_TRUE(eventually([&] { return logs.contains(step.name); })) << "never logged " << step.name;
                    break;
                case Step::Kind::ShowPrompt:
                    h.handle->window("rewrite-prompt")->show();
                    // Lets the show take effect before the next step, or an Escape sent right
                    // after could still find the prompt hidden.
                    h.desktop->sync([] {});
                    break;
                case Step::Kind::PollCapture: hotkey::listener::record_capture_poll(); break;
                case Step::Kind::SignOut: sign_out(); break;
                case Step::Kind::StopInProgress: state->stop_in_progress = true; break;
            }
        }
    }

    // The dictation events the pages received, in order: the name, and
    // ":" with the payload's text (or its "message") when it has one.
    Strings events() const {
        // Messages outside this set are skipped, so unrelated traffic to the main page does not
        // upset the exact comparisons.
        static const std::set<std::string> watched = {
            "recording-started",      "recording-processing",  "recording-too-short", "recording-error",
            "transcription-silenced", "transcription-complete", "auth-required",
        };
        Strings out;
        for (const auto& message : h.desktop->inbox("main")) {
            // Parsing without exceptions: text that is not JSON gives a discarded value, which is
            // no object and is skipped by the next line.
            const Json m = Json::parse(message, nullptr, false);
            if (!m.is_object() || m.value("type", "") != "event") continue;
            const std::string name = m.value("event", "");
            if (!watched.contains(name)) continue;
            const Json& payload = m["payload"];
            if (payload.is_string())
                out.push_back(name + ":" + payload.get<std::string>());
            else if (payload.is_object() && payload.contains("message"))
                out.push_back(name + ":" + payload["message"].get<std::string>());
            else
                out.push_back(name);
        }
        return out;
    }
    // Looks through the whole inbox, which is not emptied between steps. Once one
    // recording-started is in it, waiting for a second returns at once; tests with several takes
    // count events instead.
    bool saw(const std::string& event) const {
        const auto all = events();
        return std::find(all.begin(), all.end(), event) != all.end();
    }
    std::string tray_tooltip() const {
        h.desktop->sync([] {});
        auto tray = h.desktop->tray_model("main-tray");
        return tray ? tray->tooltip : "<no tray>";
    }
    // Returns a copy made under the lock, so the caller can go through it while the starter may
    // still add takes.
    std::vector<hotkey::TakeResult> handed_takes() {
        std::lock_guard lock(takes_mutex);
        return takes;
    }

    vesk_test::ShellHarness h;
    vesk_test::LogCapture logs;
    std::shared_ptr<vesk::platform::FakeSecretStore> secrets = std::make_shared<vesk::platform::FakeSecretStore>();
    std::shared_ptr<vesk::platform::SecretStore> previous_secrets;
    std::shared_ptr<FakeAudioHost> host;
    FakeAudioHost::DeviceId mic = 0;
    std::shared_ptr<lib::AppState> state;
    std::shared_ptr<clock::ManualClock> clock;
    std::shared_ptr<clock::Clock> previous_clock;
    std::optional<hotkey::listener::StampedSender> sender;
    std::thread loop;
    // Guards takes and takes_by_hotkey, which the starter fills from another thread.
    std::mutex takes_mutex;
    std::vector<hotkey::TakeResult> takes;
    // Parallel to takes: entry i is started_by_hotkey as it stood when take i was handed over.
    std::vector<bool> takes_by_hotkey;
};

// ---- the press, the hold and the release ----

struct Script {
    // Also becomes the test's name through test_name, so two labels must not differ in punctuation
    // alone.
    const char* label;
    config::RecordingMode mode;
    std::vector<Step> steps;
    Strings events;        // what the pages see, in order
    std::size_t takes;     // how many takes reach the pipeline
    std::string tray;      // the tray's tooltip at the end
    // Each must appear somewhere in the log; their order and other lines do not matter.
    Strings log_lines;     // lines that must have been logged
    bool prompt_closed = false;  // the rewrite prompt was hidden and its return target taken
};

const config::RecordingMode PushToTalk = config::RecordingMode::PushToTalk;
const config::RecordingMode Toggle = config::RecordingMode::Toggle;

// The steps sit on both sides of the time limits. A push-to-talk press of 200 ms is too short,
// while exactly 300 ms is kept. Another key at 300 + 400 = 700 ms falls in the first second and
// cancels; at 300 + 900 = 1200 ms the take is kept. A press 100 ms after a settings poll is taken
// by the key check; one 500 ms after it records. Toggle ignores releases and other keys.
const std::vector<Script> k_scripts = {
    {"push-to-talk: a 200 ms press keeps nothing",
     PushToTalk,
     {send(Pressed), advance(200), send(Released)},
     {k_too_short},
     0,
     k_tray_idle,
     {"[hotkey] released after 200 ms (under 300 ms) → ignored, nothing kept"}},
    {"push-to-talk: held 2 s, announced at 300 ms, transcribed on release",
     PushToTalk,
     {send(Pressed), advance(300), await(k_started), advance(1700), send(Released)},
     {k_started, k_processing},
     1,
     k_tray_recording,
     {"[hotkey] Pressed mode=PushToTalk is_recording=false in_flight=false", "[hotkey] released → transcribe",
      "[sound] start skipped"}},
    {"push-to-talk: a release stamped at 300 ms, handled before the timeout",
     PushToTalk,
     {send(Pressed), send_at(Released, 300)},
     {k_started, k_processing},
     1,
     k_tray_recording,
     {"[hotkey] released → transcribe"}},
    {"toggle: press, release, press is one take",
     Toggle,
     {send(Pressed), await(k_started), advance(150), send(Released), advance(2000), send(Pressed)},
     {k_started, k_processing},
     1,
     k_tray_recording,
     {"[hotkey] Pressed mode=Toggle is_recording=true in_flight=false",
      "[hotkey] Pressed while recording → transcribe"}},
    {"toggle: Escape cancels",
     Toggle,
     {send(Pressed), await(k_started), advance(500), send(Escape)},
     {k_started, k_cancelled},
     0,
     k_tray_idle,
     {"[hotkey] ESC pressed → cancelling recording", "[sound] cancel skipped"}},
    {"toggle: another key does not cancel (no hold)",
     Toggle,
     {send(Pressed), await(k_started), advance(100), send(OtherKey), advance(100), send(Pressed)},
     {k_started, k_processing},
     1,
     k_tray_recording,
     {}},
    {"push-to-talk: Escape cancels, the release then does nothing",
     PushToTalk,
     {send(Pressed), advance(300), await(k_started), advance(200), send(Escape), advance(100), send(Released)},
     {k_started, k_cancelled},
     0,
     k_tray_idle,
     {"[hotkey] ESC pressed → cancelling recording"}},
    {"push-to-talk: another key within the first second cancels",
     PushToTalk,
     {send(Pressed), advance(300), await(k_started), advance(400), send(OtherKey),
      await_log("[hotkey] shortcut 700 ms into the hold → recording cancelled"), advance(100), send(Released)},
     {k_started, k_cancelled},
     0,
     k_tray_idle,
     {"[hotkey] shortcut 700 ms into the hold → recording cancelled"}},
    {"push-to-talk: another key after the first second keeps the take",
     PushToTalk,
     {send(Pressed), advance(300), await(k_started), advance(900), send(OtherKey),
      await_log("[hotkey] shortcut after 1200 ms of dictation → kept"), advance(100), send(Released)},
     {k_started, k_processing},
     1,
     k_tray_recording,
     {"[hotkey] shortcut after 1200 ms of dictation → kept"}},
    {"push-to-talk: another key while the press is pending keeps nothing",
     PushToTalk,
     {send(Pressed), advance(100), send(OtherKey), advance(400), send(Released)},
     {},
     0,
     k_tray_idle,
     {"[hotkey] shortcut within the first 300 ms → nothing kept"}},
    {"push-to-talk: Escape while pending, then a late release, announces nothing",
     PushToTalk,
     {send(Pressed), advance(100), send(Escape), send_at(Released, 350)},
     {k_cancelled},
     0,
     k_tray_idle,
     {}},
    {"push-to-talk: manual start records at once and stops on the next",
     PushToTalk,
     {send(ManualStart), await(k_started), advance(1000), send(ManualStart)},
     {k_started, k_processing},
     1,
     k_tray_recording,
     {"[hotkey] ManualStart: already recording → transcribe"}},
    {"a press while the settings poll for a new key records nothing",
     PushToTalk,
     {act(Step::Kind::PollCapture), advance(100), send(Pressed), advance(300), send(Released)},
     {},
     0,
     k_tray_idle,
     {"[hotkey] press taken by the key check → nothing recorded"}},
    {"a press 500 ms after the last poll records",
     PushToTalk,
     {act(Step::Kind::PollCapture), advance(500), send(Pressed), advance(300), await(k_started), send(Released)},
     {k_started, k_processing},
     1,
     k_tray_recording,
     {}},
    {"signed out: a press asks to sign in and records nothing",
     PushToTalk,
     {act(Step::Kind::SignOut), send(Pressed), advance(300), send(Released), send(ManualStart)},
     {k_sign_in, k_sign_in},
     0,
     k_tray_idle,
     {}},
    {"signed out during a take: the release still transcribes",
     PushToTalk,
     {send(Pressed), advance(300), await(k_started), act(Step::Kind::SignOut), advance(100), send(Released)},
     {k_started, k_processing},
     1,
     k_tray_recording,
     {}},
    {"a stop already in progress makes the release do nothing",
     PushToTalk,
     {send(Pressed), advance(300), await(k_started), act(Step::Kind::StopInProgress), send(Released)},
     {k_started},
     0,
     k_tray_recording,
     {"[hotkey] stop_and_transcribe_async: already stopping, skipping duplicate"}},
    {"Escape closes a visible rewrite prompt and leaves the take alone",
     PushToTalk,
     {send(Pressed), advance(300), await(k_started), act(Step::Kind::ShowPrompt), send(Escape), advance(100),
      send(Released)},
     {k_started, k_processing},
     1,
     k_tray_recording,
     {"[hotkey] ESC → closing rewrite prompt"},
     true},
};

// GoogleTest finds this by argument lookup and prints the label; without it a failure would show
// the parameter as raw bytes.
void PrintTo(const Script& script, std::ostream* os) { *os << script.label; }

// WithParamInterface adds GetParam to the existing fixture, so the scripts share SetUp and
// TearDown with the TEST_F cases.
class HotkeyScript : public HotkeyStateMachine, public ::testing::WithParamInterface<Script> {};

// Sets the mode, plays the script, stops the loop and only then compares. Stopping first makes the
// loop handle its whole queue, so the effect of a script's last event is included.
TEST_P(HotkeyScript, PagesPipelineAndTraySeeWhatTheUserDid) {
    const Script& script = GetParam();
    set_mode(script.mode);
    // A marker in the return slot: a script that closes the prompt must take it, and the others
    // must leave it there.
    hotkey::rewrite_prompt_return().set(std::to_string(k_editor));
    start_loop();
    run(script.steps);
    stop_loop();

    EXPECT_EQ(events(), script.events);
    const auto handed = handed_takes();
    ASSERT_EQ(handed.size(), script.takes);
    for (const auto& take : handed) {
        ASSERT_TRUE(take.has_value()) << take.error();
        EXPECT_FALSE(take->empty()) << "the take's samples reach the pipeline";
    }
    // Holds for takes begun by ManualStart too, not only for those begun with the dictation key.
    for (bool by_hotkey : takes_by_hotkey) EXPECT_TRUE(by_hotkey);
    // Whichever way the press ended, by release, Escape, another key or no start at all, none may
    // be left pending.
    EXPECT_FALSE(state->press_pending.load());
    EXPECT_EQ(tray_tooltip(), script.tray);
    for (const auto& line : script.log_lines)
        EXPECT_TRUE(eventually([&] { return logs.contains(line); })) << "not logged: " << line;
    if (script.prompt_closed) {
        EXPECT_FALSE(h.handle->window("rewrite-prompt")->is_visible());
        EXPECT_EQ(hotkey::rewrite_prompt_return().get(), std::nullopt);
    } else {
        EXPECT_EQ(hotkey::rewrite_prompt_return().get(), std::to_string(k_editor)) << "nothing took the return target";
    }
}

// Builds a name from letters, digits and underscores, since GoogleTest accepts no spaces or
// punctuation there. "toggle: Escape cancels" becomes "toggle_Escape_cancels".
std::string test_name(const ::testing::TestParamInfo<Script>& info) {
    std::string name;
    bool gap = false;
    for (char ch : std::string(info.param.label)) {
        // The cast matters: isalnum is undefined for negative values, which a plain char can hold.
        if (std::isalnum(static_cast<unsigned char>(ch))) {
            // Writes one underscore for a whole run of other characters, and only once a letter or
            // digit follows. The closing bracket of "(no hold)" therefore leaves no underscore at
            // the end.
            if (gap && !name.empty()) name += '_';
            name += ch;
            gap = false;
        } else {
            gap = true;
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Scripts, HotkeyScript, ::testing::ValuesIn(k_scripts), test_name);

TEST_F(HotkeyStateMachine, APressWhoseTakeCannotStartShowsTheMicrophoneMessage) {
    host->set_default_input(std::nullopt);
    // The stream SetUp opened would otherwise still serve the take, and the absent default device
    // would go unnoticed.
    state->capture->close_stream_if_idle();
    // The stream is closed by work that sleeps on the manual clock, so the wait has to move it.
    ASSERT_TRUE(advance_until([&] { return host->live_streams(FakeStreamDirection::Input) == 0; }));

    start_loop();
    send_event(Pressed, clock->monotonic_ms());
    const std::string error = "recording-error:" + std::string(hotkey::k_msg_no_microphone);
    EXPECT_TRUE(advance_until([&] { return saw(error); }));
    stop_loop();

    // The error is the sole event: no recording-started came before it, although no release was
    // sent either.
    EXPECT_EQ(events(), Strings{error});
    EXPECT_TRUE(logs.contains("[hotkey] start_recording failed: No input device available"));
    EXPECT_FALSE(state->capture->recording());
    EXPECT_FALSE(state->press_pending.load());
    EXPECT_TRUE(handed_takes().empty());
}

TEST_F(HotkeyStateMachine, ACancelClosesTheMicrophoneUnlessItIsAlwaysOn) {
    // Changed after SetUp has opened the stream, so there is an open stream for the cancel to
    // close.
    configure([](config::AppConfig& c) { c.mic_always_on = false; });
    set_mode(Toggle);
    start_loop();
    run({send(Pressed), await(k_started), advance(500), send(Escape)});
    stop_loop();

    EXPECT_EQ(events(), (Strings{k_started, k_cancelled}));
    // Moves the clock while it waits, because closing happens after the cancel and not within it.
    EXPECT_TRUE(advance_until([&] { return host->live_streams(FakeStreamDirection::Input) == 0; }))
        << "the stream is closed after the cancel";
}

// ---- the combinations ----

TEST_F(HotkeyStateMachine, EachCombinationStartsItsFlow) {
    // The user's editor is in front; nothing can be copied from it here, so
    // each flow ends at its "nothing selected" branch.
    auto windows = std::make_shared<vesk::platform::FakeWindowSystem>();
    // 77 is the process id that ties the window to the path set in the next line.
    windows->open_window({k_editor, 77, "notes.txt", "Gedit"});
    windows->set_process_path(77, "/usr/bin/gedit");
    windows->set_foreground(k_editor);
    vesk::platform::install_window_system(windows);
    // The fields are key code, ctrl, cmd, shift and alt, so this is the Win+Shift+P named in the
    // first case's log line.
    hotkey::listener::set_combo(hotkey::listener::ComboAction::Repaste, {35, false, true, true, false});

    struct Case {
        HotkeyEvent event;
        std::string hotkey_line;
        std::string flow_line;  // the flow's last word
        Strings events;
    };
    // Prompt has to stay last: the checks after the loop need its window still on screen.
    const std::vector<Case> cases = {
        {HotkeyEvent::Repaste, "[hotkey] Win+Shift+P → re-paste last transcript",
         "[hotkey] repaste failed: No transcript to paste", {}},
        {HotkeyEvent::Rewrite, "[hotkey] combo → instant rewrite", "[rewrite] no text selected", {k_processing}},
        {HotkeyEvent::Translate, "[hotkey] combo → translate", "[translate] no text selected → notice",
         {"recording-error:Select text to translate."}},
        {HotkeyEvent::Prompt, "[hotkey] combo → edit with prompt", "[rewrite-prompt] created at (400, 600) with 0 chars",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hotkey_line);
        h.desktop->sync([] {});
        // The inbox keeps the events of earlier cases, so each case compares only what comes after
        // this count. It is 0 for Repaste and Rewrite, 1 for Translate and 2 for Prompt.
        const std::size_t before = events().size();
        start_loop();
        send_event(c.event, clock->monotonic_ms());
        // Waits for the flow's last line while the clock moves, since a flow may sleep on it; only
        // then is the loop stopped.
        EXPECT_TRUE(advance_until([&] { return logs.contains(c.flow_line); }));
        stop_loop();
        EXPECT_TRUE(logs.contains(c.hotkey_line));
        // Waits for the expected number of events; the exact comparison below then also catches
        // one too many.
        EXPECT_TRUE(eventually([&] { return events().size() >= before + c.events.size(); }));
        h.desktop->sync([] {});
        const Strings all = events();
        EXPECT_EQ(Strings(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.events);
    }

    // The prompt went up over the editor and, with nothing to rewrite,
    // closes itself after 2 s and hands the focus back.
    EXPECT_TRUE(h.handle->window("rewrite-prompt")->is_visible());
    EXPECT_EQ(hotkey::rewrite_prompt_return().get(), std::to_string(k_editor));
    EXPECT_EQ(hotkey::translate_preview_return().get(), std::to_string(k_editor));
    const std::int64_t shown_at = clock->monotonic_ms();
    EXPECT_TRUE(advance_until([&] { return !h.handle->window("rewrite-prompt")->is_visible(); }, 5000ms));
    // 1990 rather than 2000 leaves room for one 10 ms step between the prompt's appearance and
    // shown_at.
    EXPECT_GT(clock->monotonic_ms() - shown_at, 1990) << "the empty prompt stays up for 2 s";
    EXPECT_TRUE(eventually([&] { return !hotkey::rewrite_prompt_return().get().has_value(); }));
}

TEST_F(HotkeyStateMachine, ACombinationWhileSignedOutAsksToSignIn) {
    sign_out();
    start_loop();
    for (auto e : {HotkeyEvent::Repaste, HotkeyEvent::Rewrite, HotkeyEvent::Prompt, HotkeyEvent::Translate})
        send_event(e, clock->monotonic_ms());
    // No waiting between the four events is needed: the loop handles what is queued before it
    // ends.
    stop_loop();
    // Round brackets make four copies of the text, one request to sign in per combination.
    EXPECT_EQ(events(), Strings(4, k_sign_in));
    EXPECT_FALSE(logs.contains("→ instant rewrite"));
}

// ---- through the listener: the dictation key and a second launch ----

TEST_F(HotkeyStateMachine, TheDictationKeyAndASecondLaunchWithToggleReachTheThread) {
    auto keyboard = std::make_shared<vesk::platform::FakeKeyboard>();
    vesk::platform::install_keyboard(keyboard);
    set_mode(Toggle);
    // Runs the real event loop behind the listener and its relay, so start_loop is not used here.
    hotkey::listener::spawn_hotkey_threads(*h.handle, hotkey::hotkey_event_loop);
    ASSERT_TRUE(keyboard->wait_for_hook());

    // The default dictation key is the right Alt key.
    keyboard->tap(vesk::platform::Key::AltGr);
    ASSERT_TRUE(eventually([&] { return saw(k_started); }));
    advance_clock(1000);
    // The second launch arrives as a manual start; as a take is running, it ends that take.
    lib::on_second_instance(*h.handle, {"vesk", lib::k_toggle_arg}, "/");
    ASSERT_TRUE(eventually([&] { return saw(k_processing); }));
    // The pages may hear of the processing before the take is handed over, so the hand-over gets a
    // wait of its own.
    ASSERT_TRUE(eventually([&] { return handed_takes().size() == 1; }));

    // A second launch also starts a take, in push-to-talk mode too.
    set_mode(PushToTalk);
    lib::on_second_instance(*h.handle, {"vesk", lib::k_toggle_arg}, "/");
    // Waits for a count, because recording-started is already in the inbox from the first take.
    ASSERT_TRUE(eventually([&] { return events().size() == 3; }));
    EXPECT_EQ(events(), (Strings{k_started, k_processing, k_started}));
    EXPECT_TRUE(state->capture->recording());

    // The listener ends with its hook; the relay and this thread follow.
    keyboard->stop_hook();
    // Drops the stored sender. Without this the channel would stay open after the hook has ended,
    // and the event loop would go on waiting.
    hotkey::listener::reset_listener_state_for_tests();
    vesk::platform::install_keyboard(nullptr);
}

TEST_F(HotkeyStateMachine, ThePastesOwnStrokesAreNeverADictationPress) {
    using vesk::platform::Key;
    auto keyboard = std::make_shared<vesk::platform::FakeKeyboard>();
    // Strokes the injector sends come back through the hook, as they would on a real desktop.
    keyboard->echo_sent_keys(true);
    vesk::platform::install_keyboard(keyboard);
    auto windows = std::make_shared<vesk::platform::FakeWindowSystem>();
    windows->open_window({k_editor, 77, "notes.txt", "Gedit"});
    windows->set_process_path(77, "/usr/bin/gedit");
    windows->set_foreground(k_editor);
    vesk::platform::install_window_system(windows);
    // Left Ctrl dictates, and the paste's Ctrl+V presses it too.
    hotkey::listener::set_hotkey_keycode(59);
    hotkey::listener::spawn_hotkey_threads(*h.handle, hotkey::hotkey_event_loop);
    ASSERT_TRUE(keyboard->wait_for_hook());

    // The injector's strokes pause on the clock between them.
    auto paste = [&] {
        // Runs on another thread because the strokes pause on the manual clock: called directly,
        // it would wait for time that only this thread moves.
        auto pasted = std::async(std::launch::async, [] { return injector::linux::send_paste_keys(); });
        ASSERT_TRUE(advance_until([&] { return pasted.wait_for(0ms) == std::future_status::ready; }));
        ASSERT_TRUE(pasted.get());
    };
    auto started_takes = [&] {
        // Counts starts rather than using saw, which would be satisfied by the first take's event
        // from then on.
        const Strings all = events();
        return std::count(all.begin(), all.end(), k_started);
    };

    // Toggle: two presses are one take, and typing it starts no other.
    set_mode(Toggle);
    keyboard->tap(Key::ControlLeft);
    ASSERT_TRUE(eventually([&] { return saw(k_started); }));
    advance_clock(1000);
    keyboard->tap(Key::ControlLeft);
    ASSERT_TRUE(eventually([&] { return handed_takes().size() == 1; }));
    // The echoed Ctrl press must not start a take; the exact event list at the end would show it.
    paste();

    // Push-to-talk: the typed take leaves no press that was too short.
    set_mode(PushToTalk);
    advance_clock(1000);
    keyboard->press(Key::ControlLeft);
    // The press is stamped when the relay handles it. Moving the clock before that could give it a
    // later stamp, and the 300 ms below would then fall short of the announcement.
    ASSERT_TRUE(eventually([&] { return state->press_pending.load(); }));
    advance_clock(300);
    ASSERT_TRUE(eventually([&] { return started_takes() == 2; }));
    advance_clock(1000);
    keyboard->release(Key::ControlLeft);
    ASSERT_TRUE(eventually([&] { return handed_takes().size() == 2; }));
    paste();

    // The user holds the key for the next take while the last one is typed:
    // the take goes on until the user lets go. Another key, once our
    // strokes' window is over, shows the hold is still the one it was.
    advance_clock(1000);
    keyboard->press(Key::ControlLeft);
    ASSERT_TRUE(eventually([&] { return state->press_pending.load(); }));
    advance_clock(300);
    ASSERT_TRUE(eventually([&] { return started_takes() == 3; }));
    // The paste's own Ctrl release is echoed while the user still holds the key, and it must not
    // end the take.
    paste();
    advance_clock(1000);
    keyboard->tap(Key::C);
    // Matches only part of the line, since the number of milliseconds depends on how many clock
    // steps the paste took.
    EXPECT_TRUE(eventually([&] { return logs.contains("of dictation → kept"); }));
    EXPECT_TRUE(state->capture->recording());
    keyboard->release(Key::ControlLeft);
    ASSERT_TRUE(eventually([&] { return handed_takes().size() == 3; }));

    EXPECT_TRUE(eventually([&] { return events().size() >= 6; }));
    // Three takes with a start and a processing event each; an echoed stroke mistaken for a press
    // would add to these six.
    EXPECT_EQ(events(), (Strings{k_started, k_processing, k_started, k_processing, k_started, k_processing}));
    EXPECT_FALSE(logs.contains("→ ignored, nothing kept"));

    keyboard->stop_hook();
    hotkey::listener::reset_listener_state_for_tests();
    vesk::platform::install_keyboard(nullptr);
}

TEST_F(HotkeyStateMachine, ATakeStartsWithoutTheWindowAndContextOfTheTakeBefore) {
    const lib::ScreenContext earlier{.app = "slack", .process = "slack", .window_title = "#general", .field_text = ""};
    // Plants the window and screen context an earlier take would have left, so that stale can tell
    // whether a new start cleared them.
    auto leave_earlier_take = [&] {
        state->focus_window_key.set(std::to_string(k_editor));
        state->last_screen_context.set(earlier);
    };
    auto stale = [&] {
        return state->focus_window_key.get() == std::to_string(k_editor) || state->last_screen_context.get() == earlier;
    };
    // Can be fulfilled once only, so this test must hand over exactly one take through the loop.
    std::promise<bool> stale_at_hand_over;
    // Replaces the starter from SetUp, so takes stays empty here; what counts is the state at the
    // moment of the hand-over.
    hotkey::install_transcription_starter(
        [&](const vesk::shell::AppHandle&, hotkey::TakeResult) { stale_at_hand_over.set_value(stale()); });

    // Pressed: the take runs but is not announced, so nothing has looked at the window in front yet.
    leave_earlier_take();
    start_loop();
    run({send(Pressed)});
    // The clock has not moved, so the clearing must come with the press itself and not with the
    // announcement at 300 ms.
    EXPECT_TRUE(eventually([&] { return !state->focus_window_key.get() && !state->last_screen_context.get(); }));
    // Released at 300 ms: announced and handed over at once, maybe before its own snapshot ran.
    run({send_at(Released, 300)});
    auto handed = stale_at_hand_over.get_future();
    ASSERT_EQ(handed.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(handed.get()) << "the pipeline would use the earlier take's window and tone";
    stop_loop();

    // A take the front end starts.
    leave_earlier_take();
    // The number in the expected answer counts the calls made in this test, starting at 1.
    EXPECT_EQ(h.call("main", "start_recording"), vesk::shell::encode_answer(1, vesk::shell::Answer::ok(nullptr)));
    EXPECT_FALSE(stale());
    EXPECT_EQ(h.call("main", "cancel_recording"), vesk::shell::encode_answer(2, vesk::shell::Answer::ok(nullptr)));
}

// ---- the front end's commands ----

TEST_F(HotkeyStateMachine, TheFrontEndStartsAndCancelsATake) {
    using vesk::shell::Answer;
    using vesk::shell::encode_answer;
    configure([](config::AppConfig& c) { c.mic_always_on = false; });

    sign_out();
    // The command answers with the error itself and must leave the capture untouched.
    EXPECT_EQ(h.call("main", "start_recording"), encode_answer(1, Answer::error("auth-required")));
    EXPECT_FALSE(state->capture->recording());
    sign_in();

    EXPECT_EQ(h.call("main", "cancel_recording"), encode_answer(2, Answer::error("Not recording")));

    // Set beforehand as if a hotkey take had come before, so the check below proves that the start
    // clears it.
    state->started_by_hotkey = true;
    EXPECT_EQ(h.call("main", "start_recording"), encode_answer(3, Answer::ok(nullptr)));
    EXPECT_TRUE(state->capture->recording());
    EXPECT_FALSE(state->started_by_hotkey.load()) << "the pipeline must know the hotkey did not start it";
    EXPECT_EQ(tray_tooltip(), k_tray_recording);
    EXPECT_TRUE(logs.contains("[cmd] start_recording succeeded"));
    EXPECT_FALSE(saw(k_started)) << "the front end shows its own start";

    // With a stop marked as in progress, the cancel must still end the take and clear the mark, or
    // later stops would be skipped as duplicates.
    state->stop_in_progress = true;
    EXPECT_EQ(h.call("main", "cancel_recording"), encode_answer(4, Answer::ok(nullptr)));
    EXPECT_FALSE(state->capture->recording());
    EXPECT_FALSE(state->stop_in_progress.load());
    EXPECT_EQ(tray_tooltip(), k_tray_idle);
    // The front end's cancel sends the event without the "cancelled" text that Escape adds.
    EXPECT_EQ(events(), Strings{"transcription-silenced"});
    EXPECT_TRUE(advance_until([&] { return host->live_streams(FakeStreamDirection::Input) == 0; }));
}

TEST_F(HotkeyStateMachine, AFrontEndStartThatFailsIsRecordedForDiagnostics) {
    std::vector<slots::DiagnosticsEvent> recorded;
    std::mutex recorded_mutex;
    // The callback refers to variables of this test, so it is taken out of the slot again before
    // they go out of scope.
    slots::slots().record_diagnostics = [&](const slots::DiagnosticsEvent& e) {
        std::lock_guard lock(recorded_mutex);
        recorded.push_back(e);
    };
    // Occupies the capture directly, so the command below fails with "Already recording" although
    // the microphone works.
    ASSERT_TRUE(state->capture->start_recording());  // someone else's take

    EXPECT_EQ(h.call("main", "start_recording"),
              vesk::shell::encode_answer(1, vesk::shell::Answer::error("Already recording")));
    slots::slots().record_diagnostics = nullptr;
    // Must be an ASSERT, as the lines below index the first entry.
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].kind, "audio");
    // The title joins a fixed beginning with the error text, which message holds on its own.
    EXPECT_EQ(recorded[0].title, "starting the microphone failed: Already recording");
    EXPECT_EQ(recorded[0].top_frame, "cmd::start_recording");
    EXPECT_EQ(recorded[0].message, "Already recording");
    EXPECT_TRUE(logs.contains("[cmd] start_recording failed: Already recording"));
}

}  // namespace
