// The rewrite and translate flows against the service double's "/rewrite",
// with the fake clipboard, keyboard and windows standing in for the user's
// program: it copies its selection on Ctrl+C and takes what the clipboard
// holds on a paste. The application's clock returns from every sleep at
// once and keeps it, so the flows' waits are checked without waiting for them.

#include "dictation/rewrite_flows.h"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "api/service.h"
#include "session/session.h"
#include "config/settings.h"
#include "injector/hook_state.h"
#include "hotkey/state_machine.h"
#include "injector/insertion.h"
#include "app/dispatcher.h"
#include "surfaces/panels.h"
#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_keyboard.h"
#include "platform/fake/fake_window_system.h"
#include "platform/fake/memory_secret_store.h"
#include "platform/secret_store.h"
#include "support/app_state_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/service_double.h"
#include "support/shell_harness.h"
#include "util/clock.h"
#include "util/json.h"
#include "windows/desktop_functions.h"

namespace {

using namespace std::chrono_literals;
using namespace vesk_lib;
using vesk::platform::FakeClipboard;
using vesk::platform::FakeClipboardContent;
using vesk::platform::Key;
using vesk::platform::KeyDirection;
using vesk::shell::Answer;
using vesk::shell::encode_answer;
using vesk_test::Reply;
using Strings = std::vector<std::string>;

// The fake windows are known by these handles. The focus slots and the insertion memory keep a
// window as text, so k_editor_key is the same handle written out, "4242", and the two must go on
// agreeing.
constexpr std::int64_t k_editor = 4242;
constexpr std::int64_t k_terminal = 5151;
constexpr std::int64_t k_own_window = 900;
constexpr std::uint32_t k_own_pid = 1000;
// The bare token. sign_in stores it behind the provider tag, and the requests must carry it
// without the tag in their Authorization header, so the two forms are not interchangeable.
constexpr const char* k_rewrite_token = "tok-rewrite-5Xq";
const std::string k_editor_key = std::to_string(k_editor);

// A clock that moves only by the sleeps taken on it; each returns at once
// and is kept.
class InstantClock final : public clock::Clock {
public:
    // Wall time is a fixed base plus the monotonic time, so one sleep moves both by the same
    // amount: after a sleep of 2000 ms each reads 2000 more. monotonic_ms takes the lock, so this
    // method must not hold it already.
    std::int64_t now_ms() override { return 1'700'000'000'000 + monotonic_ms(); }
    std::int64_t now_ns() override { return now_ms() * 1'000'000; }
    std::int64_t monotonic_ms() override {
        std::lock_guard lock(m_mutex);
        return m_mono_ms;
    }
    // The sleep is recorded and the time moved under one lock, so another thread never sees the
    // one without the other. The tests count the recorded durations to check that a flow waited as
    // long as it should.
    void sleep_for(std::chrono::milliseconds d) override {
        std::lock_guard lock(m_mutex);
        m_sleeps.push_back(d);
        m_mono_ms += d.count();
    }
    // Returns a copy, so a test can count the sleeps while a flow on another thread goes on adding
    // to them.
    std::vector<std::chrono::milliseconds> sleeps() {
        std::lock_guard lock(m_mutex);
        return m_sleeps;
    }

private:
    std::mutex m_mutex;
    // The start lies far enough above zero that the undo test can subtract an age of 30'001 ms and
    // still get a positive time.
    std::int64_t m_mono_ms = 1'000'000;
    std::vector<std::chrono::milliseconds> m_sleeps;
};

using vesk_test::eventually;

// Sets the text alone and leaves the other fields of the content at their defaults.
FakeClipboardContent text_content(std::string text) {
    FakeClipboardContent c;
    c.text = std::move(text);
    return c;
}

// What reached the user's program by a paste: into which window, which text.
struct Paste {
    std::int64_t window = 0;
    std::string text;
    // Window and text must both match, so a right answer pasted into the wrong window fails the
    // comparison.
    bool operator==(const Paste&) const = default;
};

// GoogleTest finds this operator through the namespace of Paste and prints a failed comparison as
// "4242:hello world".
std::ostream& operator<<(std::ostream& os, const Paste& p) { return os << p.window << ":" << p.text; }

// The keyboard as the user's program sees it: Ctrl+C copies the selection,
// Ctrl+V takes the clipboard's text and Shift+Insert PRIMARY's, as X11
// terminals do; Ctrl+Z undoes. A terminal's selection is PRIMARY itself.
class UserProgram final : public vesk::platform::Keyboard {
public:
    UserProgram(std::shared_ptr<FakeClipboard> clipboard, std::shared_ptr<FakeClipboard> primary,
                std::shared_ptr<vesk::platform::FakeWindowSystem> windows)
        : m_clipboard(std::move(clipboard)), m_primary(std::move(primary)), m_windows(std::move(windows)) {}

    // The hook and the chords go to the inner fake unchanged. Only send_key is replaced, because
    // that is where the strokes sent by the flows have their effect.
    vesk::platform::KeyboardResult<void> run_hook(vesk::platform::KeyCallback callback) override {
        return m_inner.run_hook(std::move(callback));
    }
    void stop_hook() override { m_inner.stop_hook(); }
    vesk::platform::KeyboardResult<void> set_swallowed_chords(std::vector<vesk::platform::KeyChord> chords) override {
        return m_inner.set_swallowed_chords(std::move(chords));
    }
    // The key alone decides what happens: modifiers are recorded as strokes but not consulted, so
    // a down stroke of C copies whether or not Ctrl is held. The lock is kept for the whole
    // stroke, so the effect and its record appear together to a test thread that reads them.
    vesk::platform::KeyboardResult<void> send_key(Key key, KeyDirection direction) override {
        std::lock_guard lock(m_mutex);
        // A refused stroke returns before it is recorded, so it appears in neither the strokes nor
        // the pastes.
        if (m_refuse) return std::unexpected(std::string("refused"));
        m_strokes.push_back(std::string(vesk::platform::key_name(key)) +
                            (direction == KeyDirection::Down ? " down" : " up"));
        // Only the press acts. If the release did too, one paste chord would be recorded as two
        // pastes.
        if (direction != KeyDirection::Down) return {};
        // The window is read before the stroke has any effect, so a paste or an undo is booked to
        // the window in front when the key went down. With no window in front it is booked to 0.
        const auto front = m_windows->foreground_window();
        const std::int64_t window = front ? front->handle : 0;
        // With nothing selected the copy leaves the clipboard as it was, so the flow cannot take
        // what is there for a fresh selection.
        if (key == Key::C && m_selection) m_clipboard->set_content(text_content(*m_selection));
        // The switch happens after the copy has filled the clipboard, and the exchange empties the
        // slot, so it happens once. It does not depend on a selection: the empty prompt's test
        // relies on it with nothing selected.
        if (key == Key::C && m_then_front) m_windows->set_foreground(*std::exchange(m_then_front, std::nullopt));
        // The text is taken at the moment of the stroke, so a clipboard restored later does not
        // change the record. A clipboard without text is recorded as an empty paste rather than
        // dropped.
        if (key == Key::V) m_pastes.push_back({window, m_clipboard->content().text.value_or("")});
        if (key == Key::Insert) m_pastes.push_back({window, m_primary->content().text.value_or("")});
        if (key == Key::Z) m_undos.push_back(window);
        return {};
    }

