// The diagnostics queue: merging, limits, cuts and its file.
#include "feedback/diagnostics_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "reporting/diagnostics.h"
#include "reporting/diagnostics_switch.h"
#include "feedback/failure_events.h"
#include "support/config_db.h"
#include "support/eventually.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

using namespace vesk_lib;
using diagnostics::QueueLock;

namespace {

// The queue belongs to the process and not to this object, so each test has to start and leave it
// clean. The config database supplies the setting that switches reports on, and the temporary
// directory holds the queue's file.
class DiagnosticsQueue : public vesk_test::ConfigDbTest {
protected:
    // The order matters: the base class opens the database that switch_to writes to, and reports
    // must be on before a test records, or its events are dropped.
    void SetUp() override {
        ConfigDbTest::SetUp();
        diagnostics::reset_error_reports_for_tests();
        switch_to(true);
        QueueLock lock;
        diagnostics::load_queue(lock, dir.path());
    }
    void TearDown() override {
        {
            // Held in a block of its own so that the lock is released before the reset below.
            // Dropping the file along with the events leaves no path into the temporary directory,
            // which goes away with the fixture.
            QueueLock lock;
            lock.events().clear();
            lock.file().reset();
        }
        diagnostics::reset_error_reports_for_tests();
        ConfigDbTest::TearDown();
    }
    // Storing the setting is not enough; the second call makes the running process take it up. A
    // failed ASSERT leaves only this helper, not the test that called it.
    void switch_to(bool on) {
        ASSERT_TRUE(config::set_value(conn(), config::k_key_error_reports, on ? "true" : "false"));
        diagnostics::apply_error_reports_setting(conn());
    }
    // The message is built from the title, so after a merge it shows which of the events was kept.
    // The fixed default time keeps results independent of the clock.
    static void record(std::string_view kind, std::string_view title, std::string_view frame = "here",
                       std::uint64_t at = 1000) {
        diagnostics::record_event(kind, title, frame, "message of " + std::string(title), false, at);
    }
    // Returns a copy made under the lock, so tests can compare at leisure while the writer goes
    // on. Holding the lock instead would make record drop its events.
    static std::vector<diagnostics::Event> events() {
        QueueLock lock;
        return lock.events();
    }
    // What the file holds once every change so far is written.
    std::string file_text() const {
        EXPECT_TRUE(diagnostics::flush_queue());
        return vesk_test::read_file(dir / "diagnostics.json");
    }
    // What the file holds now, written or not.
    std::string file_now() const {
        return std::filesystem::exists(dir / "diagnostics.json") ? vesk_test::read_file(dir / "diagnostics.json")
                                                                 : std::string();
    }
    // Parsing runs with exceptions off, so an empty or torn file gives 0 rather than ending the
    // test. Callers that poll the file rely on this.
    static std::uint32_t saved_count(const std::string& text) {
        const auto saved = nlohmann::json::parse(text, nullptr, false);
        if (!saved.is_array() || saved.empty()) return 0;
        return saved[0].value("count", 0u);
    }

    vesk_test::TempDir dir;
};

}  // namespace

// Titles that differ only in digits are one shape, so 30 and 45 seconds merge. Another frame or
// another kind makes a new event, which turns four records into three. The merged event keeps the
// first title, message and time, and only its count and last time move on.
TEST_F(DiagnosticsQueue, MergesEventsOfOneShapeAndKeepsTheFirst) {
    record("error", "waited 30 seconds", "net", 1000);
    record("error", "waited 45 seconds", "net", 2000);
    record("error", "waited 45 seconds", "disk", 3000);
    record("request", "waited 45 seconds", "net", 4000);
    const auto queued = events();
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(queued[0].title, "waited 30 seconds");
    EXPECT_EQ(queued[0].message, "message of waited 30 seconds");
    EXPECT_EQ(queued[0].count, 2u);
    EXPECT_EQ(queued[0].first_at, 1000u);
    EXPECT_EQ(queued[0].last_at, 2000u);
    EXPECT_EQ(queued[1].top_frame, "disk");
    EXPECT_EQ(queued[2].kind, "request");
}

