// The shell on the headless desktop: page calls and their answers, the
// origin and capability checks, events, run events, state and the tray.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "logging.h"
#include "shell/plugins/basic.h"
#include "shell/plugins/window_events.h"
#include "support/log_capture.h"
#include "support/shell_harness.h"

using namespace vesk;
using shell::Json;
using ::testing::HasSubstr;

namespace {

// Parsing lets a test check one field of an answer without fixing the rest of its text.
Json answer_of(const std::string& text) { return Json::parse(text); }

}  // namespace

// Walks the answers a call can get: handled, not found, or refused. Refusal depends on the page's
// origin, the window's label and the operation.
TEST(ShellCalls, UnknownNamesForeignPagesAndUngrantedOperations) {
    vesk_test::ShellHarness h;
    h.builder.plugin(std::make_shared<shell::plugins::LogPlugin>(false));
    // Returning false tells the shell that the command is not this handler's, which the page sees
    // as a not found error. The comparison is exact, so Known with a capital is not found either.
    h.builder.invoke_handler([](shell::Invocation&& call) {
        if (call.command != "known") return false;
        call.resolver.resolve(Json{{"ok", 1}});
        return true;
    });
    ASSERT_EQ(h.start(), "");
    ASSERT_TRUE(h.desktop->create_window({.label = "correction-toast"}));

    struct Case {
        const char* label;
        const char* cmd;
        bool own;
        const char* expected;
    };
    // The expected text is matched as a part of the answer: the first row gives the full envelope,
    // later ones just the piece that matters. With own set to false, even known is refused,
    // although the handler would have resolved it. The process row expects a refusal, not a not
    // found error, though this test registers only the log plugin.
    const Case cases[] = {
        {"main", "known", true, R"({"type":"answer","id":1,"ok":true,"value":{"ok":1}})"},
        {"main", "unknown_thing", true, R"("error":"Command unknown_thing not found")"},
        {"main", "Known", true, R"("error":"Command Known not found")"},
        {"main", "known", false, R"("error":"Command known not allowed by ACL")"},
        // The application's own commands are open to every label of its own pages.
        {"correction-toast", "known", true, R"("ok":true)"},
        // Shell operations need a granted label, a granted operation and our own page.
        {"correction-toast", "plugin:log|log", true, R"("error":"Command plugin:log|log not allowed by ACL")"},
        {"main", "plugin:log|log", false, R"("error":"Command plugin:log|log not allowed by ACL")"},
        {"main", "plugin:window|close", true, R"("error":"Command plugin:window|close not allowed by ACL")"},
        {"main", "plugin:process|exit_now", true, R"(not allowed by ACL)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + c.cmd);
        EXPECT_THAT(h.call(c.label, c.cmd, "{}", c.own), HasSubstr(c.expected));
    }
}

// The handler tries to answer three times and only the first may reach the page. The same call
// carries a body of bytes and a header.
TEST(ShellCalls, EveryCallIsAnsweredOnceAndBytesArriveWithHeaders) {
    vesk_test::ShellHarness h;
    std::string seen_bytes, seen_header;
    h.builder.invoke_handler([&](shell::Invocation&& call) {
        // The body travels as base64 in the bytes member and is already decoded here: aGVsbG8= is
        // seen as hello. The header value is handed on untouched, so %20 stays as it is.
        if (call.payload.is_bytes()) {
            seen_bytes = *call.payload.raw();
            for (auto& [k, v] : call.headers)
                if (k == "x-name") seen_header = v;
        }
        // The later resolve and the reject have to be dropped without an error, since the page
        // matches one answer to one id.
        call.resolver.resolve("first");
        call.resolver.resolve("second");
        call.resolver.reject("third");
        return true;
    });
    ASSERT_EQ(h.start(), "");
    h.desktop->page_post("main", true,
                         R"({"type":"invoke","id":7,"cmd":"feedback_draft_add","bytes":"aGVsbG8=","headers":{"x-name":"a%20b.txt"}})");
    // The comma after 7 keeps the search from matching a longer id such as 70.
    ASSERT_TRUE(h.desktop->wait_for_message("main", "\"id\":7,"));
    // An empty task is run through the desktop before counting, so that a second answer already
    // queued would show up in the inbox.
    h.desktop->sync([] {});
    auto inbox = h.desktop->inbox("main");
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(answer_of(inbox[0])["value"], "first");
    EXPECT_EQ(seen_bytes, "hello");
    EXPECT_EQ(seen_header, "a%20b.txt");
}

TEST(ShellCalls, RawAnswersTravelAsBase64) {
    // The length of 2 is needed because the text begins with a zero byte, at which a plain C
    // string would end. The bytes 00 ff split into the 6-bit values 0, 15 and 60, giving A, P and
    // 8, and one padding sign fills the group.
    EXPECT_EQ(shell::encode_answer(3, shell::Answer::raw(std::string("\x00\xff", 2))),
              R"({"type":"answer","id":3,"ok":true,"bytes":"AP8="})");
}

TEST(ShellEvents, ToEveryWindowOrToOneLabel) {
    vesk_test::ShellHarness h;
    ASSERT_EQ(h.start(), "");
    ASSERT_TRUE(h.handle->create_window({.label = "recording-overlay"}));
    h.handle->emit("theme-changed", "night");
    h.handle->emit_to("recording-overlay", "panel-shown", "recording-overlay");
    h.desktop->sync([] {});
    // The match is on the full list, so the event sent to the overlay alone would fail the test if
    // it also reached main.
    EXPECT_THAT(h.desktop->inbox("main"),
                ::testing::ElementsAre(R"({"type":"event","event":"theme-changed","payload":"night"})"));
    EXPECT_THAT(h.desktop->inbox("recording-overlay"),
                ::testing::ElementsAre(HasSubstr("theme-changed"), HasSubstr("panel-shown")));
}

// A window gets the event only if it is both named in the list and shown at the time of the call;
// hidden and minimised windows are passed over.
TEST(ShellEvents, ToShownWindowsReachesTheShownOnesOfThoseAskedFor) {
    vesk_test::ShellHarness h;
    ASSERT_EQ(h.start(), "");
    for (const char* label : {"recording-overlay", "hidden-panel", "minimised", "not-asked"})
        ASSERT_TRUE(h.handle->create_window({.label = label}));
    h.desktop->sync([&] {
        h.desktop->hide("hidden-panel");
        h.desktop->minimize("minimised");
    });
    // The list and the windows differ on purpose: never-made has no window and has to be skipped
    // quietly, while not-asked has a window but is left out.
    const std::vector<std::string> asked{"main", "recording-overlay", "hidden-panel", "minimised", "never-made"};
    h.handle->emit_to_shown(asked, "audio-level", 0.5);
    // A window shown again takes the next one.
    h.desktop->sync([&] { h.desktop->unminimize("minimised"); });
    // The earlier level is not kept for a window that missed it, so minimised ends up with 0.25
    // alone.
    h.handle->emit_to_shown(asked, "audio-level", 0.25);
    h.desktop->sync([] {});
    // Reads the payload of everything in the inbox, so a stray event would either add a number or
    // make the parse throw. The levels 0.5 and 0.25 are exact in binary, which lets them be
    // compared without a tolerance.
    const auto levels = [&](const std::string& label) {
        std::vector<double> out;
        for (const auto& text : h.desktop->inbox(label)) out.push_back(Json::parse(text).at("payload").get<double>());
        return out;
    };
    EXPECT_THAT(levels("main"), ::testing::ElementsAre(0.5, 0.25));
    EXPECT_THAT(levels("recording-overlay"), ::testing::ElementsAre(0.5, 0.25));
    EXPECT_THAT(levels("hidden-panel"), ::testing::IsEmpty());
    EXPECT_THAT(levels("minimised"), ::testing::ElementsAre(0.25));
    EXPECT_THAT(levels("not-asked"), ::testing::IsEmpty());
}

// A close or an exit goes ahead unless the callback calls prevent on its event.
TEST(ShellRunEvents, ClosesAreHeldOnlyWhenPreventedAndExitsCanBeHeld) {
    vesk_test::ShellHarness h;
    // Atomic because the callback may run on another thread than the test body.
    std::atomic<int> exit_requests{0}, exits{0};
    ASSERT_EQ(h.start([&](const shell::AppHandle&, shell::RunEvent& ev) {
        if (ev.kind == shell::RunEvent::Kind::CloseRequested && ev.label == "main") ev.prevent();
        // The kind is tested first, so the counter moves only on exit requests. The first request
        // is held and later ones pass.
        if (ev.kind == shell::RunEvent::Kind::ExitRequested && ++exit_requests == 1) ev.prevent();
        if (ev.kind == shell::RunEvent::Kind::Exit) ++exits;
    }), "");
    ASSERT_TRUE(h.handle->create_window({.label = "other"}));
    h.desktop->request_close("main");
    h.desktop->request_close("other");
    // Lets the two close requests be dealt with before the windows are looked up.
    h.desktop->sync([] {});
    EXPECT_TRUE(h.desktop->window_model("main").has_value());
    EXPECT_FALSE(h.desktop->window_model("other").has_value());

    h.handle->exit(3);  // held
    h.desktop->sync([] {});
    EXPECT_TRUE(h.desktop->running());
    // This second request is not held, so the shell ends with 4; the 3 of the held request must
    // not linger as the exit code.
    EXPECT_EQ(h.stop(4), 4);
    // Two requests were seen but a single Exit, since a held request does not lead to one.
    EXPECT_EQ(exit_requests, 2);
    EXPECT_EQ(exits, 1);
}

// Each row performs one drag action, then checks all three windows for new messages and the run
// callback for drops.
TEST(ShellEvents, FileDragsReachTheirWindowAndOnlyTheDropIsARunEvent) {
    vesk_test::ShellHarness h;
    std::vector<std::pair<std::string, std::vector<std::string>>> drops;
    ASSERT_EQ(h.start([&](const shell::AppHandle&, shell::RunEvent& ev) {
        if (ev.kind == shell::RunEvent::Kind::FilesDropped) drops.emplace_back(ev.label, ev.paths);
    }), "");
    ASSERT_TRUE(h.handle->create_window({.label = "other"}));
    ASSERT_TRUE(h.handle->create_window({.label = "no-drops", .file_drop = false}));
    const std::vector<std::string> paths{"/tmp/b b.png", "/tmp/a.txt"};
    // The fractional y shows that positions reach the page unrounded; the whole x is written as
    // 10.0.
    const platform::FileDrag at_10_20{paths, {10, 20.5}};

    struct Case {
        const char* name;
        std::function<void()> act;
        const char* label;
        const char* event;  // none: the page hears nothing
        bool run_event;
    };
    // Entering and leaving are told to the page alone, while a drop goes to both the page and the
    // run callback. A window made with file_drop off passes on neither.
    const Case cases[] = {
        {"enter", [&] { h.desktop->drag_files_over("main", at_10_20); }, "main",
         R"({"type":"event","event":"drag-enter","payload":{"paths":["/tmp/b b.png","/tmp/a.txt"],"position":{"x":10.0,"y":20.5}}})",
         false},
        {"leave", [&] { h.desktop->drag_files_away("main"); }, "main",
         R"({"type":"event","event":"drag-leave","payload":null})", false},
        {"drop", [&] { h.desktop->drop_files("other", paths, {10, 20.5}); }, "other",
         R"({"type":"event","event":"drag-drop","payload":{"paths":["/tmp/b b.png","/tmp/a.txt"],"position":{"x":10.0,"y":20.5}}})",
         true},
        {"enter without file drops", [&] { h.desktop->drag_files_over("no-drops", at_10_20); }, "no-drops", nullptr,
         false},
        {"drop without file drops", [&] { h.desktop->drop_files("no-drops", paths); }, "no-drops", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        drops.clear();
        const std::vector<std::string> labels{"main", "other", "no-drops"};
        std::vector<std::size_t> before;
        // Inboxes keep their messages from row to row, so their sizes are noted before the action.
        for (const auto& label : labels) before.push_back(h.desktop->inbox(label).size());
        c.act();
        h.desktop->sync([] {});
        h.desktop->sync([] {});
        for (std::size_t i = 0; i < labels.size(); ++i) {
            auto inbox = h.desktop->inbox(labels[i]);
            // Keeps just what this row added. In the leave row, main still holds the drag-enter of
            // the row before, and skipping the noted count leaves only drag-leave.
            const std::vector<std::string> fresh(inbox.begin() + std::ptrdiff_t(before[i]), inbox.end());
            // Windows other than the one acted on must have nothing new, which catches an event
            // sent to every page. A null event demands the same of the target itself.
            if (c.event && labels[i] == c.label)
                EXPECT_THAT(fresh, ::testing::ElementsAre(c.event)) << labels[i];
            else
                EXPECT_THAT(fresh, ::testing::IsEmpty()) << labels[i];
        }
        // Paths have to arrive in the order given, b b.png before a.txt, with no sorting on the
        // way.
        if (c.run_event)
            EXPECT_THAT(drops, ::testing::ElementsAre(std::pair{std::string(c.label), paths}));
        else
            EXPECT_THAT(drops, ::testing::IsEmpty());
    }
}

// A quit signal has to raise ExitRequested before Exit, so a callback gets its chance to hold it,
// and with nobody holding it the exit code is 0.
TEST(ShellRunEvents, TerminationSignalTakesTheQuitPath) {
    vesk_test::ShellHarness h;
    std::vector<shell::RunEvent::Kind> seen;
    ASSERT_EQ(h.start([&](const shell::AppHandle&, shell::RunEvent& ev) { seen.push_back(ev.kind); }), "");
    h.desktop->send_quit_signal();
    // The list of kinds is read only after the shell has ended, when it can no longer grow.
    EXPECT_EQ(h.wait_exit(), 0);
    EXPECT_THAT(seen, ::testing::ElementsAre(shell::RunEvent::Kind::Ready, shell::RunEvent::Kind::ExitRequested,
                                             shell::RunEvent::Kind::Exit));
}

// State is looked up by its C++ type, so a type has room for one value.
TEST(ShellState, OneValuePerTypeAndAMissingOneIsFatal) {
    vesk_test::ShellHarness h;
    ASSERT_EQ(h.start(), "");
    struct Counter {
        int n = 0;
    };
    EXPECT_TRUE(h.handle->manage(std::make_shared<Counter>(Counter{1})));
    // The second value is refused and the first stays in place, hence the 1 read back below.
    EXPECT_FALSE(h.handle->manage(std::make_shared<Counter>(Counter{2})));
    EXPECT_EQ(h.handle->state<Counter>().n, 1);
    struct Missing {};
    // try_state is the lookup for state that may be absent: it gives null where state ends the
    // process.
    EXPECT_EQ(h.handle->try_state<Missing>(), nullptr);
    // The death test runs the statement in a child process and matches the text on its error
    // output, so the test itself carries on.
    EXPECT_DEATH(h.handle->state<Missing>(), "state not managed");
}

// The menu goes from show, quit to show, update, quit, then gains last at its end and loses show,
// leaving update, quit, last.
TEST(ShellTray, ItemsAreInsertedAndRemovedByPosition) {
    vesk_test::ShellHarness h;
    ASSERT_EQ(h.start(), "");
    using platform::MenuItem;
    auto tray = h.handle->create_tray({.id = "main-tray", .tooltip = "Vesk", .menu = {{"show", "Show"}, {"quit", "Quit"}}});
    tray.insert({"update", "Install update"}, 1);
    // A position past the end appends instead of failing.
    tray.insert({"last", "Last"}, 99);
    // Removal goes by id, and the result tells whether an item with that id was there.
    EXPECT_FALSE(tray.remove("nope"));
    EXPECT_TRUE(tray.remove("show"));
    tray.set_tooltip("Vesk — recording");
    // Lets the tray changes be carried out before the model is read.
    h.desktop->sync([] {});
    auto model = h.desktop->tray_model("main-tray");
    ASSERT_TRUE(model);
    std::vector<std::string> ids;
    for (auto& i : model->menu) ids.push_back(i.id);
    EXPECT_THAT(ids, ::testing::ElementsAre("update", "quit", "last"));
    EXPECT_EQ(model->tooltip, "Vesk — recording");
}

TEST(ShellLogPlugin, PageRecordsReachTheLogUnderTheWebviewTarget) {
    vesk_test::ShellHarness h;
    h.builder.plugin(std::make_shared<shell::plugins::LogPlugin>(false));
    ASSERT_EQ(h.start(), "");
    // The capture has to exist before the page's call, or the record would be gone by the time it
    // is searched.
    vesk_test::LogCapture logs;
    // Level 5 from the page comes out as ERROR, and the location becomes part of the target behind
    // webview:.
    auto answer = h.call("main", "plugin:log|log",
                         R"({"level":5,"message":"[overlay] boom","location":"logError@vesk://localhost/assets/index.js:3:9"})");
    EXPECT_THAT(answer, HasSubstr(R"("ok":true)"));
    EXPECT_TRUE(logs.contains("[webview:logError@vesk://localhost/assets/index.js:3:9][ERROR] [overlay] boom"));
    // The core's log is mirrored to the pages.
    EXPECT_TRUE(h.desktop->wait_for_message("main", R"("event":"log://log")"));
}

// Two threads log at once and both pages have to get all records. Order is promised per thread
// only, as the two streams may interleave in any way.
TEST(ShellLogPlugin, ABurstOfCoreRecordsReachesEveryPageWholeAndInOrder) {
    vesk_test::ShellHarness h;
    h.builder.plugin(std::make_shared<shell::plugins::LogPlugin>(false));
    ASSERT_EQ(h.start(), "");
    ASSERT_TRUE(h.handle->create_window({.label = "recording-overlay", .size = {200, 40}}));
    // Numbers are written with two digits, so this must stay at 100 or below: record 100 would be
    // cut to 10 when it is read back.
    constexpr int k_records = 40;
    // This thread logs the even numbers and the test's own thread the odd ones, so a record's
    // parity tells who wrote it.
    std::thread other([] {
        for (int i = 0; i < k_records; i += 2) vesk_lib::log::info("burst", "record {:02}", i);
    });
    for (int i = 1; i < k_records; i += 2) vesk_lib::log::info("burst", "record {:02}", i);
    other.join();
    // All 40 records are awaited before the inbox is read; without that, the count below could run
    // ahead of delivery.
    for (const std::string label : {"main", "recording-overlay"}) {
        SCOPED_TRACE(label);
        for (int i = 0; i < k_records; ++i)
            ASSERT_TRUE(h.desktop->wait_for_message(label, fmt::format("record {:02}", i)));
        // Each thread's records arrive in the order that thread logged them.
        std::vector<int> even;
        std::vector<int> odd;
        for (const auto& message : h.desktop->inbox(label)) {
            const auto at = message.find("record ");
            // Other messages are skipped, both events of another name and log records from
            // elsewhere in the core.
            if (message.find(R"("event":"log://log")") == std::string::npos || at == std::string::npos) continue;
            // The word record and its space take 7 characters, so the two digits start there.
            const int n = std::stoi(message.substr(at + 7, 2));
            (n % 2 == 0 ? even : odd).push_back(n);
        }
        // Each number was already seen at least once, so a total of exactly 40 also rules out
        // duplicates.
        EXPECT_EQ(even.size() + odd.size(), static_cast<std::size_t>(k_records));
        EXPECT_TRUE(std::is_sorted(even.begin(), even.end()));
        EXPECT_TRUE(std::is_sorted(odd.begin(), odd.end()));
    }
}

TEST(ShellPagePlugins, PagesEmitEventsAndChangeOnlyTheirOwnWindow) {
    vesk_test::ShellHarness h;
    // Operations are granted without the plugin: prefix that the page puts in its call: event|emit
    // allows plugin:event|emit.
    h.context->capability.operations.insert(h.context->capability.operations.end(),
                                            {"event|emit", "window|set_size", "window|center", "window|hide",
                                             "window|set_title", "window|inner_size", "window|start_dragging"});
    h.builder.plugin(std::make_shared<shell::plugins::EventPlugin>());
    h.builder.plugin(std::make_shared<shell::plugins::WindowPlugin>());
    ASSERT_EQ(h.start(), "");
    ASSERT_TRUE(h.handle->create_window({.label = "recording-overlay", .size = {200, 40}}));
    EXPECT_THAT(h.call("recording-overlay", "plugin:event|emit", R"({"event":"pill-clicked","payload":{"x":1}})"),
                HasSubstr(R"("ok":true)"));
    // The event came from the overlay's page and has to show up in the other window, with its
    // payload unchanged.
    EXPECT_TRUE(h.desktop->wait_for_message("main", R"({"type":"event","event":"pill-clicked","payload":{"x":1}})"));

    // The arguments name no window: the one whose page makes the call is resized.
    EXPECT_THAT(h.call("main", "plugin:window|set_size", R"({"width":640,"height":480})"), HasSubstr(R"("ok":true)"));
    // A refused size must leave the window alone, which the 640 by 480 read back further down
    // confirms.
    EXPECT_THAT(h.call("main", "plugin:window|set_size", R"({"width":-1,"height":480})"), HasSubstr("positive numbers"));
    // Comes after the resize, as the position depends on the size: (1920 - 640) / 2 = 640 and
    // (1080 - 480) / 2 = 300.
    EXPECT_THAT(h.call("main", "plugin:window|center"), HasSubstr(R"("ok":true)"));
    EXPECT_THAT(h.call("main", "plugin:window|set_title", R"({"title":"Vesk — Settings"})"), HasSubstr(R"("ok":true)"));
    EXPECT_THAT(h.call("main", "plugin:window|inner_size"), HasSubstr(R"("value":{"width":640.0,"height":480.0})"));
    // A drag strip's press hands its own window, and only that, to the window manager.
    EXPECT_THAT(h.call("recording-overlay", "plugin:window|start_dragging"), HasSubstr(R"("ok":true)"));
    EXPECT_EQ(h.desktop->window_model("recording-overlay")->move_drags, 1);
    EXPECT_EQ(h.desktop->window_model("main")->move_drags, 0);
    auto main = h.desktop->window_model("main");
    EXPECT_EQ(main->size, (platform::LogicalSize{640, 480}));
    EXPECT_EQ(main->position, (platform::LogicalPosition{640, 300}));  // centred on the 1920x1080 monitor
    EXPECT_EQ(main->title, "Vesk — Settings");
    // The overlay keeps the size it was created with, so the calls made from main did not touch
    // it.
    EXPECT_EQ(h.desktop->window_model("recording-overlay")->size, (platform::LogicalSize{200, 40}));
}