    // PRIMARY and the selection that Ctrl+C copies are set together, and selecting nothing empties
    // both. PRIMARY has to be filled first, because the move below takes the text out of the
    // argument.
    void select(std::optional<std::string> selection) {
        std::lock_guard lock(m_mutex);
        m_primary->set_content(selection ? text_content(*selection) : FakeClipboardContent{});
        m_selection = std::move(selection);
    }
    // After the next copy the user puts this window in front.
    void then_go_to(std::optional<std::int64_t> window) {
        std::lock_guard lock(m_mutex);
        m_then_front = window;
    }
    // Stays in force until it is called with false, so a test that turns it on has to turn it off
    // before the next paste is expected to work.
    void refuse_strokes(bool refuse) {
        std::lock_guard lock(m_mutex);
        m_refuse = refuse;
    }
    std::vector<Paste> pastes() const {
        std::lock_guard lock(m_mutex);
        return m_pastes;
    }
    std::vector<std::int64_t> undos() const {
        std::lock_guard lock(m_mutex);
        return m_undos;
    }
    Strings strokes() const {
        std::lock_guard lock(m_mutex);
        return m_strokes;
    }
    // Clears the records only. The selection, a pending window switch and the refusal survive, so
    // each case has to set those it depends on.
    void forget() {
        std::lock_guard lock(m_mutex);
        m_pastes.clear();
        m_undos.clear();
        m_strokes.clear();
    }

private:
    vesk::platform::FakeKeyboard m_inner;
    std::shared_ptr<FakeClipboard> m_clipboard;
    std::shared_ptr<FakeClipboard> m_primary;
    std::shared_ptr<vesk::platform::FakeWindowSystem> m_windows;
    mutable std::mutex m_mutex;
    std::optional<std::string> m_selection;
    std::optional<std::int64_t> m_then_front;
    bool m_refuse = false;
    std::vector<Paste> m_pastes;
    std::vector<std::int64_t> m_undos;
    Strings m_strokes;
};

// Adds the two windows the flows look up by label, both hidden and without focus. The translation
// menu is placed relative to "recording-overlay" and answers with an error when that window is
// gone.
std::shared_ptr<vesk::shell::Context> context_with_panels() {
    auto ctx = vesk_test::minimal_context();
    for (const char* label : {"rewrite-prompt", "recording-overlay"}) {
        vesk::platform::WindowOptions w;
        w.label = label;
        w.url = "index.html";
        w.visible = false;
        w.focused = false;
        w.size = {280, 50};
        ctx->windows.push_back(w);
    }
    return ctx;
}

class RewriteFlows : public ::testing::Test {
protected:
    RewriteFlows() : h(context_with_panels()) {}

    void SetUp() override {
        // The clock and the secret store come first, so that all the set-up below already runs on
        // them. The ones they replace are kept and put back in TearDown.
        previous_clock = clock::install_clock(clock);
        previous_secrets = vesk::platform::install_secret_store(secrets);
        // Points the API at the double's address. It is set before the state and its HTTP client
        // are built, and removed again in TearDown.
        setenv("VESK_PLINOX_API_URL", service.base_url().c_str(), 1);

        // The process id given here is also the owner of k_own_window below. That match is what
        // makes the window the application's own, which the paste and focus rules tell apart from
        // the user's programs.
        windows->set_current_process_id(k_own_pid);
        windows->open_window({k_editor, 77, "notes.txt", "Gedit"});
        windows->open_window({k_terminal, 78, "bash", "XTerm"});
        windows->open_window({k_own_window, k_own_pid, "Vesk", "Vesk"});
        windows->set_process_path(77, "/usr/bin/gedit");
        windows->set_process_path(78, "/usr/bin/xterm");
        windows->set_process_path(k_own_pid, "/usr/bin/vesk");
        vesk::platform::install_window_system(windows);
        vesk::platform::install_clipboard(clipboard);
        vesk::platform::install_primary_selection(primary);
        vesk::platform::install_keyboard(program);
        win::set_own_app_id("com.plinox.vesk.test");
        // Read back rather than written out, so the tests compare with the form the application
        // itself uses for its own id.
        own_key = win::own_app_id();
        // The insertion memory, the synthetic-key deadline and the modifier flags belong to the
        // process, not to the fixture, so a test that ran earlier could leave values that change
        // how this one pastes.
        injector::linux::reset_for_tests();
        hotkey::clear_last_insertion();
        hotkey::synthetic_until() = 0;
        for (auto& flag : hotkey::modifier_flags()) flag = false;
        clipboard->set_content(text_content("user's words"));
        windows->set_foreground(k_editor);

        // The helper answers with an error text, and an empty one means success. GoogleTest skips
        // the test body when an assertion stops SetUp itself.
        ASSERT_EQ(vesk_test::manage_memory_state(h, state), "");
        // These limits run in real time and not on the instant clock. The slowest reply queued
        // here is delayed by 300 ms, well inside the 2000 ms.
        state->http_client = api::build_http_client({.total_timeout = 2000ms, .connect_timeout = 1000ms});
        // With the sounds off a cue leaves a "skipped" line in the log instead, and cue_count
        // counts those lines.
        configure([](config::AppConfig& c) { c.audio_feedback = false; });
        sign_in();

        // The handler, the injected state and the commands are all in place before the shell
        // starts, so the first page call already finds them.
        h.builder.invoke_handler(lib::invoke_handler);
        lib::register_injected_state<lib::AppState>("state");
        hotkey::register_hotkey_flow_commands();
        ASSERT_EQ(h.start(), "");

        clear_slots();
    }

