// The meeting uploader against the service double: real meeting folders
// (journal and segment files as the recorder writes them), the real HTTP
// client, and a manual clock for the waits between cycles.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <numbers>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/service.h"
#include "auth/account_wipe.h"
#include "auth/session_store.h"
#include "config/settings.h"
#include "session/session.h"
#include "meetings/journal.h"
#include "meetings/meetings_state.h"
#include "meetings/segment_file.h"
#include "meetings/segment_writer.h"
#include "meetings/track_pipeline.h"
#include "meetings/store.h"
#include "meetings/upload_journal.h"
#include "meetings/upload_protocol.h"
#include "meetings/upload_task.h"
#include "platform/fake/memory_secret_store.h"
#include "support/app_state_fixture.h"
#include "support/file_size_limit.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/service_double.h"
#include "support/shell_harness.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/ulid.h"

namespace {

namespace fs = std::filesystem;
namespace up = vesk_lib::meetings::uploader;
namespace store = vesk_lib::meetings::store;
using store::Channel;
using store::Entry;
using vesk_test::Reply;
using vesk_test::ServiceDouble;

// Where the manual clock starts. It stands still until a test moves it, so the task's waits
// between cycles do not run out by themselves.
constexpr std::int64_t k_now_ms = 1'700'000'000'000;
const std::string k_first_id = "01HGW2N7EQ6Y6M0V7R3CT1P7ZQ";
// A session token whose subject is alice.
const std::string k_alice = "h.eyJzdWIiOiJhbGljZSJ9.s";

// One recorded segment as write_meeting lays it down. With the defaults it is 1,000 ms long, which
// makes 50 packets of 20 ms. An unclosed segment still gets a finished file; just its closing
// journal entry is left out.
struct Segment {
    Channel ch = Channel::me;
    std::uint32_t seq = 1;
    std::uint64_t dur_ms = 1'000;
    std::optional<std::string> lang;  // a language entry written before the segment begins
    bool closed = true;
};

// Polls in real time, up to 5,000 times with 1 ms between, whatever the manual clock says. The
// condition is asked once more at the end, so a result that comes during the last sleep still
// counts.
bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 5'000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// Runs the upload task on a thread of its own while the test thread plays the service, the user
// and the clock. The two sides meet in the meeting folders under root, the requests the service
// double records, last_upload_status, and the manual clock on which the task sleeps. A test of the
// task prepares folders and answers first, calls start_task, and from then on waits for a result
// or moves the clock.
class UploaderTest : public ::testing::Test {
public:
    void SetUp() override {
        // The clock and the secret store are installed before the shell starts, so what the shell
        // brings up does not begin with the real ones.
        clock = std::make_shared<vesk_lib::clock::ManualClock>(k_now_ms);
        previous_clock = vesk_lib::clock::install_clock(clock);
        secrets = std::make_shared<vesk::platform::FakeSecretStore>();
        previous_secrets = vesk::platform::install_secret_store(secrets);
        ASSERT_EQ(vesk_test::manage_memory_state(shell, state), "");
        ASSERT_EQ(shell.start(), "");
        // A request left without an answer fails after 3 seconds, so a test that holds answers
        // back has to let them go sooner.
        state->http_client = vesk_lib::api::build_http_client(
            {.total_timeout = std::chrono::milliseconds(3'000), .connect_timeout = std::chrono::milliseconds(1'000)});
        meetings = vesk_lib::meetings::commands::new_meetings_state(root());
        // The task gets the handle and nothing else from the test, and last_state reads the status
        // from this same object.
        ASSERT_TRUE(shell.handle->manage(meetings));
        sign_in("token-1");
    }
    void TearDown() override {
        // The task goes first: it uses the shell's handle, and stop_task has to move the manual
        // clock, which must therefore still be in place. The rest is undone in the reverse order
        // of the set-up.
        stop_task();
        shell.stop();
        vesk::platform::install_secret_store(previous_secrets);
        vesk_lib::clock::install_clock(previous_clock);
    }

    fs::path root() const { return shell.paths.data_dir / "meetings"; }
    fs::path folder(const std::string& id) const { return root() / id; }

    // Changes the token in the stored session and leaves the rest of it as it was. It does not go
    // through store_session, which matters to the wipe tests: a session put back this way does not
    // finish a pending wipe.
    void sign_in(const std::string& token) {
        auto cfg = vesk_lib::auth::load_session_config(*state);
        cfg.api_key = std::string(vesk_lib::auth::k_provider_tag) + token;
        auto saved = vesk_lib::auth::save_session_config(*state, cfg);
        ASSERT_TRUE(saved) << saved.error();
    }