// Fields are cleaned before they are queued, and cuts are counted in bytes but never split a
// character.
TEST_F(DiagnosticsQueue, CutsAndScrubsTheFields) {
    std::string wide;
    for (int i = 0; i < 100; ++i) wide += "€";  // three bytes each
    struct Case {
        const char* name;
        std::string title;
        std::string stored;
    };
    // The wide title is 100 characters of three bytes, 300 in all. The 198 bytes kept are 66 whole
    // characters.
    const Case cases[] = {
        {"first line without its carriage return", "  first\r\nsecond", "first"},
        {"white space only", " \u00a0\t ", ""},
        {"cut on a character boundary", wide, wide.substr(0, 198)},
        {"scrubbed", "login as jane@example.com", "login as [email]"},
    };
    for (const auto& c : cases) {
        // The row's name goes in as the frame, which keeps rows from merging, so the newest event
        // is the one just recorded.
        record("error", c.title, c.name);
        const auto queued = events();
        ASSERT_FALSE(queued.empty());
        EXPECT_EQ(queued.back().title, c.stored) << c.name;
    }
    std::string long_message;
    while (long_message.size() < 3000) long_message += "a b ";
    diagnostics::record_event("error", "t", "f", long_message, false, 1);
    EXPECT_EQ(events().back().message.size(), 2000u);
    // The text is five bytes long. A limit of 4 would fall inside the last character, so the cut
    // moves back to 2.
    EXPECT_EQ(diagnostics::truncate_utf8("ab€", 4), "ab");
}

// All fifty share a title and are held apart by the last character of the frame alone. A full
// queue turns away new shapes but still finds and counts the old ones.
TEST_F(DiagnosticsQueue, StopsAddingAtFiftyButStillCountsRepeats) {
    for (int i = 0; i < 50; ++i) record("error", "distinct", "frame " + std::string(1, static_cast<char>('A' + i)));
    record("error", "one more", "elsewhere");
    ASSERT_EQ(events().size(), 50u);
    {
        // The block ends the lock before the next record, which would otherwise be dropped because
        // this thread holds it.
        QueueLock lock;
        lock.events()[0].count = 0xFFFFFFFFu;
    }
    record("error", "distinct", "frame A");
    record("error", "distinct", "frame B");
    const auto queued = events();
    // The count was at the top of its 32 bits and stays there; wrapping round would make the most
    // frequent event look new.
    EXPECT_EQ(queued[0].count, 0xFFFFFFFFu);
    // One from the loop and one repeat, counted although the queue is full.
    EXPECT_EQ(queued[1].count, 2u);
}

TEST_F(DiagnosticsQueue, SavesEveryChangeAndLoadsWhatItSaved) {
    record("error", "saved");
    const auto text = file_text();
    // Pins the order of the members in the file as well as their names.
    EXPECT_TRUE(text.starts_with(R"([{"kind":"error","title":"saved","top_frame":"here","message":)")) << text;
    EXPECT_NE(text.find(R"("context":{"app_version":)"), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(dir / "diagnostics.json.tmp"));

    // A file of more than fifty events loads whole; nothing new is added then.
    std::string many = "[";
    for (int i = 0; i < 70; ++i) {
        diagnostics::Event e{.kind = "error", .title = "t" + std::to_string(i), .top_frame = std::to_string(i)};
        many += (i ? "," : "") + diagnostics::event_to_file_json(e);
    }
    vesk_test::write_file(dir / "diagnostics.json", many + "]");
    {
        QueueLock lock;
        diagnostics::load_queue(lock, dir.path());
        // Loading replaces what was in memory: the event saved above is gone, or there would be
        // 71.
        EXPECT_EQ(lock.events().size(), 70u);
    }
    record("error", "new one", "new frame");
    EXPECT_EQ(events().size(), 70u);
}

// Recording only changes memory and leaves the disk to a writer. The test blocks that writer in
// the middle of a write and checks that recording still finishes.
TEST_F(DiagnosticsQueue, ABurstOfRepeatsIsWrittenOnceItQuietsDownAndNeverOnTheRecordingThread) {
    record("error", "disk slow");
    ASSERT_EQ(saved_count(file_text()), 1u);

    // A write that never returns: the temporary file is a named pipe that no
    // one reads, so opening it for writing waits. Recording goes on all the same.
    const auto temp = dir / "diagnostics.json.tmp";
    ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0);
    const auto writes_before = diagnostics::queue_writes();
    // Runs on another thread so that a recorder stuck on the disk shows up as a time-out here
    // instead of hanging the test.
    auto burst = std::async(std::launch::async, [] {
        for (int i = 0; i < 500; ++i) record("error", "disk slow");
    });
    if (burst.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // Let the stuck write through before failing, so the test ends.
        const int reader = ::open(temp.c_str(), O_RDONLY | O_NONBLOCK);
        // The reader opened above lets the blocked open go through, so the burst can end. Without
        // it this wait would last forever.
        burst.wait();
        ::close(reader);
        FAIL() << "recording waited for the disk";
    }
    // The first event and 500 repeats, all counted in memory while the file still says 1.
    EXPECT_EQ(events().at(0).count, 501u);
    EXPECT_EQ(saved_count(file_now()), 1u) << "not written yet";

    // The pipe gets a reader: that write fails (a pipe cannot be flushed to
    // a disk) and the next one, a second later, lands.
    const int reader = ::open(temp.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // The count jumps from 1 to 501 because a write stores the queue as it stands, not one change
    // at a time.
    EXPECT_TRUE(vesk_test::eventually([&] { return saved_count(file_now()) == 501u; }, std::chrono::seconds(30)));
    ::close(reader);
    // The burst cost a write or two (one more when the machine stalled the
    // recording thread past the quiet spell), not one for every repeat.
    EXPECT_LE(diagnostics::queue_writes() - writes_before, 4u);
    EXPECT_FALSE(std::filesystem::exists(temp));
}