    void TearDown() override {
        // An insertion may still be running aside and using the fakes. It has to finish, and the
        // shell has to stop, before the keyboard, clipboards and windows are taken away below.
        injector::linux::wait_for_insertions();
        h.stop();
        clear_slots();
        // The pair is not among the slots that clear_slots empties, so it is reset here. Otherwise
        // a target language set by the translation test would still hold in the next test.
        api::translate_pair_slot().set(std::nullopt);
        hotkey::clear_last_insertion();
        injector::linux::reset_for_tests();
        lib::reset_command_registry_for_tests();
        vesk::platform::install_keyboard(nullptr);
        vesk::platform::install_clipboard(nullptr);
        vesk::platform::install_primary_selection(nullptr);
        vesk::platform::install_window_system(nullptr);
        unsetenv("VESK_PLINOX_API_URL");
        vesk::platform::install_secret_store(previous_secrets);
        clock::install_clock(previous_clock);
    }

    // These slots are reached through functions and outlive the fixture, so they are emptied both
    // before and after each test. A new slot that the flows fill belongs in this list too.
    static void clear_slots() {
        hotkey::rewrite_prompt_return().set(std::nullopt);
        hotkey::translate_preview_return().set(std::nullopt);
        hotkey::translate_menu_return().set(std::nullopt);
        hotkey::last_rewrite().set(std::nullopt);
        hotkey::rewrite_context().set(std::nullopt);
        lib::rewrite_text_slot().set(std::nullopt);
        lib::translate_preview_slot().set(std::nullopt);
    }

    // Loads the whole configuration, changes it and saves it back, so the settings a test does not
    // touch keep their values. The assertion leaves only this helper, not the test that called it.
    void configure(const std::function<void(config::AppConfig&)>& change) {
        auto cfg = auth::load_session_config(*state);
        change(cfg);
        ASSERT_TRUE(auth::save_session_config(*state, cfg));
    }
    void sign_in() {
        configure([](config::AppConfig& c) { c.api_key = std::string(auth::k_provider_tag) + k_rewrite_token; });
    }
    std::string session() const { return std::string(auth::k_provider_tag) + k_rewrite_token; }

    const vesk::shell::AppHandle& app() const { return *h.handle; }
    // A window that does not exist counts as not visible, so a panel that has not been created yet
    // needs no separate check.
    bool visible(const std::string& label) const {
        auto w = app().window(label);
        return w && w->is_visible();
    }
    void show(const std::string& label) {
        app().window(label)->show();
        // The empty call serves as a barrier: the desktop gets through the work queued before it,
        // so the window is really shown when the test goes on.
        h.desktop->sync([] {});
    }

    // The events the pages received since `from`: the name, and ":" with a
    // text payload; "paste-result" with its outcome.
    Strings events_since(std::size_t from) const {
        // Lets events that are still on their way reach the inbox before it is read.
        h.desktop->sync([] {});
        Strings out;
        std::size_t index = 0;
        for (const auto& message : h.desktop->inbox("main")) {
            const Json m = Json::parse(message, nullptr, false);
            if (!m.is_object() || m.value("type", "") != "event") continue;
            // The position counts every event, including the two names dropped just below, so
            // `from` must come from event_count and not from the size of an earlier result.
            if (index++ < from) continue;
            const std::string name = m.value("event", "");
            if (name == "panel-shown" || name == "auth-required") continue;
            const Json& payload = m["payload"];
            if (payload.is_string())
                out.push_back(name + ":" + payload.get<std::string>());
            else if (name == "paste-result")
                out.push_back(name + ":" + payload.value("outcome", ""));
            else
                out.push_back(name);
        }
        return out;
    }
    // Adds the dropped events back to get a position that events_since can start from. With one
    // "panel-shown" and one "rewrite-applied" in the inbox the list has 1 entry and the count is
    // 2, so both are skipped next time; a start of 1 would return "rewrite-applied" again.
    std::size_t event_count() const { return events_since(0).size() + hidden_events(); }
    std::size_t hidden_events() const {
        std::size_t n = 0;
        for (const auto& message : h.desktop->inbox("main")) {
            const Json m = Json::parse(message, nullptr, false);
            if (m.is_object() && m.value("type", "") == "event" &&
                (m.value("event", "") == "panel-shown" || m.value("event", "") == "auth-required"))
                ++n;
        }
        return n;
    }
    // The log grows over the whole test, so a caller compares the count before and after a flow
    // instead of expecting a fixed number.
    std::size_t cue_count(const std::string& cue) const { return logs.matching("[sound] " + cue + " skipped").size(); }

    // A page call's answer as the page receives it, without its call id.
    static std::string without_id(const std::string& message) {
        Json m = Json::parse(message, nullptr, false);
        // A message that is not an object comes back as it is, so a failed comparison shows what
        // was really received.
        if (!m.is_object()) return message;
        m.erase("id");
        return m.dump();
    }
    std::string call(const std::string& cmd, const Json& args = Json::object()) {
        return without_id(h.call("main", cmd, args.dump()));
    }
    // The expected answers go through the application's own encoder with the id 0, which is then
    // removed as it is from the real answer. The comparison therefore follows the encoding if it
    // changes.
    static std::string ok(const Json& value) { return without_id(encode_answer(0, Answer::ok(value))); }
    static std::string error(const std::string& text) { return without_id(encode_answer(0, Answer::error(text))); }

