// The dispatcher installed in a real shell over the headless desktop: page
// messages go in, the answers the pages receive come out.
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/fake/headless_desktop.h"
#include "shell/app.h"
#include "shell/context.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vesk_lib::lib {
namespace {

using vesk::platform::HeadlessDesktop;
using vesk::shell::Answer;
using vesk::shell::encode_answer;
using vesk::shell::not_allowed_text;
using vesk::shell::not_found_text;

constexpr std::string_view k_main = "main";
constexpr std::string_view k_pill = "pill";

// Stand-ins for the managed states the real bodies will use.
struct TestAppState {
    std::mutex mutex;
    std::string theme = "auto";
};
struct TestMeetingsState {};

// Builds the text a page posts for a call whose arguments are JSON. Calls that carry raw bytes
// have `bytes` and `headers` in place of `args`, so the tests write those messages out by hand.
std::string invoke_message(std::uint32_t id, std::string_view command, const Json& args) {
    Json msg = {{"type", "invoke"}, {"id", id}, {"cmd", command}, {"args", args}};
    return msg.dump();
}

// SetUp builds the app without running it, so that a test can still register bodies and manage
// states; start() then runs the loop on a second thread. Bodies that capture a test's locals by
// reference must have been answered before the test returns, because those locals are gone by the
// time TearDown stops the loop.
class DispatcherIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        auto context = std::make_shared<vesk::shell::Context>();
        context->identity.identifier = "vesk-dispatch-test";
        // Two windows, so that tests can check that an answer goes back to the window which posted
        // the call.
        for (auto label : {k_main, k_pill}) {
            vesk::platform::WindowOptions window;
            window.label = std::string(label);
            context->windows.push_back(window);
        }
        vesk::shell::Paths paths;
        paths.data_dir = m_dir / "data";
        paths.local_data_dir = m_dir / "local";
        paths.log_dir = m_dir / "logs";
        paths.cache_dir = m_dir / "cache";
        paths.config_dir = m_dir / "config";
        paths.runtime_dir = m_dir / "run";
        // Installs the handler under test. The overlap test below blocks two async bodies at the
        // same moment, so with fewer than two threads to run them it would fail at its deadline.
        auto app = vesk::shell::Builder().paths(paths).runtime_threads(2, 2).invoke_handler(invoke_handler).build(
            context, m_desktop);
        ASSERT_TRUE(app.has_value()) << app.error();
        m_app.emplace(std::move(*app));
    }

    void TearDown() override {
        // The runner exists only once start() was called. The check also covers a failed build,
        // where m_app is empty and must not be dereferenced. The join has to happen here, since
        // destroying a joinable std::thread terminates the process.
        if (m_runner.joinable()) {
            m_app->handle().exit(0);
            m_runner.join();
        }
        // The registry is shared by the whole process, so a body left in it would be found by the
        // next test. It is emptied after the join, when the loop can no longer look a command up.
        reset_command_registry_for_tests();
    }

    vesk::shell::AppHandle handle() const { return m_app->handle(); }

    // Bodies and state lookups are registered before this, as the application does.
    void start() {
        // The thread that calls run() becomes the main thread of the desktop, so its id is
        // recorded from inside the loop for the tests that check where a body ran.
        m_runner = std::thread([this] { m_app->run({}); });
        m_desktop->wait_running();
        m_desktop->sync([this] { m_main_thread = std::this_thread::get_id(); });
    }

    void post(std::uint32_t id, std::string_view command, const Json& args = Json::object(),
              std::string_view label = k_main, bool own_origin = true) {
        m_desktop->page_post(std::string(label), own_origin, invoke_message(id, command, args));
    }

    // The answer to call `id` as the page received it; empty when none came.
    std::string answer(std::uint32_t id, std::string_view label = k_main) {
        // The comma at the end of the fragment closes the number: the fragment for id 1 ends in
        // `"id":1,` and does not match an answer to call 10. It relies on `type` and `id` being
        // the first two keys of an encoded answer, with another key after them.
        return m_desktop->wait_for_message(std::string(label), fmt::format(R"("type":"answer","id":{},)", id))
            .value_or("");
    }

    // Looks at the inbox as it is now, without waiting, so a count of 0 or 1 means something only
    // after a later call has made its round trip.
    std::size_t answers_to(std::uint32_t id, std::string_view label = k_main) const {
        const std::string fragment = fmt::format(R"("type":"answer","id":{},)", id);
        std::size_t n = 0;
        for (const auto& m : m_desktop->inbox(std::string(label)))
            if (m.find(fragment) != std::string::npos) ++n;
        return n;
    }

    // The expected message is encoded in full, so the tests compare the whole answer and not just
    // its text.
    static std::string rejected(std::uint32_t id, const std::string& text) {
        return encode_answer(id, Answer::error(text));
    }
    static std::string resolved(std::uint32_t id, const Json& value) { return encode_answer(id, Answer::ok(value)); }

    // Members are destroyed in reverse order, so the app goes before the desktop it runs on and
    // before the directory that holds its paths.
    vesk_test::TempDir m_dir;
    std::shared_ptr<HeadlessDesktop> m_desktop = std::make_shared<HeadlessDesktop>();
    std::optional<vesk::shell::App> m_app;
    std::thread m_runner;
    std::thread::id m_main_thread;
};