// The new text goes to a temporary file first, so a write that breaks off cannot harm the last
// whole file.
TEST_F(DiagnosticsQueue, AWriteThatFailsPartWayKeepsTheLastWholeFileAndIsTriedAgain) {
    record("error", "first");
    const std::string whole = file_text();
    ASSERT_EQ(saved_count(whole), 1u);
    {
        // The disk fills up after 100 bytes of the next write.
        vesk_test::FileSizeLimit full(100);
        // A different frame and title add a second event, so the text to write is well over the
        // 100 bytes allowed.
        record("error", "second", "elsewhere");
        EXPECT_FALSE(diagnostics::flush_queue());
        EXPECT_EQ(file_now(), whole);
        EXPECT_FALSE(std::filesystem::exists(dir / "diagnostics.json.tmp"));
        // The limit has to go before the wait, or each new try would fail like the first.
        full.lift();
        // The writer tries again by itself.
        EXPECT_TRUE(vesk_test::eventually(
            [&] { return file_now().find(R"("title":"second")") != std::string::npos; }, std::chrono::seconds(30)));
    }
    EXPECT_EQ(nlohmann::json::parse(file_now()).size(), 2u);
}

TEST_F(DiagnosticsQueue, RefusesAFileWithAMissingOrWrongMember) {
    const diagnostics::Event whole{.kind = "error", .title = "t"};
    auto lacking_log = diagnostics::event_to_value(whole);
    lacking_log.erase("log");
    auto count_as_text = diagnostics::event_to_value(whole);
    count_as_text["count"] = "1";
    // The first file pairs a sound event with a broken one and must still load as empty: one bad
    // event refuses the whole file.
    const std::string files[] = {
        "[" + diagnostics::event_to_file_json(whole) + "," + lacking_log.dump() + "]",
        "[" + count_as_text.dump() + "]",
        "{}",
        "not json",
    };
    for (const auto& content : files) {
        vesk_test::write_file(dir / "diagnostics.json", content);
        QueueLock lock;
        diagnostics::load_queue(lock, dir.path());
        EXPECT_TRUE(lock.events().empty()) << content;
    }
}

// A context nested far deeper than any event's, as a damaged file may hold:
// refused like any malformed file, rather than overflowing the stack.
TEST_F(DiagnosticsQueue, RefusesAFileNestedTooDeep) {
    const diagnostics::Event whole{.kind = "error", .title = "t"};
    std::string file = diagnostics::event_to_file_json(whole);
    // The brackets balance, so the file is proper JSON and only its depth can be the reason to
    // refuse it.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Relies on an event without context being written with exactly this text. If that form
    // changes, the search finds nothing and replace throws.
    file.replace(file.find("\"context\":{}"), std::string_view("\"context\":{}").size(),
                 "\"context\":{\"extra\":" + deep + "}");
    vesk_test::write_file(dir / "diagnostics.json", "[" + file + "]");
    QueueLock lock;
    diagnostics::load_queue(lock, dir.path());
    EXPECT_TRUE(lock.events().empty());
}

// Switching off clears both the memory and the file. The second half shows that a later event
// neither enters the queue nor brings the file back to life.
TEST_F(DiagnosticsQueue, RecordsNothingWhileReportsAreOffAndEmptiesTheQueueWhenTheyGoOff) {
    diagnostics::install_queue_recorder();
    record("error", "kept");
    switch_to(false);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(file_text(), "[]");
    record("error", "dropped");
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(file_text(), "[]");
}

// Waiting for a lock that the same thread holds would never end, so the event is given up. Code
// that runs under the lock therefore cannot count on its own errors being queued.
TEST_F(DiagnosticsQueue, GivesUpWhenItsOwnThreadHoldsTheLock) {
    QueueLock lock;
    record("error", "from inside");
    EXPECT_TRUE(lock.events().empty());
}