    std::shared_ptr<InstantClock> clock = std::make_shared<InstantClock>();
    std::shared_ptr<clock::Clock> previous_clock;
    std::shared_ptr<vesk::platform::FakeSecretStore> secrets = std::make_shared<vesk::platform::FakeSecretStore>();
    std::shared_ptr<vesk::platform::SecretStore> previous_secrets;
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
    std::shared_ptr<FakeClipboard> primary = std::make_shared<FakeClipboard>();
    std::shared_ptr<vesk::platform::FakeWindowSystem> windows = std::make_shared<vesk::platform::FakeWindowSystem>();
    // Shares the clipboards and windows with the fixture. Members are initialised in the order of
    // their declaration, so this one has to stay below the three it is built from.
    std::shared_ptr<UserProgram> program = std::make_shared<UserProgram>(clipboard, primary, windows);
    vesk_test::ServiceDouble service;
    vesk_test::ShellHarness h;
    vesk_test::LogCapture logs;
    std::shared_ptr<lib::AppState> state;
    std::string own_key;
};

// ---- the instant rewrite ----

TEST_F(RewriteFlows, InstantRewritePastesTheAnswerOverTheSelection) {
    // A case sets the window in front, the selection and the queued reply, and then lists
    // everything the user could notice. A case without a reply also expects that no request is
    // sent.
    struct Case {
        const char* label;
        std::int64_t front;
        std::optional<std::int64_t> front_after_copy;  // the user switched windows while it ran
        std::optional<std::string> selection;
        std::optional<Reply> reply;  // nothing: no request is made
        std::vector<Paste> pastes;
        std::string cue;
        std::string log_line;
        Strings events;
        Strings strokes;  // the key strokes, when they matter
    };
    // Nothing follows the colon because the event's text payload is empty: it ends the run without
    // carrying the answer to the pages.
    const Strings complete = {"transcription-complete:"};
    // The selection is read from PRIMARY; only the paste is keyed.
    const Strings terminal_keys = {"ShiftLeft down", "Insert down", "Insert up", "ShiftLeft up"};
    // The lengths in the log lines are those of the untrimmed texts: "hello world" gives 11, and
    // "ls -la  " gives 8 with its two trailing spaces. The selection that is sent must keep those
    // spaces as well.
    const std::vector<Case> cases = {
        {"the answer replaces the selection", k_editor, std::nullopt, "helo wrld",
         Reply::json(200, R"({"text":"hello world"})"), {{k_editor, "hello world"}}, "done",
         "[rewrite] result: 11 chars", complete, {}},
        {"the user went elsewhere meanwhile: the answer goes where the selection was", k_editor, k_terminal,
         "helo wrld", Reply::json(200, R"({"text":"hello world"})"), {{k_editor, "hello world"}}, "done",
         "[rewrite] result: 11 chars", complete, {}},
        {"a terminal's selection is read and pasted over its own way", k_terminal, std::nullopt, "ls -la  ",
         Reply::json(200, R"({"text":"ls -l"})"), {{k_terminal, "ls -l"}}, "done",
         "[rewrite] instant: 8 chars, context: 0 chars", complete, terminal_keys},
        {"nothing selected: an error cue, no request, no end event", k_editor, std::nullopt, std::nullopt,
         std::nullopt, {}, "error", "[rewrite] no text selected", {}, {}},
        {"a blank selection counts as none", k_editor, std::nullopt, " \n\t", std::nullopt, {}, "error",
         "[rewrite] no text selected", {}, {}},
        {"an empty answer pastes nothing", k_editor, std::nullopt, "some text", Reply::json(200, R"({"text":""})"),
         {}, "error", "[rewrite] empty result", complete, {}},
        {"a service failure pastes nothing", k_editor, std::nullopt, "some text",
         Reply::json(500, "<html>down</html>"), {}, "error", "[rewrite] API error:", complete, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        program->forget();
        clipboard->set_content(text_content("user's words"));
        windows->set_foreground(c.front);
        program->select(c.selection);
        // Passing nothing also drops a pending switch. The terminal's selection is read without a
        // Ctrl+C, so in that case a leftover switch would not be used up.
        program->then_go_to(c.front_after_copy);
        if (c.reply) service.queue("/rewrite", *c.reply);
        // The double, the events and the log keep what earlier cases left, so the marks are taken
        // here and the checks below look at the difference.
        const std::size_t requests = service.count("/rewrite");
        const std::size_t events_before = event_count();
        const std::size_t cues_before = cue_count(c.cue);

        // The hotkey thread hands over the window in front at the combination.
        hotkey::rewrite_flow(app(), state->http_client, k_rewrite_token, std::to_string(c.front));
        // The paste and the return of the user's clipboard finish aside, so both can be checked
        // only after this wait.
        injector::linux::wait_for_insertions();

        EXPECT_EQ(program->pastes(), c.pastes);
        if (!c.strokes.empty()) {
            EXPECT_EQ(program->strokes(), c.strokes);
        }
        // Polled, because the cue may reach the log after the flow has returned.
        EXPECT_TRUE(eventually([&] { return cue_count(c.cue) > cues_before; })) << "cue " << c.cue;
        EXPECT_TRUE(logs.contains(c.log_line)) << c.log_line;
        EXPECT_EQ(events_since(events_before), c.events);
        // The copy and the answer both pass through the clipboard on the way, so finding the first
        // text here shows that it was put back after the paste.
        EXPECT_EQ(clipboard->content().text, "user's words") << "the user's clipboard comes back";
        EXPECT_EQ(primary->content().text, c.selection) << "so does the mouse selection";
        const auto sent = service.requests("/rewrite");
        // An assertion and not an expectation, because the checks below read the last request and
        // there has to be one.
        ASSERT_EQ(sent.size(), requests + (c.reply ? 1 : 0));
        if (c.reply) {
            EXPECT_EQ(sent.back().header("Authorization"), std::string("Bearer ") + k_rewrite_token);
            EXPECT_EQ(Json::parse(sent.back().body)["instruction"], "context");
            EXPECT_EQ(Json::parse(sent.back().body)["text"], *c.selection);
        }
    }
    // The clock keeps the sleeps of all the cases together, so this asks for at least one settling
    // wait among them, not for one in each.
    EXPECT_GE(std::ranges::count(clock->sleeps(), hotkey::k_focus_settle), 1) << "the window settles before the paste";
}

// ---- the translation ----

TEST_F(RewriteFlows, TranslationShowsTheOriginalAndItsTranslation) {
    // The target language has two uses: it is the value the request must carry, and its presence
    // tells that a request is expected at all. A null preview means that get_translate_preview has
    // nothing to hand out.
    struct Case {
        const char* label;
        std::optional<std::string> selection;
        std::string api_key;
        api::TranslatePair pair;
        std::optional<Reply> reply;
        std::optional<std::string> language;  // the target sent
        Json preview;                         // what get_translate_preview answers
        std::string cue;                      // empty: none looked for
        Strings events;
    };
    const std::string signed_in = session();
    const Strings processing_then_complete = {"recording-processing", "transcription-complete:"};
    // The signed-out cases still send both the processing and the complete event, so a page that
    // began to show progress also learns that it ended. With nothing selected the flow stops
    // earlier and sends only the notice.
    const std::vector<Case> cases = {
        {"no pair: into English", "Guten Morgen", signed_in, std::nullopt, Reply::json(200, R"({"text":"Good morning"})"),
         "English", Json::array({"Guten Morgen", "Good morning"}), "done", processing_then_complete},
        {"the pair's target", "Good morning", signed_in, std::pair<std::string, std::string>{"English", "German"},
         Reply::json(200, R"({"text":"Guten Morgen"})"), "German", Json::array({"Good morning", "Guten Morgen"}), "done",
         processing_then_complete},
        {"nothing selected: a notice, no cue, no request", std::nullopt, signed_in, std::nullopt, std::nullopt,
         std::nullopt, nullptr, "", {"recording-error:Select text to translate."}},
        {"signed out: an error cue and no request", "Hallo", "", std::nullopt, std::nullopt, std::nullopt, nullptr,
         "error", processing_then_complete},
        {"the tag alone is no session", "Hallo", std::string(auth::k_provider_tag), std::nullopt, std::nullopt,
         std::nullopt, nullptr, "error", processing_then_complete},
        {"an empty translation shows nothing", "Hallo", signed_in, std::nullopt, Reply::json(200, R"({"text":""})"),
         "English", nullptr, "error", processing_then_complete},
        {"a failed request shows nothing", "Hallo", signed_in, std::nullopt,
         Reply::json(502, "<html>bad gateway</html>"), "English", nullptr, "error", processing_then_complete},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        program->forget();
        program->select(c.selection);
        // Set in each case, also to nothing, because the pair from the case before would otherwise
        // choose the target. Without a pair the target is English.
        api::translate_pair_slot().set(c.pair);
        if (c.reply) service.queue("/rewrite", *c.reply);
        const std::size_t requests = service.count("/rewrite");
        const std::size_t events_before = event_count();
        const std::size_t cues_before = c.cue.empty() ? 0 : cue_count(c.cue);

        hotkey::translate_flow(app(), c.api_key, state->http_client);

        // Read without polling: the flow runs on this thread and has sent its events by the time
        // it returns.
        EXPECT_EQ(events_since(events_before), c.events);
        if (!c.cue.empty()) {
            EXPECT_TRUE(eventually([&] { return cue_count(c.cue) > cues_before; })) << "cue " << c.cue;
        }
        EXPECT_TRUE(program->pastes().empty()) << "a translation is never pasted";
        const auto sent = service.requests("/rewrite");
        ASSERT_EQ(sent.size(), requests + (c.language ? 1 : 0));
        if (c.language) {
            const Json body = Json::parse(sent.back().body);
            EXPECT_EQ(body["instruction"], "translate");
            EXPECT_EQ(body["profile"]["language"], *c.language);
            EXPECT_EQ(sent.back().header("Authorization"), std::string("Bearer ") + k_rewrite_token);
        }
        // The first call takes the texts out of the slot, so the second must find it empty. This
        // also leaves nothing behind that the next case could mistake for its own preview.
        EXPECT_EQ(call("get_translate_preview"), ok(c.preview));
        EXPECT_EQ(call("get_translate_preview"), ok(nullptr)) << "the preview's texts are taken once";
        if (!c.preview.is_null()) {
            EXPECT_TRUE(visible("translate-preview"));
            // Hidden again, so that the next case finds the panel visible only if its own flow has
            // shown it.
            app().window("translate-preview")->hide();
        }
    }
}

// ---- the prompt's rewrite ----

TEST_F(RewriteFlows, RewriteTextPastesIntoTheWindowThePromptWasOpenedOver) {
    struct Case {
        const char* label;
        std::string text;
        std::string answer;
        bool pasted;
        std::string event;
    };
    // The same rule as in the SameWords test at the end: the amount of white space does not count,
    // letter case does. The third answer therefore equals its text, and pasting it would only
    // disturb the user's spacing.
    const std::vector<Case> cases = {
        {"a new wording is pasted", "helo ther", "Hello there.", true, "rewrite-applied"},
        {"a change of case is pasted", "hello", "Hello", true, "rewrite-applied"},
        {"only spacing and line breaks differ: nothing is pasted", "one  two\nthree", " one two three ", false,
         "rewrite-unchanged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        program->forget();
        // The panel has to be visible, because a rewrite whose prompt is hidden when the answer
        // arrives is answered with "cancelled".
        show("rewrite-prompt");
        windows->set_foreground(k_own_window);
        hotkey::rewrite_prompt_return().set(k_editor_key);
        // Built as JSON and dumped, so that any character in an answer is escaped correctly.
        service.queue("/rewrite", Reply::json(200, Json{{"text", c.answer}}.dump()));
        const std::size_t events_before = event_count();

        // The page gets the service's wording in every case, also when nothing is pasted. The
        // event is what tells it whether the text was replaced.
        EXPECT_EQ(call("rewrite_text", {{"text", c.text}, {"instruction", "formal"}, {"screenContext", "Inbox"}}),
                  ok(c.answer));
        injector::linux::wait_for_insertions();

        const std::vector<Paste> expected =
            c.pasted ? std::vector<Paste>{{k_editor, c.answer}} : std::vector<Paste>{};
        EXPECT_EQ(program->pastes(), expected);
        EXPECT_EQ(events_since(events_before), Strings{c.event});
        EXPECT_FALSE(visible("rewrite-prompt"));
        EXPECT_EQ(hotkey::rewrite_prompt_return().get(), std::nullopt);
        const Json body = Json::parse(service.requests("/rewrite").back().body);
        EXPECT_EQ(body["instruction"], "formal");
        EXPECT_EQ(body["screen_context"], "Inbox");
        // Only a real paste leaves a record for undo. After an unchanged text an undo would
        // otherwise take back some earlier edit of the user's.
        EXPECT_EQ(hotkey::last_rewrite().get().has_value(), c.pasted);
        // Cleared by hand, because the record of a pasted case would make the unchanged case look
        // as if it had pasted.
        hotkey::last_rewrite().set(std::nullopt);
    }
}

// With the return slot empty the flow falls back on the last window of another program. The first
// part shows that fallback at work, the second what happens when it leads nowhere.
TEST_F(RewriteFlows, RewriteTextWithoutAStoredWindowFollowsThePasteRule) {
    show("rewrite-prompt");
    windows->set_foreground(k_own_window);

    // The window the user typed in last ended with a full stop: the answer
    // continues it after a space, and the end of the answer is remembered.
    win::set_last_external_app(k_editor_key);
    {
        // The inner block ends the lock before the rewrite starts, since the flow needs the same
        // memory to decide on the space.
        auto& last = hotkey::last_insertion();
        std::lock_guard lock(last.mutex);
        last.value = hotkey::LastInsertion{k_editor_key, U'.'};
    }
    service.queue("/rewrite", Reply::json(200, R"({"text":"Next"})"));
    EXPECT_EQ(call("rewrite_text", {{"text", "next"}, {"instruction", "fix"}}), ok("Next"));
    injector::linux::wait_for_insertions();
    // The space belongs to the paste alone: the page above was given "Next" without it. The stored
    // full stop counts here because it was stored for the same window the answer goes to.
    EXPECT_EQ(program->pastes(), (std::vector<Paste>{{k_editor, " Next"}}));
    EXPECT_TRUE(logs.contains("[rewrite] restoring focus to " + k_editor_key));
    // The call left out screenContext, and the request still carries the field, as an empty text.
    EXPECT_EQ(Json::parse(service.requests("/rewrite").back().body)["screen_context"], "");
    EXPECT_EQ(injector::linux::last_insertion_char(), U't');

    // A window that cannot be brought back: the answer stays on the clipboard.
    struct Case {
        const char* label;
        std::string remembered;
        bool activation_works;
    };
    // Two ways to have no target: the remembered program is the application itself, or the right
    // window is known but does not take the focus. Both must end the same way.
    for (const Case& c : {Case{"never another program in front", own_key, true},
                          Case{"the window refuses the focus", k_editor_key, false}}) {
        SCOPED_TRACE(c.label);
        program->forget();
        show("rewrite-prompt");
        windows->set_foreground(k_own_window);
        win::set_last_external_app(c.remembered);
        windows->set_activation_works(c.activation_works);
        // The first part of the test pasted and left a record, which would spoil the check below
        // that these cases leave none.
        hotkey::last_rewrite().set(std::nullopt);
        service.queue("/rewrite", Reply::json(200, R"({"text":"Kept for you"})"));
        const std::size_t events_before = event_count();

        EXPECT_EQ(call("rewrite_text", {{"text", "keep"}, {"instruction", "fix"}}), ok("Kept for you"));
        injector::linux::wait_for_insertions();
        EXPECT_TRUE(program->pastes().empty());
        // Unlike after a paste, the user's earlier clipboard is not put back, because this is the
        // one place where the answer can still be fetched from.
        EXPECT_EQ(clipboard->content().text, "Kept for you");
        EXPECT_EQ(events_since(events_before), Strings{"paste-result:nowhere"});
        EXPECT_FALSE(visible("rewrite-prompt"));
        EXPECT_EQ(hotkey::last_rewrite().get(), std::nullopt);
        windows->set_activation_works(true);
    }
}

TEST_F(RewriteFlows, RewriteTextFailures) {
    // The user pressed Escape while the service was working.
    show("rewrite-prompt");
    hotkey::rewrite_prompt_return().set(k_editor_key);
    // The delay keeps the request open long enough for the panel to be hidden while the service is
    // still working.
    service.queue("/rewrite", Reply{.status = 200, .body = R"({"text":"late"})", .delay = 300ms});
    // The call blocks until it is answered, so it runs on a thread of its own while this one
    // closes the panel.
    auto answer = std::async(std::launch::async, [&] {
        return call("rewrite_text", {{"text", "x"}, {"instruction", "fix"}});
    });
    // Waits until the request has reached the service, so that the panel is closed during the wait
    // for the answer and not before it began.
    ASSERT_TRUE(eventually([&] { return service.count("/rewrite") == 1; }));
    app().window("rewrite-prompt")->hide();
    EXPECT_EQ(answer.get(), error("cancelled"));
    EXPECT_TRUE(logs.contains("[rewrite] prompt closed while waiting — cancelled, nothing replaced"));
    // A cancelled rewrite gives up its target too, so a later prompt cannot paste into this window
    // by mistake.
    EXPECT_EQ(hotkey::rewrite_prompt_return().get(), std::nullopt);
    EXPECT_TRUE(program->pastes().empty());

    // Signed out: the service's code comes back and the panel stays.
    show("rewrite-prompt");
    // No reply is queued for this part: without a session the call has to fail before any request
    // goes out.
    configure([](config::AppConfig& c) { c.api_key.clear(); });
    EXPECT_EQ(call("rewrite_text", {{"text", "x"}, {"instruction", "fix"}}), error("auth-required"));
    EXPECT_TRUE(visible("rewrite-prompt"));
    sign_in();

    // The paste's key strokes are refused.
    hotkey::rewrite_prompt_return().set(k_editor_key);
    // The service answers normally here, so the error comes from the paste. The strokes are
    // allowed again as soon as the call is over.
    program->refuse_strokes(true);
    service.queue("/rewrite", Reply::json(200, R"({"text":"changed"})"));
    EXPECT_EQ(call("rewrite_text", {{"text", "x"}, {"instruction", "fix"}}),
              error("inject error: failed to simulate key event"));
    program->refuse_strokes(false);
    // Nothing reached the editor, so there must be nothing to undo.
    EXPECT_EQ(hotkey::last_rewrite().get(), std::nullopt);
}

// ---- undo ----

TEST_F(RewriteFlows, UndoRewriteWithinThirtySeconds) {
    show("rewrite-prompt");
    windows->set_foreground(k_own_window);
    hotkey::rewrite_prompt_return().set(k_editor_key);
    service.queue("/rewrite", Reply::json(200, R"({"text":"Better words"})"));
    ASSERT_EQ(call("rewrite_text", {{"text", "bad words"}, {"instruction", "fix"}}), ok("Better words"));
    // The undo should meet a finished insertion, as it would when the user asks for it after
    // seeing the new text.
    injector::linux::wait_for_insertions();

    windows->set_foreground(k_terminal);  // the user went elsewhere meanwhile
    EXPECT_EQ(call("undo_rewrite"), ok(nullptr));
    EXPECT_EQ(program->undos(), std::vector<std::int64_t>{k_editor}) << "the undo goes to the rewritten window";
    EXPECT_TRUE(logs.contains("[rewrite] undo requested"));
    // The first undo used up the record, so a second one cannot take back an edit the user made
    // before the rewrite.
    EXPECT_EQ(call("undo_rewrite"), error("nothing to undo"));

    struct Case {
        std::int64_t age_ms;
        std::string answer;
    };
    // The limit is inclusive: exactly 30'000 ms still works and one more does not. With the clock
    // at 1'005'000 the two records date from 975'000 and 974'999. Such a narrow check is possible
    // because time moves only when something sleeps.
    for (const auto& c : {Case{30'000, ok(nullptr)}, Case{30'001, error("too late to undo")}}) {
        SCOPED_TRACE(c.age_ms);
        hotkey::last_rewrite().set(hotkey::RewriteRecord{clock->monotonic_ms() - c.age_ms, k_editor_key});
        std::string got = call("undo_rewrite");
        EXPECT_EQ(got, c.answer);
        // The record is gone after a late attempt as well, so asking again gives "nothing to
        // undo".
        EXPECT_EQ(hotkey::last_rewrite().get(), std::nullopt);
    }

    // A terminal takes no simulated undo.
    windows->set_foreground(k_terminal);
    // A record without a window sends the undo to whatever is in front, here the terminal.
    hotkey::last_rewrite().set(hotkey::RewriteRecord{clock->monotonic_ms(), std::nullopt});
    EXPECT_EQ(call("undo_rewrite"), error(std::string(injector::linux::k_undo_refused)));
}

// ---- the panels ----

TEST_F(RewriteFlows, ThePromptForAHistoryTextAndTheEmptyPromptThatClosesItself) {
    // A target left from an earlier prompt. Opening the prompt from the history must drop it, or
    // the answer would be pasted into that old window.
    hotkey::rewrite_prompt_return().set(k_editor_key);
    EXPECT_EQ(call("open_rewrite_prompt", {{"text", "from history"}}), ok(nullptr));
    EXPECT_TRUE(visible("rewrite-prompt"));
    EXPECT_EQ(hotkey::rewrite_prompt_return().get(), std::nullopt) << "nothing to return to from the history screen";
    // The text is handed over once: the second call finds the slot empty, so a page that loads
    // again does not show an old text.
    EXPECT_EQ(call("get_rewrite_text"), ok("from history"));
    EXPECT_EQ(call("get_rewrite_text"), ok(nullptr));
    EXPECT_EQ(call("close_rewrite_prompt"), ok(nullptr));
    EXPECT_FALSE(visible("rewrite-prompt"));

    // The prompt combination over the editor with nothing selected.
    program->select(std::nullopt);
    windows->set_foreground(k_editor);
    hotkey::rewrite_prompt_return().set(k_editor_key);
    // A leftover context that the flow has to clear, since there is none for this prompt. If it
    // stayed, the next rewrite would be sent with the surroundings of another text.
    hotkey::rewrite_context().set("stale");
    const auto two_second_sleeps = std::ranges::count(clock->sleeps(), hotkey::k_empty_prompt_lifetime);
    // The panel takes the front; 2 s later it hides and the editor gets the focus back.
    program->then_go_to(k_own_window);
    hotkey::open_rewrite_prompt_flow(app());
    EXPECT_TRUE(logs.contains("[rewrite] prompt: 0 chars selected"));
    EXPECT_EQ(call("get_rewrite_context"), ok(nullptr));
    // The closing runs aside after the flow has returned, and the emptied slot is the sign that it
    // got there, so the checks below wait for it.
    ASSERT_TRUE(eventually([&] { return !hotkey::rewrite_prompt_return().get(); }));
    EXPECT_FALSE(visible("rewrite-prompt"));
    EXPECT_EQ(std::ranges::count(clock->sleeps(), hotkey::k_empty_prompt_lifetime), two_second_sleeps + 1);
    // The check for an empty list comes first, because back() must not be called before the first
    // activation has been recorded.
    EXPECT_TRUE(eventually([&] { return !windows->activations().empty() && windows->activations().back() == k_editor; }));
    EXPECT_TRUE(logs.contains("[focus] back to " + k_editor_key));
}

TEST_F(RewriteFlows, ClosingAPanelGivesTheFocusBackOnlyWhileOurWindowIsInFront) {
    struct Case {
        const char* label;
        bool panel_visible;
        std::int64_t front;
        bool focus_returned;
        bool slot_taken;
    };
    // Taking the stored target and returning the focus are separate results. In the second case
    // the target is used up although the focus stays put; in the third the panel was already
    // hidden, so the call leaves both alone.
    const std::vector<Case> cases = {
        {"the panel in front: back to the editor", true, k_own_window, true, true},
        {"the user already moved on: the other program stays in front", true, k_terminal, false, true},
        {"a hidden panel: nothing moves and the target is kept", false, k_own_window, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        show("rewrite-prompt");
        if (!c.panel_visible) app().window("rewrite-prompt")->hide();
        windows->set_foreground(c.front);
        hotkey::rewrite_prompt_return().set(k_editor_key);
        // Setting up the case may itself activate windows, so the later checks count from here.
        const std::size_t activations = windows->activations().size();

        EXPECT_EQ(call("close_rewrite_prompt"), ok(nullptr));
        EXPECT_FALSE(visible("rewrite-prompt"));
        EXPECT_EQ(hotkey::rewrite_prompt_return().get().has_value(), !c.slot_taken);
        if (c.focus_returned) {
            EXPECT_TRUE(eventually([&] { return windows->activations().size() == activations + 1; }));
            EXPECT_EQ(windows->activations().back(), k_editor);
        } else {
            // The focus return runs aside; give it the time it would take.
            std::this_thread::sleep_for(50ms);
            // The pause above is on the real clock, because a sleep on the instant one would
            // return before the other thread had a chance to run.
            EXPECT_EQ(windows->activations().size(), activations);
        }
    }
}

// Each successful call to show_translate_menu flips the menu, so the order of the calls matters: a
// call added or removed turns every later expectation round.
TEST_F(RewriteFlows, TheTranslationMenuOpensAboveThePillAndASecondClickClosesIt) {
    // Without the pill window there is nothing to anchor to.
    h.desktop->sync([this] { h.desktop->destroy_window("recording-overlay"); });
    EXPECT_EQ(call("show_translate_menu"), error("no overlay window to anchor to"));

    ASSERT_TRUE(app().create_window([] {
        vesk::platform::WindowOptions w;
        w.label = "recording-overlay";
        w.url = "index.html";
        w.size = {280, 50};
        w.position = vesk::platform::LogicalPosition{820, 964};
        return w;
    }()));
    windows->set_foreground(k_editor);

    // A pill on no known monitor: the menu goes above the pill window itself.
    h.desktop->set_monitors({});
    EXPECT_EQ(call("show_translate_menu"), ok(nullptr));
    auto at = app().window("translate-menu")->position();
    ASSERT_TRUE(at);
    // This gives 820 + 19 - 90 = 749 across and, on the next line, 964 - 196 - 8 = 760 down, both
    // counted from the position the pill window was created with.
    EXPECT_DOUBLE_EQ(at->x, 820 + 38.0 / 2 - 90);
    EXPECT_DOUBLE_EQ(at->y, 964 - 196 - 8);
    // Closes the menu again, so that the call after the change of monitors opens it and works out
    // a new place.
    EXPECT_EQ(call("show_translate_menu"), ok(nullptr));

    // At a scale of 2 the 3840 by 2160 pixels are 1920 by 1080 logical units. Half the width is
    // the 960 used in the sum below, and 140 is half of the pill window's width of 280.
    h.desktop->set_monitors({{.name = "DP-1", .x = 0, .y = 0, .width = 3840, .height = 2160, .scale = 2.0, .primary = true}});
    EXPECT_EQ(call("show_translate_menu"), ok(nullptr));
    ASSERT_TRUE(visible("translate-menu"));
    // The language pill sits left of the pill: 960 - 140 - 38 - 8 = 774, 1080 - 116 = 964.
    at = app().window("translate-menu")->position();
    ASSERT_TRUE(at);
    // Here 774 + 19 - 90 = 703, so the menu has moved left of the 749 above, while the height of
    // 760 is the same both ways.
    EXPECT_DOUBLE_EQ(at->x, 774 + 38.0 / 2 - 90);
    EXPECT_DOUBLE_EQ(at->y, 964 - 196 - 8);
    EXPECT_EQ(hotkey::translate_menu_return().get(), k_editor_key);

    EXPECT_EQ(call("show_translate_menu"), ok(nullptr));
    EXPECT_FALSE(visible("translate-menu"));
    EXPECT_EQ(hotkey::translate_menu_return().get(), k_editor_key) << "a second click only hides it";

    // Opened again, then closed by the menu after a choice: the focus goes back.
    EXPECT_EQ(call("show_translate_menu"), ok(nullptr));
    // The focus is given back only while one of our own windows is in front, so the menu's choice
    // is made to look that way first.
    windows->set_foreground(k_own_window);
    EXPECT_EQ(call("close_translate_menu"), ok(nullptr));
    EXPECT_FALSE(visible("translate-menu"));
    EXPECT_TRUE(eventually([&] { return !windows->activations().empty() && windows->activations().back() == k_editor; }));
}

// The height is 130 plus 18 for each row of the original and 23 for each row of the translation,
// kept between 200 and 480. An original row holds 70 characters and a translation row 55, so 71
// letters make two rows and 55 make one.
TEST(TranslatePreviewHeight, FollowsTheRowsOfBothTexts) {
    struct Case {
        std::string original;
        std::string translation;
        double height;
    };
    std::string e70;
    for (int i = 0; i < 70; ++i) e70 += "é";
    // Line breaks: the empty line in "one\n\nthree" counts as a row, while "\r\n" is one break and
    // a final one adds no row. Counted in bytes, the three lines of accented letters would take
    // six rows and give 284 instead of 230. The last case comes to 130 + 29 * 18 + 37 * 23 = 1503
    // and is cut to 480.
    const std::vector<Case> cases = {
        {std::string(71, 'a'), std::string(55, 'b'), 200},  // 130 + 36 + 23 = 189, raised
        {"", "", 200},
        {"one\n\nthree", std::string(56, 'x'), 130 + 3 * 18 + 2 * 23},
        {"line\r\nend\n", std::string(56, 'y'), 130 + 2 * 18 + 2 * 23},
        // Characters, not bytes: 70 two-byte letters fill one row.
        {e70 + "\n" + e70 + "\n" + e70, std::string(56, 'x'), 130 + 3 * 18 + 2 * 23},
        {std::string(2000, 'w'), std::string(2000, 'w'), 480},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.original.substr(0, 12));
        EXPECT_DOUBLE_EQ(lib::translate_preview_height(c.original, c.translation), c.height);
    }
}

// White space at the ends is ignored and a run inside counts as one gap, but the gap itself must
// be there: "one two" and "onetwo" differ. The no-break space takes two bytes in UTF-8, so a check
// of single bytes for white space would miss it.
TEST(SameWords, WhiteSpaceRunsDoNotCountCaseDoes) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const std::vector<Case> cases = {
        {"one two", "one  two", true},
        {"one\ntwo\t", " one two", true},
        {"one\u00a0two", "one two", true},  // a no-break space is white space
        {"", "  ", true},
        {"One two", "one two", false},
        {"one two", "onetwo", false},
        {"one two.", "one two", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + "|" + c.b);
        EXPECT_EQ(hotkey::same_words(c.a, c.b), c.same);
    }
}

}  // namespace