TEST_F(DispatcherIntegration, NamesOutsideTheTableOrWithoutABodyAreNotFound) {
    // One command has a body, so the near misses below differ from a callable name only by case,
    // by a space or by one letter. A lookup that trimmed or folded names would answer one of them
    // with success.
    ASSERT_TRUE(register_command("quit_app", [](CommandCall&) { return Answer::ok(nullptr); }));
    start();
    const std::vector<std::pair<std::string, Json>> calls = {
        {"meeting_play", {{"id", "m-1"}, {"atMs", 1200}}},
        {"Quit_app", Json::object()},
        {"quit_app ", Json::object()},
        {" quit_app", Json::object()},
        {"quit_ap", Json::object()},
        {"quit_appp", Json::object()},
        {"", Json::object()},
        {"get_theme", Json::object()},  // in the table, body not attached yet
        {"exit_busy", Json::object()},
    };
    std::uint32_t id = 1;
    for (const auto& [name, args] : calls) {
        SCOPED_TRACE(name);
        post(id, name, args);
        // The error carries the name just as it was sent, including the outer spaces and the empty
        // name.
        EXPECT_EQ(answer(id), rejected(id, not_found_text(name)));
        ++id;
    }
}

TEST_F(DispatcherIntegration, SyncCommandAnswersArgumentErrorsWithoutRunningItsBody) {
    auto state = std::make_shared<TestAppState>();
    ASSERT_TRUE(handle().manage(state));
    register_injected_state<TestAppState>(k_inject_state);
    std::atomic<int> runs{0};
    std::thread::id body_thread;
    ASSERT_TRUE(register_command("set_theme", [&](CommandCall& call) {
        ++runs;
        body_thread = std::this_thread::get_id();
        TestAppState& s = call.state<TestAppState>();
        std::lock_guard lock(s.mutex);
        s.theme = call.text("theme");
        return Answer::ok(nullptr);
    }));
    start();
    // The capture begins after start(), so lines logged while the shell comes up do not count
    // against the check that argument errors log nothing.
    vesk_test::LogCapture log;

    const std::string missing = "invalid args `theme` for command `set_theme`: command set_theme missing required key theme";
    const std::string null_theme = "invalid args `theme` for command `set_theme`: invalid type: null, expected a string";
    post(1, "set_theme", Json::object());
    EXPECT_EQ(answer(1), rejected(1, missing));
    post(2, "set_theme", {{"theme", nullptr}});
    EXPECT_EQ(answer(2), rejected(2, null_theme));
    m_desktop->page_post(std::string(k_main), true,
                         R"({"type":"invoke","id":3,"cmd":"set_theme","bytes":"AAEC","headers":{"x-name":"a"}})");
    EXPECT_EQ(answer(3), rejected(3, "invalid args `theme` for command `set_theme`: command set_theme expected a "
                                     "value for key theme but the IPC call used a bytes payload"));
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(state->theme, "auto");
    // The message is evaluated only when the expectation fails, that is when there is at least one
    // line, so front() is not called on an empty list.
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();

    // A payload entry named like an injected key is not read as one.
    post(4, "set_theme", {{"state", "bogus"}, {"theme", "night"}, {"extra", 1}}, k_pill);
    EXPECT_EQ(answer(4, k_pill), resolved(4, nullptr));
    EXPECT_EQ(runs.load(), 1);
    // A sync command runs its body on the main thread, even when the call comes from the other
    // window.
    EXPECT_EQ(body_thread, m_main_thread);
    EXPECT_EQ(state->theme, "night");
}

