// The feedback draft through the page bridge of a real shell: raw uploads
// with their headers, raw answers, removal and clearing, and files dropped
// on the main window.
#include "feedback/draft.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/dispatcher.h"
#include "commands/feature_commands.h"
#include "shell/app.h"
#include "slots/slots.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/page_call.h"
#include "support/page_events.h"
#include "support/shell_harness.h"

namespace vesk_lib::feedback_capture {
namespace {

using vesk::shell::Json;

// Runs a whole shell and talks to it as the page does, by posted messages and their answers. The
// draft, the registered commands and the drop slot outlast a single shell, so they are cleared
// around each test.
class FeedbackDraftBridge : public ::testing::Test {
protected:
    // The commands, the drop slot and the handler are in place before the shell starts. Only drops
    // on "main" are passed on, and start gives an empty text on success.
    void SetUp() override {
        clear_draft();
        register_draft_commands();
        lib::register_feature_commands();
        install_drop_slot(lib::FEEDBACK_DROPS);
        h.builder.invoke_handler(lib::invoke_handler);
        ASSERT_EQ(h.start([](const vesk::shell::AppHandle& app, vesk::shell::RunEvent& event) {
                      if (event.kind == vesk::shell::RunEvent::Kind::FilesDropped && event.label == "main")
                          slots::slots().add_dropped_files(app, event.paths);
                  }),
                  "");
    }
    // The shell stops first, so that no command or drop comes in while the registry, the slot and
    // the draft are being reset.
    void TearDown() override {
        h.stop();
        lib::reset_command_registry_for_tests();
        slots::slots().add_dropped_files = nullptr;
        lib::reset_feature_state_for_tests();
        clear_draft();
    }