    // A meeting folder as the recorder leaves it: the journal and one
    // segment file of dur_ms / 20 packets per segment.
    void write_meeting(const std::string& id, const std::vector<Segment>& segments, bool stopped = true) {
        const auto dir = folder(id);
        fs::create_directories(dir);
        auto index = store::open_index(dir);
        ASSERT_TRUE(index) << index.error();
        auto add = [&](Entry entry) { ASSERT_TRUE(store::append_entry(*index, entry)); };
        add(Entry{Entry::Meta{.t_ms = k_started_ms, .title = "Weekly", .platform = "linux", .seg_ms = 30'000}});
        add(Entry{Entry::Start{.t_ms = k_started_ms, .pid = 1}});
        // One running time serves both tracks, so segments follow one another even across
        // channels. With 1,000, 1,000 and 600 ms the third begins 2,000 ms after the start, which
        // is the start_ms its chunk must carry.
        std::uint64_t t = k_started_ms;
        for (const auto& s : segments) {
            if (s.lang) add(Entry{Entry::Lang{.t_ms = t, .lang = *s.lang}});
            const auto name = vesk_lib::meetings::segment::segment_file_name(s.ch, s.seq);
            auto file = vesk_lib::meetings::segment::SegmentFile::create(dir / name, s.seq);
            ASSERT_TRUE(file) << file.error();
            // Whole packets only: 180 ms gives 9 packets and 200 ms gives 10, and a remainder
            // under 20 ms is dropped.
            for (std::uint64_t p = 0; p < s.dur_ms / 20; ++p) {
                // The packet and segment numbers go into the bytes, so files with different
                // sequence numbers differ and a mix-up shows when a chunk is compared with its
                // file.
                const std::uint8_t packet[] = {0xF8, static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(s.seq)};
                ASSERT_TRUE(file->add_packet(packet));
            }
            ASSERT_TRUE(file->finish());
            add(Entry{Entry::Seg{.t_ms = t, .ch = s.ch, .seq = s.seq, .file = name}});
            // Without this entry the segment counts as open, even with a Stop after it, and the
            // upload holds back the end of the meeting.
            if (s.closed) add(Entry{Entry::Close{.ch = s.ch, .seq = s.seq, .dur_ms = s.dur_ms}});
            t += s.dur_ms;
        }
        if (stopped) add(Entry{Entry::Stop{.t_ms = t, .reason = "user"}});
    }

    // The meeting's create went through in an earlier run; with `on_service`
    // false the service has lost it since.
    void created_before(const std::string& id, bool on_service = true) {
        // append_up does not create the folder, so write_meeting has to come before this.
        ASSERT_TRUE(up::append_up(folder(id), up::Up{up::Up::Created{}}));
        if (on_service) on_service_only(id);
    }
    // The service holds the meeting; its journal need not say so.
    void on_service_only(const std::string& id) {
        // Sent past the uploader, so the service holds the id while the journal knows nothing of
        // it. It is a request to /meetings like others and would use up a reply queued there, or
        // wait if answers are held, so it belongs before both.
        auto request = vesk_lib::api::authorized_request("POST", service.base_url() + "/meetings", "token-1");
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = nlohmann::json{{"id", id}}.dump();
        auto sent = state->http_client.send(request);
        ASSERT_TRUE(sent && sent->ok());
    }

    up::CycleContext context() const {
        return up::CycleContext{service.base_url(), state->http_client, "token-1", {}};
    }

    // The task on a thread the test can stop: "a restart" is a new one.
    void start_task() {
        // Cleared before the thread exists. A true left from the last run would make stop_task
        // skip its loop and join a task that still sleeps on a clock nobody moves.
        done = false;
        task = std::jthread([this](std::stop_token stop) {
            up::run_uploads(*shell.handle, stop);
            done = true;
        });
    }
    // May be called with no task running, as the loops over cases do in their first round and
    // TearDown does after a test that started none.
    void stop_task() {
        if (!task.joinable()) return;
        task.request_stop();
        // Its waits look at the stop between steps of the manual clock.
        while (!done) {
            clock->advance(std::chrono::milliseconds(250));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        task.join();
        // A state left from this run must not pass for the next run's.
        meetings->last_upload_status.with([](auto& s) { s.reset(); });
    }
    // Waits until the task published a cycle and sleeps. Threads left by
    // other tests of this process may sleep on the clock too, so only the
    // task's own sleep counts.
    bool settled() {
        // Both conditions are needed: a published status does not say that the task has gone to
        // sleep, and a sleep does not say that a cycle is over.
        return wait_until([&] { return last_state().has_value() && clock->asleep(task.get_id()); });
    }
    // Moves the clock on and waits until the task sleeps again.
    void advance(std::chrono::milliseconds by) {
        const auto id = task.get_id();
        // The count is taken before the clock moves, since the task may wake and sleep again
        // before the next check, and a later count would already include that sleep. The step has
        // to be long enough to end the present sleep, or no new one starts and the wait below
        // fails.
        const auto seen = clock->sleeps_started_by(id);
        clock->advance(by);
        ASSERT_TRUE(wait_until([&] { return clock->sleeps_started_by(id) > seen && clock->asleep(id); }));
    }
    // Empty until the task has published its first status, so a comparison with "idle" is false up
    // to then.
    std::optional<std::string> last_state() {
        const auto last = meetings->last_upload_status.get();
        return last ? std::optional<std::string>(up::state_event_name(last->state)) : std::nullopt;
    }
    std::vector<nlohmann::json> upload_events() {
        std::vector<nlohmann::json> out;
        for (const auto& text : shell.desktop->inbox("main")) {
            // Parsing without exceptions turns text that is not JSON into a discarded value, which
            // the check for an object rejects, so other messages to the window are passed over.
            const auto message = nlohmann::json::parse(text, nullptr, false);
            if (message.is_object() && message.value("event", "") == up::k_upload_event)
                out.push_back(message["payload"]);
        }
        return out;
    }

    // 1,000 seconds before the time at which the manual clock starts, so the meetings lie in the
    // past.
    static constexpr std::uint64_t k_started_ms = 1'699'999'000'000;

    ServiceDouble service;
    // Members are built in the order they are declared: the double has to exist before this
    // variable can take its address, and the variable has to be set before the shell comes up.
    vesk_test::ScopedEnv api_url{std::string(vesk_lib::api::k_api_url_env), service.base_url().c_str()};
    vesk_test::ShellHarness shell;
    std::shared_ptr<vesk_lib::lib::AppState> state;
    std::shared_ptr<vesk_lib::meetings::commands::MeetingsState> meetings;
    std::shared_ptr<vesk_lib::clock::ManualClock> clock;
    std::shared_ptr<vesk_lib::clock::Clock> previous_clock;
    std::shared_ptr<vesk::platform::FakeSecretStore> secrets;
    std::shared_ptr<vesk::platform::SecretStore> previous_secrets;
    std::jthread task;
    // Written by the task's thread and read by the test's, hence atomic.
    std::atomic<bool> done{false};
};

std::string chunk_path(const std::string& id) { return "/meetings/" + id + "/chunks"; }

TEST_F(UploaderTest, SendsEachSegmentAsOneChunkThenEndsTheMeeting) {
    // The numbers checked below follow from this list: two segments of me, one of them, and the
    // last begins after 1,000 and 1,000 ms.
    write_meeting(k_first_id, {{Channel::me, 1, 1'000}, {Channel::them, 1, 1'000}, {Channel::me, 2, 600}});
    start_task();
    ASSERT_TRUE(wait_until([&] { return last_state() == "idle"; }));

    const auto server = service.meeting(k_first_id);
    ASSERT_TRUE(server);
    const auto created = nlohmann::json::parse(server->create_body);
    EXPECT_EQ(created["title"], "Weekly");
    EXPECT_EQ(created["started_at"], k_started_ms);
    ASSERT_EQ(server->chunks.size(), 3u);
    EXPECT_EQ(server->repeated_chunks, 0u);
    // Each chunk carries its own file whole, and its place in the recording.
    const auto& last = server->chunks[2];
    EXPECT_EQ(last.file_name, "me-000002.ogg");
    EXPECT_EQ(last.data, vesk_test::read_file(folder(k_first_id) / "me-000002.ogg"));
    EXPECT_EQ(last.fields.at("start_ms"), "2000");
    EXPECT_EQ(last.fields.at("duration_ms"), "600");
    ASSERT_TRUE(server->end_body);
    const auto ended = nlohmann::json::parse(*server->end_body);
    EXPECT_EQ(ended["expected_me"], 2);
    EXPECT_EQ(ended["expected_them"], 1);
    EXPECT_TRUE(up::read_upload_state(folder(k_first_id)).ended);

    // The event reaches the window through its loop, after the state is stored.
    ASSERT_TRUE(shell.desktop->wait_for_message("main", std::string(up::k_upload_event)));
    const auto events = upload_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (nlohmann::json{{"state", "idle"}, {"pending", 0}}));
}

TEST_F(UploaderTest, AnOutageMidUploadResumesAfterARestartWithoutRepeatsOrLosses) {
    write_meeting(k_first_id, {{Channel::me, 1}, {Channel::them, 1}, {Channel::me, 2}, {Channel::them, 2}});
    // Two chunks still get through before the outage, as the count after the stop shows.
    service.start_meetings_outage(2);
    start_task();
    ASSERT_TRUE(wait_until([&] { return last_state() == "offline"; }));
    stop_task();
    EXPECT_EQ(service.meeting(k_first_id)->chunks.size(), 2u);

    service.end_meetings_outage();
    // The new task has nothing but the files on disk to go by, so it must learn from the journal
    // that the meeting is created and which two chunks are already taken.
    start_task();
    ASSERT_TRUE(wait_until([&] { return last_state() == "idle"; }));

    const auto server = service.meeting(k_first_id);
    std::set<std::pair<std::string, std::uint32_t>> keys;
    for (const auto& c : server->chunks) keys.insert({c.channel, c.seq});
    // The set shows that no segment is missing; the number of chunks below shows that none was
    // stored twice.
    EXPECT_EQ(keys, (std::set<std::pair<std::string, std::uint32_t>>{{"me", 1}, {"me", 2}, {"them", 1}, {"them", 2}}));
    EXPECT_EQ(server->chunks.size(), 4u);
    EXPECT_EQ(server->repeated_chunks, 0u);
    EXPECT_EQ(service.count("/meetings"), 1u) << "the meeting is created once";
    EXPECT_TRUE(server->end_body);
}

// The create answered with a trouble status: how long the task waits
// before its next cycle, one reply after the other.
TEST_F(UploaderTest, BacksOffAsTheServiceAsks) {
    using std::chrono::seconds;
    // The two lists run in step: reply i answers create i, and waits[i] is the time until create i
    // + 1.
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        std::vector<seconds> waits;  // one after each reply
    };
    const std::vector<Case> cases = {
        {"429 with Retry-After", {Reply{.status = 429, .headers = {{"Retry-After", "30"}}}}, {seconds(30)}},
        {"429 of 0 s waits 1 s", {Reply{.status = 429, .headers = {{"Retry-After", "0"}}}}, {seconds(1)}},
        {"429 of 900 s waits 300 s", {Reply{.status = 429, .headers = {{"Retry-After", "900"}}}}, {seconds(300)}},
        {"429 without Retry-After, then a gateway's 5xx, double the back-off",
         {Reply{.status = 429}, Reply::error(503, "unavailable"), Reply::error(502, "bad gateway")},
         {seconds(5), seconds(10), seconds(20)}},
    };
    std::int64_t made_at = k_now_ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new task also begins with a new back-off, so the 429 without a header is expected to
        // wait 5 s whatever the cases before it did.
        stop_task();
        fs::remove_all(root());
        // The time goes up for each case, so the service meets an id it does not yet hold.
        const std::string id = vesk_lib::ulid::generate_at(++made_at);
        write_meeting(id, {{Channel::me, 1}});
        for (const auto& r : c.replies) service.queue("/meetings", r);
        const auto before = service.count("/meetings");
        start_task();
        ASSERT_TRUE(settled());
        for (std::size_t i = 0; i < c.waits.size(); ++i) {
            EXPECT_EQ(service.count("/meetings"), before + i + 1);
            // One millisecond short of the wait nothing may be sent, and the last millisecond must
            // bring the next create. In the last case this puts the creates at 0, 5, 15 and 35 s.
            advance(c.waits[i] - std::chrono::milliseconds(1));
            EXPECT_EQ(service.count("/meetings"), before + i + 1) << "woke early after reply " << i;
            advance(std::chrono::milliseconds(1));
        }
        // The queued replies are used up by now, so this further create gets the double's normal
        // answer and the meeting goes up.
        EXPECT_EQ(service.count("/meetings"), before + c.waits.size() + 1);
        EXPECT_EQ(last_state(), "idle");
    }
}

TEST_F(UploaderTest, ADeleteDuringAnUploadEndsWithTheServiceCopyDeleted) {
    write_meeting(k_first_id, {{Channel::me, 1}, {Channel::them, 1}});
    // Done before the answers are held, because the request inside needs its own answer. With the
    // create on record the task begins with a chunk.
    created_before(k_first_id);
    service.hold_answers();
    start_task();
    ASSERT_TRUE(wait_until([&] { return service.count(chunk_path(k_first_id)) == 1; }));
    // The user deletes the meeting while its first chunk is on its way.
    fs::remove_all(folder(k_first_id));
    // The folder is gone before the id is queued, so the pass in progress finds neither segment
    // files nor a journal there when its answer arrives.
    meetings->uploader_hook->queue_server_delete(k_first_id);
    service.let_go();

    // The clock stands still here, so the delete cannot come from a wait that ran out. The wake-up
    // sent by the hook arrives during the pass and must not be lost.
    ASSERT_TRUE(wait_until([&] {
        const auto server = service.meeting(k_first_id);
        return server && server->deleted;
    }));
    ASSERT_TRUE(wait_until([&] { return vesk_test::read_file(root() / ".server-deletes").empty(); }));
}

TEST_F(UploaderTest, AMeetingWhoseCreateAnswerIsDroppedOnceIsUploadedWhole) {
    write_meeting(k_first_id, {{Channel::me, 1}, {Channel::them, 1}, {Channel::me, 2}});
    // The service stores the meeting, then the connection closes before its answer.
    service.drop_answers("/meetings");
    start_task();
    // A create that got no answer waits out the back-off of the cycle.
    ASSERT_TRUE(wait_until([&] {
        // Moves the clock on with each poll, so the test does not depend on the exact length of
        // the back-off.
        clock->advance(std::chrono::seconds(1));
        return up::read_upload_state(folder(k_first_id)).ended;
    })) << "creates sent: " << service.count("/meetings");

    const auto journal = up::read_upload_state(folder(k_first_id));
    // The second create names an id the service already holds. Taking that answer for a refusal
    // would mark the meeting rejected and its chunks would not be sent.
    EXPECT_FALSE(journal.rejected);
    const auto server = service.meeting(k_first_id);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->chunks.size(), 3u);
    EXPECT_EQ(server->repeated_chunks, 0u);
    ASSERT_TRUE(server->end_body);
    EXPECT_EQ(nlohmann::json::parse(*server->end_body)["expected_me"], 2);
}

// A meeting the segment writer ended because its segment files could not
// grow (a file size limit reached mid-recording, as a full disk would) goes
// up with all it kept: a chunk of every segment, the ones the stop closed
// from what was on the disk too, each the very file, and the end.
TEST_F(UploaderTest, AMeetingEndedByAFailedWriteIsUploadedWithWhatItKept) {
    namespace rec = vesk_lib::meetings::recorder;
    namespace seg = vesk_lib::meetings::segment;
    const fs::path dir = folder(k_first_id);
    fs::create_directories(dir);
    auto index = store::open_index(dir);
    ASSERT_TRUE(index) << index.error();
    const auto t0 = static_cast<std::uint64_t>(clock->now_ms());
    ASSERT_TRUE(store::append_entry(*index, Entry{Entry::Meta{.t_ms = t0, .title = "Weekly", .platform = "linux",
                                                              .seg_ms = 30'000}}));
    ASSERT_TRUE(store::append_entry(*index, Entry{Entry::Start{.t_ms = t0, .pid = 1}}));

    rec::WriterState writing;
    writing.tracks.tracks[0] = seg::new_track(dir, Channel::me, 0, 30'000, 5);
    writing.tracks.tracks[1] = seg::new_track(dir, Channel::them, 0, 30'000, 5);
    writing.tracks.id = k_first_id;
    writing.tracks.hook = meetings->uploader_hook;
    writing.tracks.origin_ms = t0;
    // The index moves into the writer, so from here on the test has to read the journal from the
    // disk.
    writing.journal = std::make_unique<store::IndexFile>(std::move(*index));
    writing.title = "Weekly";
    writing.started_ms = t0;
    rec::SegmentWriter writer(std::move(writing));
    writer.start();
    // A tone on both sides, 100 ms a buffer, as the sources deliver it.
    std::uint64_t phase = 0;
    // 1,600 samples at 16,000 per second are the 100 ms by which the clock moves before each pair
    // of buffers. phase lives outside the function, so the tone runs on without a jump from one
    // call to the next. The loop ends early once the writer has finished.
    const auto speak = [&](std::uint64_t ms) {
        for (std::uint64_t done = 0; done < ms && !writer.finished(); done += 100) {
            clock->advance(std::chrono::milliseconds(100));
            std::vector<float> samples(1600);
            for (auto& v : samples)
                v = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(phase++) / 16000));
            const auto t = static_cast<std::uint64_t>(clock->now_ms());
            writer.handle(rec::Samples{.channel = rec::Channel::Me, .t_ms = t, .samples = samples});
            writer.handle(rec::Samples{.channel = rec::Channel::Them, .t_ms = t, .samples = samples});
        }
    };
    speak(2'000);
    std::uintmax_t largest = 0;
    for (const auto& name : {"me-000001.ogg", "them-000001.ogg"}) largest = std::max(largest, fs::file_size(dir / name));
    {
        // Measured from the larger file, so neither is over the limit yet and further growth runs
        // into it. With 2 s before and at most 10 s here the recording stays under the 30 s of a
        // segment, which is why one chunk per track is expected at the end.
        vesk_test::FileSizeLimit full(largest + 100);
        speak(10'000);
    }
    ASSERT_TRUE(writer.finished()) << "the writer went on past the limit";

    start_task();
    // The journal says "ended" once the service has answered the end.
    ASSERT_TRUE(wait_until([&] {
        clock->advance(std::chrono::seconds(1));
        return up::read_upload_state(dir).ended;
    })) << "the meeting was never ended on the service";

    auto entries = store::read_index(dir);
    ASSERT_TRUE(entries) << entries.error();
    const auto replay = store::replay_index(*entries);
    ASSERT_TRUE(replay.stop);
    // The journal has to hold a stop although nobody asked for one; the reason tells it from the
    // "user" stop that write_meeting records.
    EXPECT_EQ(replay.stop->reason, "error");
    const auto server = service.meeting(k_first_id);
    ASSERT_TRUE(server);
    std::map<std::pair<std::string, std::uint32_t>, std::string> taken;
    for (const auto& chunk : server->chunks) taken[{chunk.channel, chunk.seq}] = chunk.data;
    // Counts the segments that were closed from the disk. Without one the test could pass and not
    // have covered that path, so the check below fails if the limit no longer brings it about.
    std::size_t recovered = 0;
    for (const auto& e : *entries)
        if (const auto* close = std::get_if<Entry::Close>(&e.value); close && close->recovered) ++recovered;
    EXPECT_GT(recovered, 0u) << "the limit was meant to leave a segment for the stop to close from the disk";
    ASSERT_EQ(taken.size(), replay.segments.size());
    for (const auto& segment : replay.segments) {
        SCOPED_TRACE(segment.file);
        ASSERT_TRUE(segment.closed());
        const auto key = std::pair{std::string(store::channel_text(segment.ch)), segment.seq};
        ASSERT_TRUE(taken.contains(key)) << "not on the service";
        EXPECT_TRUE(taken[key] == vesk_test::read_file(dir / segment.file)) << "the service's copy is not the file";
    }
    const auto end = nlohmann::json::parse(*server->end_body);
    EXPECT_EQ(end["expected_me"], 1);
    EXPECT_EQ(end["expected_them"], 1);
}

// A meeting whose chunk the service refuses every time, and a queued delete it
// answers 400 every time, wait on their own while another meeting goes up;
// at the bound each is parked and tried only once an hour.
TEST_F(UploaderTest, ARefusedMeetingAndARefusedDeleteDoNotHoldBackTheOthers) {
    using std::chrono::minutes;
    using std::chrono::seconds;
    vesk_test::LogCapture logs;
    const std::string refused = vesk_lib::ulid::generate_at(k_now_ms - 3);
    const std::string deleted = vesk_lib::ulid::generate_at(k_now_ms - 2);
    const std::string fine = vesk_lib::ulid::generate_at(k_now_ms - 1);
    write_meeting(refused, {{Channel::me, 1}});
    // A default answers as often as it is asked, where a queued reply is used up by one request.
    service.set_default(chunk_path(refused), Reply::error(500, "boom"));
    vesk_test::write_file(root() / ".server-deletes", deleted + "\n");
    service.set_default("/meetings/" + deleted, Reply::error(400, "bad_request"));
    write_meeting(fine, {{Channel::me, 1}, {Channel::them, 1}});

    start_task();
    ASSERT_TRUE(settled());
    EXPECT_TRUE(up::read_upload_state(folder(fine)).ended) << "the other meeting went up in the first cycle";
    // A refused item is not taken as trouble with the whole service, so the state is idle, not
    // offline, and the cycles go on at their normal pace.
    EXPECT_EQ(last_state(), "idle");

    // Idle cycles every 30 s until both refused items reach the bound.
    const auto parked = [&] { return store::summarize_meeting(root(), std::nullopt, refused)->upload == "parked"; };
    // 100 cycles cover 50 minutes. The upper limit makes a meeting that is never parked fail the
    // test instead of looping without end.
    for (int cycle = 0; cycle < 100 && !parked(); ++cycle) advance(seconds(30));
    ASSERT_TRUE(parked()) << "chunks tried: " << service.count(chunk_path(refused));
    const auto bound = up::ItemBackoff::k_park_after;
    EXPECT_EQ(service.count(chunk_path(refused)), bound);
    ASSERT_TRUE(wait_until([&] { return logs.contains("[meetings] the server refused to delete meeting " + deleted + " " +
                                                      std::to_string(bound) + " times in a row (was refused)"); }));
    EXPECT_TRUE(logs.contains("[meetings] the server refused meeting " + refused + " " + std::to_string(bound) +
                              " times in a row (the chunk me 1 answered 500)"));
    EXPECT_EQ(service.count("/meetings/" + deleted), bound);
    EXPECT_EQ(vesk_test::read_file(root() / ".server-deletes"), deleted + "\n") << "the delete is kept";
    // The two counts part here: a parked meeting is no longer pending work, yet it still counts as
    // not uploaded.
    EXPECT_EQ(up::pending_count(root()), 0u);
    EXPECT_EQ(up::not_uploaded_count(root()), 1u) << "a parked meeting still is not on the service";

    // Parked: nothing more for most of an hour, then one more try of each.
    for (int cycle = 0; cycle < 110; ++cycle) advance(seconds(30));
    EXPECT_EQ(service.count(chunk_path(refused)), bound);
    EXPECT_EQ(service.count("/meetings/" + deleted), bound);
    for (int cycle = 0; cycle < 20; ++cycle) advance(seconds(30));
    EXPECT_EQ(service.count(chunk_path(refused)), bound + 1);
    EXPECT_EQ(service.count("/meetings/" + deleted), bound + 1);

    // Once the service takes the chunk the meeting goes up whole.
    service.set_default(chunk_path(refused), Reply::json(200, R"({"ok":true})"));
    // 130 cycles are 65 minutes, enough to reach the next hourly try from wherever the clock
    // stands.
    for (int cycle = 0; cycle < 130 && !up::read_upload_state(folder(refused)).ended; ++cycle) advance(seconds(30));
    EXPECT_TRUE(up::read_upload_state(folder(refused)).ended);
}

// One cycle over a prepared delete queue, the DELETE answers queued by id.
TEST_F(UploaderTest, TheDeleteQueueIsWorkedOffFirst) {
    using Kind = up::UploadState::Kind;
    const std::string a = vesk_lib::ulid::generate_at(k_now_ms - 2);
    const std::string b = vesk_lib::ulid::generate_at(k_now_ms - 1);
    // Two meetings lie on the disk, and a is the one whose id may also stand in the queue. An id
    // queued at the start of a cycle is not uploaded in it, so creates is 1 for the other meeting
    // alone, 2 for both, and 0 for a cycle that a failed delete stopped.
    struct Case {
        const char* name;
        std::string queue;
        std::vector<std::pair<std::string, Reply>> answers;
        std::optional<std::string> after;  // none: the file is left as it was
        std::string state;
        std::size_t creates;  // of the two local meetings, the first and a
    };
    // When several deletes fail, the last failure gives the state: 401 for a and then 503 for b is
    // offline, while the 401 alone is auth_required. A rewrite also tidies up: in the 409 case the
    // blanks, the carriage return and the stray line go and the bare id stays, whereas stray lines
    // alone cause no rewrite.
    const std::vector<Case> cases = {
        {"a 404 counts as deleted, blank lines go with it, and a waits for the next cycle",
         "\n\n" + a + "\n", {{a, Reply::error(404, "x")}}, "", "idle", 1},
        {"stray lines alone are not rewritten", "junk\n \n", {}, std::nullopt, "idle", 2},
        {"a 409 keeps the id while the other uploads go on", " " + a + " \r\nnot-an-id\n",
         {{a, Reply::error(409, "x")}}, a + "\n", "idle", 1},
        {"the later failure tells the state", a + "\n" + b + "\n",
         {{a, Reply::error(401, "x")}, {b, Reply::error(503, "x")}}, a + "\n" + b + "\n", "offline", 0},
        {"a 401 alone asks for a sign-in", a + "\n", {{a, Reply::error(401, "x")}}, a + "\n", "auth_required", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stop_task();
        // The journals go with the folders, so creates are sent again although the service may
        // know the ids from earlier cases.
        fs::remove_all(root());
        write_meeting(k_first_id, {{Channel::me, 1}});
        write_meeting(a, {{Channel::me, 1}});
        vesk_test::write_file(root() / ".server-deletes", c.queue);
        for (const auto& [id, reply] : c.answers) service.queue("/meetings/" + id, reply);
        const auto creates = service.count("/meetings");
        start_task();
        // The clock does not move after this, so the checks below see the outcome of one cycle.
        ASSERT_TRUE(settled());
        EXPECT_EQ(last_state(), c.state);
        EXPECT_EQ(vesk_test::read_file(root() / ".server-deletes"), c.after.value_or(c.queue));
        EXPECT_EQ(service.count("/meetings") - creates, c.creates);
    }
}

// One call of the protocol on a prepared meeting, the double's answers
// queued first (by path: "" for "/meetings", "/chunks" for the chunks).
TEST_F(UploaderTest, ProtocolSteps) {
    using Kind = up::UploadState::Kind;
    using Server = std::optional<vesk_test::ServerMeeting>;
    // created_answer_lost: the service took the create, but its answer never came.
    enum class Before { nothing, created, created_then_lost, created_answer_lost };
    struct Case {
        const char* name;
        std::vector<Segment> segments;
        Before before = Before::nothing;
        // By path: "" for "/meetings", "/" for the meeting's own, "/chunks" for its chunks.
        std::vector<std::pair<std::string, Reply>> queued;
        // Left empty it means that the pass went through, with neither a stop for the whole cycle
        // nor a refusal of this meeting.
        up::MeetingResult result;
        std::function<void(const Server&, const up::UploadJournalState&)> check;
    };
    // The replies lead to different outcomes. A 503 stops the cycle with a state, a 500 or a
    // refused end is a refusal of this meeting alone, and a 409 counts as done. A 404 on a created
    // meeting is ambiguous, so the list of meetings decides: if the service answers it, this
    // meeting is gone; if the list gets a 401, the service is taken as missing. No create is sent
    // there, so the 401 queued on "/meetings" reaches the list request.
    const std::vector<Case> cases = {
        {"a segment under 200 ms is kept back, one of 200 ms is sent",
         {{Channel::me, 1, 180}, {Channel::me, 2, 200}},
         Before::nothing,
         {},
         {},
         [](const Server& server, const auto& journal) {
             // 180 ms lies under the bound. The segment is recorded as a chunk with ok false, so
             // it no longer stands in the way of the end, which counts the one chunk that was
             // sent.
             ASSERT_EQ(server->chunks.size(), 1u);
             EXPECT_EQ(server->chunks[0].seq, 2u);
             EXPECT_FALSE(journal.chunks.at({Channel::me, 1}));
             EXPECT_EQ(nlohmann::json::parse(*server->end_body)["expected_me"], 1);
         }},
        {"one language change, before the chunk in the new language",
         {{Channel::me, 1, 1000, "en"}, {Channel::me, 2}, {Channel::me, 3, 1000, "hi"}},
         Before::nothing,
         {},
         {},
         [](const Server& server, const auto& journal) {
             // The create already carries en. The second segment brings no language entry and so
             // no call, and the third brings hi, the single change on the list.
             EXPECT_EQ(nlohmann::json::parse(server->create_body)["language"], "en");
             EXPECT_EQ(server->languages, (std::vector<std::optional<std::string>>{"hi"}));
             EXPECT_EQ(journal.language, "hi");
         }},
        {"a create refused with languages is sent again without them",
         {{Channel::me, 1, 1000, "en"}},
         Before::nothing,
         {{"", Reply::error(400, "bad_language")}},
         {},
         [](const Server& server, const auto&) {
             // The language is not lost with the refused create: the second create leaves it out
             // and a language call sends it.
             EXPECT_FALSE(nlohmann::json::parse(server->create_body).contains("language"));
             EXPECT_EQ(server->languages, (std::vector<std::optional<std::string>>{"en"}));
         }},
        {"a chunk answered 409 was taken before and counts",
         {{Channel::me, 1}, {Channel::me, 2}},
         Before::created,
         {{"/chunks", Reply::error(409, "conflict")}},
         {},
         [](const Server& server, const auto& journal) {
             // The conflict is recorded like an accepted chunk, so the end counts both segments.
             EXPECT_TRUE(journal.chunks.at({Channel::me, 1}));
             EXPECT_EQ(nlohmann::json::parse(*server->end_body)["expected_me"], 2);
         }},
        {"a 404 while the service lists meetings marks the meeting gone",
         {{Channel::me, 1}},
         Before::created_then_lost,
         {},
         {},
         [](const Server&, const auto& journal) { EXPECT_TRUE(journal.gone); }},
        {"a 404 while the list answers 401 is a missing service",
         {{Channel::me, 1}},
         Before::created_then_lost,
         {{"", Reply::error(401, "unauthorized")}},
         {.stop = up::UploadState{Kind::server_unavailable}},
         [](const Server&, const auto& journal) { EXPECT_FALSE(journal.gone); }},
        {"an open last segment holds the end back",
         {{Channel::me, 1}, {Channel::them, 1, 1000, std::nullopt, false}},
         Before::nothing,
         {},
         {},
         [](const Server& server, const auto& journal) {
             // The meeting has its stop entry, but the segment of them was never closed, so it is
             // not sent, and an end now would leave it out of the count.
             EXPECT_EQ(server->chunks.size(), 1u);
             EXPECT_FALSE(server->end_body);
             EXPECT_FALSE(journal.ended);
         }},
        {"a 503 on a chunk stops the pass offline and keeps the chunk to send",
         {{Channel::me, 1}},
         Before::nothing,
         {{"/chunks", Reply::error(503, "unavailable")}},
         {.stop = up::UploadState{Kind::offline}},
         [](const Server& server, const auto& journal) {
             // The chunk gets no entry at all. An entry with ok false would settle it like a
             // segment that is too short.
             EXPECT_TRUE(server->chunks.empty());
             EXPECT_TRUE(journal.chunks.empty());
         }},
        {"a create answered 409 for its own id went through before: the chunks and the end follow",
         {{Channel::me, 1}, {Channel::them, 1}},
         Before::created_answer_lost,
         {},
         {},
         [](const Server& server, const auto& journal) {
             // The conflict is about the meeting's own id, so it proves an earlier create and must
             // not be read as a rejection.
             EXPECT_TRUE(journal.created);
             EXPECT_FALSE(journal.rejected);
             EXPECT_EQ(server->chunks.size(), 2u);
             EXPECT_TRUE(server->end_body);
         }},
        {"a language set back to auto-detect is sent as null",
         {{Channel::me, 1, 1000, "en"}, {Channel::me, 2, 1000, "auto"}},
         Before::nothing,
         {},
         {},
         [](const Server& server, const auto& journal) {
             // The service gets null while the journal keeps the word auto, so the two sides hold
             // the same choice in different forms.
             EXPECT_EQ(server->languages, (std::vector<std::optional<std::string>>{std::nullopt}));
             EXPECT_EQ(journal.language, "auto");
         }},
        {"a 500 on a chunk holds back this meeting alone and keeps the chunk to send",
         {{Channel::me, 1}},
         Before::nothing,
         {{"/chunks", Reply::error(500, "boom")}},
         {.refusal = "the chunk me 1 answered 500"},
         [](const Server& server, const auto& journal) {
             EXPECT_TRUE(server->chunks.empty());
             EXPECT_TRUE(journal.chunks.empty());
         }},
        {"a refused end holds back this meeting alone",
         {{Channel::me, 1}},
         Before::nothing,
         {{"/", Reply::error(400, "bad_request")}},
         {.refusal = "the end was refused"},
         [](const Server& server, const auto& journal) {
             // The chunk stays confirmed and the end unrecorded, so a later pass has just the end
             // left to send.
             EXPECT_EQ(server->chunks.size(), 1u);
             EXPECT_FALSE(journal.ended);
         }},
    };
    std::int64_t made_at = k_now_ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = vesk_lib::ulid::generate_at(++made_at);
        write_meeting(id, c.segments);
        // The set-up has to come before the replies are queued, because on_service_only posts to
        // "/meetings" itself and would take the first reply waiting there.
        if (c.before == Before::created_answer_lost) on_service_only(id);
        else if (c.before != Before::nothing) created_before(id, c.before == Before::created);
        for (const auto& [suffix, reply] : c.queued)
            service.queue(suffix.empty() ? "/meetings" : suffix == "/" ? "/meetings/" + id : "/meetings/" + id + suffix,
                          reply);
        // Called on the test's thread without the task, so the result of one pass is seen directly
        // and no clock has to move.
        EXPECT_EQ(up::upload_meeting(id, folder(id), context()), c.result);
        c.check(service.meeting(id), up::read_upload_state(folder(id)));
    }
}

// The account data wipe and the uploader.
class WipeTest : public UploaderTest {
public:
    void TearDown() override {
        // Null puts the normal removal back. The remover is not tied to one fixture, so one left
        // in place would reach into later tests.
        vesk_lib::auth::install_path_remover(nullptr);
        UploaderTest::TearDown();
    }
    // An empty result means that the key is not stored, which is how a finished wipe leaves the
    // pending mark.
    std::optional<std::string> value(std::string_view key) {
        return state->with_db([&](vesk_lib::db::Connection& c) { return vesk_lib::config::get_value(c, key); });
    }
    const vesk::shell::AppHandle& app() const { return *shell.handle; }
};

// A removal that stops part way: the owner stays, and with it the pending
// wipe, so the meetings left behind are never sent, not even once a session
// is back; the next sign-in of the same account finishes the wipe first.
TEST_F(WipeTest, AWipeThatStopsPartWayIsFinishedBeforeAnyUpload) {
    namespace auth = vesk_lib::auth;
    const fs::path data = shell.paths.data_dir;
    // Each folder fails in turn, so the wipe is cut short once in the recordings and once in the
    // meetings.
    for (const char* failing : {"recordings", "meetings"}) {
        SCOPED_TRACE(failing);
        stop_task();
        ASSERT_TRUE(auth::store_session(app(), k_alice, std::string("alice@example.com")));
        write_meeting(k_first_id, {{Channel::me, 1}});
        fs::create_directories(data / "recordings");
        vesk_test::write_file(data / "recordings" / "take.ogg", "x");
        // The copy moved aside loses one file, then its removal fails.
        const fs::path held = auth::moved_aside_path(data / failing);
        // Other paths are removed normally. The held one loses a single file before the failure,
        // so the wipe leaves behind a copy that is neither whole nor gone.
        auth::install_path_remover([held](const fs::path& path) -> vesk_lib::Status {
            if (path != held || !fs::exists(path)) return auth::remove_whole_path(path);
            for (const auto& entry : fs::recursive_directory_iterator(path))
                if (entry.is_regular_file()) {
                    fs::remove(entry.path());
                    break;
                }
            return vesk_lib::fail("held open");
        });

        const auto wiped = auth::forget_account_data(app());
        ASSERT_FALSE(wiped);
        EXPECT_EQ(wiped.error(), "held open");
        // Owner and pending mark have to survive together: they tell the next sign-in whose data
        // is still to be removed.
        EXPECT_EQ(value(vesk_lib::config::k_key_owner_user_id), "alice");
        EXPECT_EQ(value(vesk_lib::config::k_key_wipe_pending), "true");

        // Puts a token back without store_session, so the wipe stays pending. The task then has a
        // session and a meeting on disk and still must not send, which it reports as
        // auth_required.
        sign_in("token-1");
        start_task();
        ASSERT_TRUE(settled());
        EXPECT_EQ(last_state(), "auth_required");
        EXPECT_EQ(service.count("/meetings"), 0u);

        auth::install_path_remover(nullptr);
        // With the normal removal back, signing in as the same owner finishes the wipe, so the
        // task woken below finds no meeting to send.
        ASSERT_TRUE(auth::store_session(app(), k_alice, std::string("alice@example.com")));
        meetings->uploader_hook->wake();
        // One poll step of the clock is enough for the sleeping task to notice the wake-up, and
        // advance returns when it sleeps again.
        advance(std::chrono::milliseconds(vesk_lib::clock::k_stop_poll_ms));

        EXPECT_EQ(service.count("/meetings"), 0u);
        EXPECT_FALSE(service.meeting(k_first_id));
        for (const char* gone : {"recordings", "meetings"}) {
            EXPECT_FALSE(fs::exists(data / gone)) << gone;
            EXPECT_FALSE(fs::exists(auth::moved_aside_path(data / gone))) << gone;
        }
        EXPECT_EQ(value(vesk_lib::config::k_key_wipe_pending), std::nullopt);
        EXPECT_EQ(value(vesk_lib::config::k_key_owner_user_id), "alice");
    }
}

// The wipe waits for the pass in progress: what the pass writes into the
// meeting folder is there when the folder is removed, not added to a folder
// half gone, and nothing is sent after the wipe.
TEST_F(WipeTest, TheWipeWaitsForAnUploadPassInProgress) {
    namespace auth = vesk_lib::auth;
    ASSERT_TRUE(auth::store_session(app(), k_alice, std::string("alice@example.com")));
    write_meeting(k_first_id, {{Channel::me, 1}});
    // Set on the wipe's thread and read here while that thread still runs, so it is atomic.
    // ended_when_removed is read after the join and can be a plain bool.
    std::atomic<bool> removing{false};
    bool ended_when_removed = false;
    const fs::path aside = auth::moved_aside_path(root());
    auth::install_path_remover([&](const fs::path& path) {
        if (path == aside && fs::exists(path)) {
            // The journal is read from the copy moved aside, right before it is deleted, which
            // shows whether the pass had finished writing by then.
            ended_when_removed = up::read_upload_state(path / k_first_id).ended;
            removing = true;
        }
        return auth::remove_whole_path(path);
    });
    service.hold_answers();
    start_task();
    ASSERT_TRUE(wait_until([&] { return service.count("/meetings") == 1; })) << "the pass is under way";

    vesk_lib::Status wiped;
    std::thread wipe([&] { wiped = auth::forget_account_data(app()); });
    // Real time, meant to give a wipe that does not wait the chance to reach the remover, and far
    // below the 3 seconds after which the held request would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(removing) << "the wipe went on while the pass waited for its answer";
    service.let_go();
    wipe.join();

    ASSERT_TRUE(wiped) << wiped.error();
    EXPECT_TRUE(removing);
    EXPECT_TRUE(ended_when_removed) << "the pass had finished its meeting";
    EXPECT_FALSE(fs::exists(root()));
    ASSERT_TRUE(service.meeting(k_first_id));
    // Counted after the wipe, so the last check sees just what the woken cycle adds, which must be
    // nothing.
    const auto sent = service.all_requests().size();
    meetings->uploader_hook->wake();
    advance(std::chrono::milliseconds(vesk_lib::clock::k_stop_poll_ms));
    EXPECT_EQ(service.all_requests().size(), sent);
}

}  // namespace