// The calls carry no arguments, and set_theme requires `theme`, so its call is wrong in two ways.
// The answer must name the missing state, which shows that states are looked up first. The managed
// TestMeetingsState helps neither of the others: it is registered under another key than `ms`, and
// sign_out_check still lacks `state`.
TEST_F(DispatcherIntegration, MissingStateIsAnsweredBeforeAnyArgumentIsTaken) {
    std::atomic<int> runs{0};
    auto body = [&](CommandCall&) {
        ++runs;
        return Answer::ok(nullptr);
    };
    ASSERT_TRUE(register_command("set_theme", body));
    ASSERT_TRUE(register_command("meeting_stop", body));
    ASSERT_TRUE(register_command("sign_out_check", body));
    // "state" can be looked up but is not managed; "ms" has no lookup at all.
    register_injected_state<TestAppState>(k_inject_state);
    ASSERT_TRUE(handle().manage(std::make_shared<TestMeetingsState>()));
    register_injected_state<TestMeetingsState>(k_inject_meetings);
    start();

    post(1, "set_theme", Json::object());
    EXPECT_EQ(answer(1), rejected(1, missing_state_text("state", "set_theme")));
    post(2, "meeting_stop", Json::object());
    EXPECT_EQ(answer(2), rejected(2, missing_state_text("ms", "meeting_stop")));
    post(3, "sign_out_check", Json::object());
    EXPECT_EQ(answer(3), rejected(3, missing_state_text("state", "sign_out_check")));
    EXPECT_EQ(runs.load(), 0);
}

// What the async bodies of one test share with it. The gate is opened when
// the test ends at the latest, so a failing test cannot leave a worker waiting.
struct AsyncProbe {
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    // The test opens the gate itself and the guard opens it again at scope exit. A second
    // set_value() on one promise throws, so only the first open() reaches it.
    std::once_flag once;
    std::atomic<int> inside{0};
    std::atomic<int> delete_runs{0};
    std::mutex mutex;
    std::vector<std::thread::id> threads;

    void open() {
        std::call_once(once, [this] { gate.set_value(); });
    }
};

TEST_F(DispatcherIntegration, AsyncCommandsAnswerLaterFromWorkersAndMayOverlap) {
    // The bodies hold the probe by shared pointer because they stay registered until TearDown,
    // after the locals of the test are gone.
    auto probe = std::make_shared<AsyncProbe>();
    struct OpenAtExit {
        std::shared_ptr<AsyncProbe> probe;
        ~OpenAtExit() { probe->open(); }
    } open_at_exit{probe};

    ASSERT_TRUE(handle().manage(std::make_shared<TestMeetingsState>()));
    register_injected_state<TestMeetingsState>(k_inject_ms);
    ASSERT_TRUE(register_command("meeting_stop", [probe](CommandCall& call) {
        call.state<TestMeetingsState>();
        {
            std::lock_guard lock(probe->mutex);
            probe->threads.push_back(std::this_thread::get_id());
        }
        // Raised after the thread id is stored, so once the test reads 2 here both ids are in the
        // list.
        ++probe->inside;
        probe->opened.wait();
        const auto& id = call.opt_text("id");
        return Answer::ok({{"stopped", id ? Json(*id) : Json(nullptr)}});
    }));
    ASSERT_TRUE(register_command("meeting_delete", [probe](CommandCall&) {
        ++probe->delete_runs;
        return Answer::ok(nullptr);
    }));
    ASSERT_TRUE(register_command("quit_app", [](CommandCall&) { return Answer::ok(nullptr); }));
    start();

    post(1, "meeting_stop", Json::object());
    post(2, "meeting_stop", {{"id", "m-7"}}, k_pill);
    // Both calls are inside the body at once, and the main thread still answers.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (probe->inside.load() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(probe->inside.load(), 2);
    // A sync call posted while both workers are blocked. Its answer arrives before either of
    // theirs, so the waiting bodies do not hold the main thread.
    post(3, "quit_app");
    EXPECT_EQ(answer(3), resolved(3, nullptr));
    EXPECT_EQ(answers_to(1), 0u);
    EXPECT_EQ(answers_to(2, k_pill), 0u);

    probe->open();
    EXPECT_EQ(answer(1), resolved(1, {{"stopped", nullptr}}));
    EXPECT_EQ(answer(2, k_pill), resolved(2, {{"stopped", "m-7"}}));
    {
        std::lock_guard lock(probe->mutex);
        ASSERT_EQ(probe->threads.size(), 2u);
        EXPECT_NE(probe->threads[0], m_main_thread);
        EXPECT_NE(probe->threads[1], m_main_thread);
        EXPECT_NE(probe->threads[0], probe->threads[1]);
    }

    // A missing argument of an async command gets the same text, from its task.
    post(4, "meeting_delete", {{"Id", "m-7"}});
    EXPECT_EQ(answer(4),
              rejected(4, "invalid args `id` for command `meeting_delete`: command meeting_delete missing required key id"));
    EXPECT_EQ(probe->delete_runs.load(), 0);

    // A later round trip through the main thread shows no second answer arrived.
    post(5, "quit_app");
    EXPECT_EQ(answer(5), resolved(5, nullptr));
    EXPECT_EQ(answers_to(1), 1u);
    EXPECT_EQ(answers_to(2, k_pill), 1u);
    EXPECT_EQ(answers_to(4), 1u);
}