TEST(RequestPath, KeepsThePathWithIdsAndNumbersReplaced) {
    // Host, query and fragment go, and an address without a path becomes "/". Length decides for
    // digits: seven become :n and eight become :id. The segment of 21 letters also counts as an
    // id, while short words stay.
    const std::pair<const char*, const char*> cases[] = {
        {"https://api.example/meetings/0f8fad5b-d9cb-469f-a165-70867728950e/chunks/3?x=1", "/meetings/:id/chunks/:n"},
        {"https://api.example", "/"},
        {"/a/12345678/b", "/a/:id/b"},
        {"/a/1234567/b", "/a/:n/b"},
        {"/a/1/2/3", "/a/:n/:n/:n"},
        {"/files/abcdefghijklmnopqrstu#top", "/files/:id"},
        {"/plain/path", "/plain/path"},
    };
    for (const auto& [url, path] : cases) EXPECT_EQ(diagnostics::request_path(url), path) << url;
}

TEST_F(DiagnosticsQueue, FailedRequestsAndErrorLinesBecomeEvents) {
    diagnostics::install_failure_recorders();
    // Of the twelve entries, 400, 413, 415, 500 and 503 are recorded and so is the missing answer;
    // the other six leave no event.
    const std::optional<std::uint16_t> statuses[] = {404, 401, 409, 429, 200, 302, 400, 413, 415, 500, 503, std::nullopt};
    for (const auto& status : statuses)
        diagnostics::record_request_failure("GET", "https://h.example/v1/items/42?q=1", status, std::chrono::milliseconds(1500));
    auto queued = events();
    // The five kept statuses differ only in digits, so they merge; no answer stands apart.
    ASSERT_EQ(queued.size(), 2u);
    // 400 is the first recorded status in the list, and a merged event keeps its first title.
    EXPECT_EQ(queued[0].title, "GET /v1/items/:n → 400");
    EXPECT_EQ(queued[0].top_frame, "/v1/items/:n");
    EXPECT_EQ(queued[0].count, 5u);
    EXPECT_EQ(queued[1].message, "GET /v1/items/:n: no answer after 1500 ms");

    log::error("webviews:/assets/main-AbC123xy.js", "first line\nsecond line");
    log::error("vesk_lib::thing", "broken");
    log::error("vesk_lib::thing", "broken");
    queued = events();
    // Two events from the requests, one from the web view and one for the two equal error lines.
    ASSERT_EQ(queued.size(), 4u);
    EXPECT_EQ(queued[2].kind, "js_error");
    // The frame loses the changing part of the script's file name, while the title keeps it.
    EXPECT_EQ(queued[2].top_frame, "webviews:/assets/main.js");
    EXPECT_TRUE(queued[2].title.ends_with("[webviews:/assets/main-AbC123xy.js][ERROR] first line")) << queued[2].title;
    EXPECT_TRUE(queued[2].message.ends_with("first line\nsecond line")) << queued[2].message;
    EXPECT_EQ(queued[3].kind, "error");
    EXPECT_EQ(queued[3].count, 2u);
    // Both hooks are global and would go on recording in later tests, so they are taken out by
    // hand.
    log::set_error_hook(nullptr);
    slots::slots().record_request_failure = nullptr;
}

TEST_F(DiagnosticsQueue, BytesThatAreNotUtf8AreKeptAsReplacementCharacters) {
    // An error line naming a file whose name is Latin-1, and a torn character.
    diagnostics::record_event("error", "cannot open /home/x/caf\xE9.txt", "frame \xC3", "bad \xFF byte", false, 1000);
    // A single byte E9 or FF, or a C3 with nothing after it, is not valid UTF-8. Each becomes the
    // three bytes EF BF BD, and the text around it survives. The user name in the home path is
    // replaced by the usual scrubbing.
    const auto queued = events();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].title, "cannot open /home/~/caf\xEF\xBF\xBD.txt");
    EXPECT_EQ(queued[0].top_frame, "frame \xEF\xBF\xBD");
    EXPECT_EQ(queued[0].message, "bad \xEF\xBF\xBD byte");
    // The file was written, and later events still reach it.
    EXPECT_NE(file_text().find("caf\xEF\xBF\xBD"), std::string::npos) << file_text();
    // The damaged event is still in the queue and is written again with this one, so it must not
    // keep the file from being saved.
    record("error", "after it");
    EXPECT_NE(file_text().find("after it"), std::string::npos);
}