    // An upload as the front end sends it: the body in base64, the headers beside it.
    Json upload(const std::string& base64, const Json& headers) {
        // The same number goes into the message and into the text to wait for, which is how the
        // answer is matched to this call.
        const std::string id = std::to_string(++h.next_id);
        Json msg = {{"type", "invoke"}, {"id", h.next_id}, {"cmd", "feedback_draft_add"}, {"bytes", base64},
                    {"headers", headers}};
        h.desktop->page_post("main", true, msg.dump());
        // Matches the beginning of the raw text, so it depends on "type" and "id" coming first.
        // The comma after the number keeps call 1 from taking the answer to call 12. Without an
        // answer the result is null, and the caller's check of "ok" fails.
        auto got = h.desktop->wait_for_message("main", "{\"type\":\"answer\",\"id\":" + id + ",");
        return got ? Json::parse(*got) : Json();
    }
    Json call(const std::string& cmd, const Json& args = Json::object()) {
        return Json::parse(vesk_test::answer_to(h, cmd, args.dump()));
    }
    // Binary mode keeps the length equal to that of the content. The temporary stream closes at
    // the end of its statement, so the file is complete before its path is used.
    std::filesystem::path file(const std::string& name, const std::string& content) {
        const auto path = h.dir / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // The payloads of "feedback-draft-changed" the main window received.
    std::vector<Json> draft_events() const {
        return vesk_test::event_payloads(*h.desktop, "main", "feedback-draft-changed");
    }
    // Waits for the main loop to have handled everything posted before.
    void settle() { h.desktop->sync([] {}); }
    // The drops are read off the main thread: waits for the nth event.
    std::vector<Json> draft_events_after(std::size_t n) {
        // A timeout is recorded but does not end the test, so callers check the size before they
        // index. More than n events also pass here, which is why they compare for the exact
        // number.
        EXPECT_TRUE(vesk_test::eventually([&] { return draft_events().size() >= n; })) << "no event " << n;
        return draft_events();
    }

    vesk_test::ShellHarness h;
};

// The bytes 00 and ff would not survive being handled as a C string or as UTF-8 text, so getting
// the same base64 back shows that the body stays raw. The name is percent-decoded, and an empty
// duration counts as none.
TEST_F(FeedbackDraftBridge, UploadsTravelAsRawBytesBothWays) {
    // "AAEC/w==" is the bytes 00 01 02 ff.
    Json added = upload("AAEC/w==", {{"x-name", "screen%20shot.png"},
                                     {"x-role", "screenshot"},
                                     {"x-mime", "image/png"},
                                     {"x-duration-ms", ""}});
    ASSERT_EQ(added["ok"], true) << added.dump();
    const Json& info = added["value"];
    EXPECT_EQ(info["role"], "screenshot");
    EXPECT_EQ(info["name"], "screen shot.png");
    EXPECT_EQ(info["mime"], "image/png");
    EXPECT_EQ(info["bytes"], 4);
    EXPECT_EQ(info["duration_ms"], nullptr);
    EXPECT_EQ(info["silent"], false);

    // The content comes back under "bytes" beside the answer's other members, not under "value" as
    // with the other commands.
    Json bytes = call("feedback_draft_bytes", {{"id", info["id"]}});
    EXPECT_EQ(bytes["bytes"], "AAEC/w==") << bytes.dump();

    Json listed = call("feedback_draft");
    ASSERT_EQ(listed["value"].size(), 1u);
    EXPECT_EQ(listed["value"][0], info);
}

TEST_F(FeedbackDraftBridge, TheTypeComesFromTheHeaderOrElseFromTheName) {
    struct Case {
        Json headers;
        Json expected;  // the stored type, or the error text
        bool ok;
    };
    // The type is cut at the semicolon, trimmed and put in lower case, so " text/plain ;
    // charset=utf-8" becomes "text/plain". With no x-mime header the extension decides, in either
    // case of letters. A name without an extension and a general type leave nothing to go by, and
    // the upload is refused.
    const std::vector<Case> cases = {
        {{{"x-name", "rec.webm"}, {"x-mime", "video/webm;codecs=vp9,opus"}, {"x-role", "recording"},
          {"x-duration-ms", "+2500"}},
         "video/webm", true},
        {{{"x-name", "log.txt"}, {"x-mime", " text/plain ; charset=utf-8"}}, "text/plain", true},
        {{{"x-name", "shot.PNG"}, {"x-mime", "Image/PNG"}}, "image/png", true},
        {{{"x-name", "REPORT.LOG"}}, "text/plain", true},
        {{{"x-name", "README"}, {"x-mime", "application/octet-stream"}}, "unsupported_type", false},
        {{{"x-name", "setup.exe"}}, "unsupported_type", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers.dump());
        // The body is the same three bytes in each case, so only the headers can account for the
        // different results.
        Json answer = upload("AAEC", c.headers);
        ASSERT_EQ(answer["ok"], c.ok) << answer.dump();
        if (c.ok)
            EXPECT_EQ(answer["value"]["mime"], c.expected);
        else
            EXPECT_EQ(answer["error"], c.expected);
    }
    // The recording kept its duration and role; the others have neither.
    Json listed = call("feedback_draft")["value"];
    // Four of the six uploads were accepted, and they are listed in the order they were added. The
    // duration "+2500" was read with its sign as 2500.
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0]["role"], "recording");
    EXPECT_EQ(listed[0]["duration_ms"], 2500);
    EXPECT_EQ(listed[1]["role"], "file");
    EXPECT_EQ(listed[1]["duration_ms"], nullptr);
}

TEST_F(FeedbackDraftBridge, BadCallsAndUnknownIdsChangeNothing) {
    // Sends the name as a JSON argument where the command expects a raw body with headers.
    Json json_body = call("feedback_draft_add", {{"x-name", "a.png"}});
    EXPECT_EQ(json_body["error"], "bad_request");
    // Name and type are both acceptable here, so the empty body is the only reason for the
    // refusal.
    Json empty = upload("", {{"x-name", "a.png"}, {"x-mime", "image/png"}});
    EXPECT_EQ(empty["error"], "empty_file");

    Json kept = upload("AAEC", {{"x-name", "a.png"}});
    ASSERT_EQ(kept["ok"], true);
    const std::string id = kept["value"]["id"];
    // An unknown id is an error when its bytes are asked for, but removing it just answers false.
    EXPECT_EQ(call("feedback_draft_remove", {{"id", "01ARZ3NDEKTSV4RRFFQ69G5FAV"}})["value"], false);
    EXPECT_EQ(call("feedback_draft_bytes", {{"id", "01ARZ3NDEKTSV4RRFFQ69G5FAV"}})["error"], "not_found");
    // Ids compare byte for byte: another case is another id.
    std::string lower = id;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(call("feedback_draft_bytes", {{"id", lower}})["error"], "not_found");
    EXPECT_EQ(call("feedback_draft")["value"].size(), 1u);

    EXPECT_EQ(call("feedback_draft_remove", {{"id", id}})["value"], true);
    EXPECT_EQ(call("feedback_draft")["value"], Json::array());

    ASSERT_EQ(upload("AAEC", {{"x-name", "b.png"}})["ok"], true);
    EXPECT_EQ(call("feedback_draft_clear")["value"], nullptr);
    EXPECT_EQ(call("feedback_draft")["value"], Json::array());
}

TEST_F(FeedbackDraftBridge, DroppedFilesAreAddedOnlyWhileTheViewIsOpen) {
    const auto png = file("a.png", "png-bytes");
    h.desktop->drop_files("main", {png.string()});
    // Waiting for the main loop is enough here, since an ignored drop starts no reading on another
    // thread.
    settle();
    EXPECT_TRUE(draft_events().empty());
    EXPECT_EQ(call("feedback_draft")["value"], Json::array());

    ASSERT_EQ(call("feedback_drops", {{"enabled", true}})["ok"], true);
    vesk_test::LogCapture logs;
    const auto empty = file("empty.txt", "");
    const auto program = file("tool.exe", "MZ");
    // One byte more than 1 MiB, which is 1,048,576 bytes. The error carries the limit after the
    // colon, as "too_large:1".
    const auto big = file("big.txt", std::string(1'048'577, 'x'));
    // A named pipe with no writer, named as a text file: opening it to read
    // would wait for a writer for ever.
    const auto pipe = h.dir / "pipe.txt";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Seven paths go in one drop: one is accepted and six are refused, each for its own path. A
    // refusal does not stop the files after it, and the pipe comes last.
    h.desktop->drop_files("main", {png.string(), empty.string(), program.string(), big.string(),
                                   (h.dir / "gone.png").string(), h.dir.path().string() + "/", pipe.string()});
    auto events = draft_events_after(1);
    ASSERT_EQ(events.size(), 1u);
    // The drop gives a single event with the errors in the order of the paths, and the accepted
    // a.png adds no entry. The folder is refused by its type, before any reading.
    EXPECT_EQ(events[0], Json::parse(R"(["empty_file","unsupported_type","too_large:1","read: entity not found",)"
                                     R"("unsupported_type","read: not a regular file"])"));
    EXPECT_TRUE(logs.contains("[feedback] dropped file not added (read: entity not found)"));
    Json listed = call("feedback_draft")["value"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["name"], "a.png");
    EXPECT_EQ(listed[0]["role"], "file");
    EXPECT_EQ(listed[0]["bytes"], 9);

    // A draft of five takes one more file; the next two are refused in the same event.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(upload("AAEC", {{"x-name", "s.png"}})["ok"], true);
    // One dropped file and four uploads make five, so the first copy fills the sixth place. It is
    // the same a.png as before, so a repeated file counts as a new entry.
    h.desktop->drop_files("main", {png.string(), png.string(), png.string()});
    events = draft_events_after(2);
    // The four uploads in between raised no event of this kind, so the second one belongs to this
    // drop.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], Json::parse(R"(["too_many","too_many"])"));
    EXPECT_EQ(call("feedback_draft")["value"].size(), 6u);

    // Once the view closed, drops are ignored again.
    ASSERT_EQ(call("feedback_draft_clear")["ok"], true);
    // The draft is emptied beforehand, so that a file taken by mistake would show in the list at
    // the end.
    ASSERT_EQ(call("feedback_drops", {{"enabled", false}})["ok"], true);
    h.desktop->drop_files("main", {png.string()});
    settle();
    // The events add up over the test, so a count still at two means that the last drop raised
    // none.
    EXPECT_EQ(draft_events().size(), 2u);
    EXPECT_EQ(call("feedback_draft")["value"], Json::array());
}

}  // namespace
}  // namespace vesk_lib::feedback_capture