TEST_F(DispatcherIntegration, CallsFromForeignPagesAreRefusedBeforeTheDispatcher) {
    std::atomic<int> runs{0};
    ASSERT_TRUE(register_command("quit_app", [&](CommandCall&) {
        ++runs;
        return Answer::ok(nullptr);
    }));
    start();
    post(1, "quit_app", Json::object(), k_main, false);
    EXPECT_EQ(answer(1), rejected(1, not_allowed_text("quit_app")));
    // An unknown command gets the same refusal as a known one, not the not-found text, so the
    // origin is checked before the name.
    post(2, "no_such_command", Json::object(), k_main, false);
    EXPECT_EQ(answer(2), rejected(2, not_allowed_text("no_such_command")));
    EXPECT_EQ(runs.load(), 0);
}

TEST_F(DispatcherIntegration, RawBodyReachesItsBodyAndRawBytesReachThePage) {
    constexpr std::string_view k_bad_request = "bad_request";
    ASSERT_TRUE(register_command("feedback_draft_add", [&](CommandCall& call) {
        // raw() is null when the call brought JSON arguments, as call 2 does, and the body turns
        // that into its own error text.
        const std::string* raw = call.payload().raw();
        if (!raw) return Answer::error(std::string(k_bad_request));
        Json headers = Json::object();
        for (const auto& [name, value] : call.headers()) headers[name] = value;
        return Answer::ok({{"size", raw->size()}, {"headers", headers}});
    }));
    ASSERT_TRUE(register_command("feedback_draft_bytes", [](CommandCall& call) {
        // The length is given because the first byte is zero; without it the string would end
        // there and be empty.
        return Answer::raw(std::string("\x00\x01", 2) + call.text("id"));
    }));
    start();

    m_desktop->page_post(std::string(k_main), true,
                         R"({"type":"invoke","id":1,"cmd":"feedback_draft_add","bytes":"AAEC",)"
                         R"("headers":{"x-name":"a%20b.png","x-duration-ms":""}})");
    // The four characters of `bytes` arrive as three raw bytes. Header values pass through as
    // sent: `%20` is not decoded and an empty value is kept.
    EXPECT_EQ(answer(1), resolved(1, {{"size", 3}, {"headers", {{"x-name", "a%20b.png"}, {"x-duration-ms", ""}}}}));
    post(2, "feedback_draft_add", {{"name", "a.png"}});
    EXPECT_EQ(answer(2), rejected(2, std::string(k_bad_request)));
    post(3, "feedback_draft_bytes", {{"id", "z"}});
    // `z` is not a hexadecimal digit, so the `\x01` escape ends before it. With an id such as `a`
    // the letter would become part of the escape and the literal would hold two bytes.
    EXPECT_EQ(answer(3), encode_answer(3, Answer::raw(std::string("\x00\x01z", 3))));
}

}  // namespace
}  // namespace vesk_lib::lib
