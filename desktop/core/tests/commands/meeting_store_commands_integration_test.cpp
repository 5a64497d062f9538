// The local meeting commands as the meetings screen calls them: the list
// after the retention, deletion here and on the service, and keep-local.
#include "commands/meeting_store_commands.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "app/state.h"
#include "config/settings.h"
#include "meetings/journal.h"
#include "support/app_state_fixture.h"
#include "support/command_reply.h"
#include "support/features_env.h"
#include "support/log_capture.h"
#include "support/shell_harness.h"
#include "support/temp_dir.h"
#include "util/clock.h"

using namespace vesk_lib;

namespace {

namespace mc = meetings::commands;
namespace store = meetings::store;
using store::Entry;
using StoreReply = vesk_test::CommandReply;
using vesk_test::read_file;
using vesk_test::write_file;

// The names give the part each id plays in the retention test; other tests reuse them freely. An
// id counts as live only when a test installs an active_id callback that answers it.
constexpr const char* k_old_done = "01ARZ3NDEKTSV4RRFFQ69G5FA1";
constexpr const char* k_old_pending = "01ARZ3NDEKTSV4RRFFQ69G5FA2";
constexpr const char* k_store_live = "01ARZ3NDEKTSV4RRFFQ69G5FA3";
// The fixed present in milliseconds, from which meeting() counts each age backwards.
constexpr std::int64_t k_store_now = 1'800'000'000'000;
// An upload journal that has reached its end. A meeting with this text may be erased by the
// retention, while one without an upload journal is kept however old it is.
constexpr std::string_view k_done = "{\"ev\":\"created\"}\n{\"ev\":\"ended\"}\n";

// Commands are called by name through the shell's dispatcher, so the switch, the arguments and the
// shape of the reply are tested along with the work on disk. The meetings themselves are written
// straight into the folder, without a recorder.
class MeetingStoreCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before any state is made, so that everything built below runs on the fixed
        // time.
        previous_clock = clock::install_clock(manual);
        auto made = vesk_test::memory_app_state(h.paths.data_dir);
        ASSERT_TRUE(made) << made.error();
        state = std::move(*made);
        meetings = mc::new_meetings_state(h.paths.data_dir / "meetings");
        // The setup callback hands both states to the application, so they have to exist before
        // the shell is started.
        h.builder.invoke_handler(lib::invoke_handler).setup([this](const vesk::shell::AppHandle& app) {
            app.manage(state);
            app.manage(meetings);
            return Status{};
        });
        mc::register_meeting_store_commands();
        // start() answers an error text, and an empty one means that the shell is up.
        ASSERT_EQ(h.start(), "");
    }
    // The shell stops first, so no command can run while the registry is cleared. The registry,
    // the live-meeting callbacks and the clock outlive the fixture and would otherwise leak into
    // the next test.
    void TearDown() override {
        h.stop();
        lib::reset_command_registry_for_tests();
        mc::set_live_meeting_access({});
        clock::install_clock(previous_clock);
    }

    // The reply's value is the command's result when ok is set and its error text when it is not.
    StoreReply call(const std::string& command, const Json& args = Json::object()) {
        return vesk_test::call_command(h, command, args);
    }
    void set(std::string_view key, std::string_view value) {
        ASSERT_TRUE(state->with_db([&](db::Connection& c) { return config::set_value(c, key, value); }));
    }
    // A finished meeting that ended `age_ms` ago.
    std::filesystem::path meeting(const char* id, std::int64_t age_ms, std::string_view upload = "") {
        const auto folder = meetings->meetings_dir / id;
        std::filesystem::create_directories(folder);
        // For example, an age of 40 days is 3'456'000'000 ms and gives an end time of
        // 1'796'544'000'000.
        const auto t = static_cast<std::uint64_t>(k_store_now - age_ms);
        // A journal of just a start and a stop at the same moment. The stop entry makes the list
        // call the meeting finished, unless it is the live one.
        write_file(folder / "index.jsonl", store::encode_entry(Entry{Entry::Meta{.t_ms = t, .title = id}}) + "\n" +
                                               store::encode_entry(Entry{Entry::Stop{.t_ms = t, .reason = "user"}}) +
                                               "\n");
        // With no text the file is left out altogether, and that absence is what the list shows as
        // "pending".
        if (!upload.empty()) write_file(folder / "upload.jsonl", std::string(upload));
        return folder;
    }
    // Keeps the order of the reply, so comparisons check the sorting too.
    std::vector<std::string> listed_ids() {
        const StoreReply r = call("meeting_list_local");
        EXPECT_TRUE(r.ok) << r.value;
        std::vector<std::string> ids;
        for (const Json& s : r.value) ids.push_back(s["id"].get<std::string>());
        return ids;
    }
    // One meeting id per line, each waiting to be deleted on the service.
    std::filesystem::path queue() const { return meetings->meetings_dir / ".server-deletes"; }

    std::shared_ptr<clock::ManualClock> manual = std::make_shared<clock::ManualClock>(k_store_now);
    std::shared_ptr<clock::Clock> previous_clock;
    vesk_test::ShellHarness h;
    std::shared_ptr<lib::AppState> state;
    std::shared_ptr<mc::MeetingsState> meetings;
    // Turns the meetings feature on for as long as the fixture lives.
    vesk_test::FeaturesEnv features{"meetings"};
};

TEST_F(MeetingStoreCommands, EveryCommandNeedsTheMeetingsSwitch) {
    // Overrides the fixture's setting for this test body. The meeting can still be created because
    // meeting() writes files and calls no command.
    vesk_test::FeaturesEnv off(nullptr);
    meeting(k_old_pending, 0);
    for (const char* command : {"meeting_list_local", "meeting_delete", "meeting_keep_local"}) {
        SCOPED_TRACE(command);
        const StoreReply r = call(command, Json{{"id", k_old_pending}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, "meetings_disabled");
    }
    // The refusal comes before any effect: the delete left the folder alone, and the keep-local
    // wrote no upload journal.
    EXPECT_TRUE(std::filesystem::exists(meetings->meetings_dir / k_old_pending));
    EXPECT_FALSE(std::filesystem::exists(meetings->meetings_dir / k_old_pending / "upload.jsonl"));
}

TEST_F(MeetingStoreCommands, TheListRunsTheRetentionFirst) {
    constexpr std::int64_t day = store::k_day_ms;
    // All three are older than the default of 30 days, yet only the first is erased: the second
    // was never uploaded and the third is live.
    meeting(k_old_done, 31 * day, k_done);
    meeting(k_old_pending, 31 * day);
    meeting(k_store_live, 40 * day, k_done);
    // The live id wins over the journal: this meeting has a stop entry, but it is listed as
    // "recording" and the retention passes it by.
    mc::set_live_meeting_access({.active_id = [](mc::MeetingsState&) { return std::optional<std::string>(k_store_live); }});
    const StoreReply r = call("meeting_list_local");
    ASSERT_TRUE(r.ok) << r.value;
    ASSERT_EQ(r.value.size(), 2u);
    EXPECT_EQ(r.value[0]["id"], k_old_pending);
    EXPECT_EQ(r.value[0]["status"], "finished");
    EXPECT_EQ(r.value[0]["upload"], "pending");
    EXPECT_EQ(r.value[1]["id"], k_store_live);
    EXPECT_EQ(r.value[1]["status"], "recording");

    // A stored 0 counts as one day; text that is no number falls back to 30.
    meeting(k_old_done, 2 * day, k_done);
    set(mc::k_retention_days_key, "soon");
    // Two days are well within the fallback of 30, so the meeting written again just above is
    // still there.
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{k_old_done, k_old_pending, k_store_live}));
    set(mc::k_retention_days_key, "0");
    // With one day allowed, two days are too old and the uploaded meeting goes. The other two stay
    // for the same reasons as before.
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{k_old_pending, k_store_live}));
}

TEST_F(MeetingStoreCommands, DeletingErasesTheFolderAndQueuesTheServerDelete) {
    const auto folder = meeting(k_old_pending, 0);
    // A file besides the journals, to show that the whole folder is erased.
    write_file(folder / "me-000001.ogg", "audio");
    vesk_test::LogCapture logs;

    // The id is tested before anything else happens, so a malformed one never reaches the queue.
    StoreReply r = call("meeting_delete", Json{{"id", "not-a-meeting"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "invalid_meeting_id");
    EXPECT_FALSE(std::filesystem::exists(queue()));

    // Never uploaded, and still queued: the service answers "not found" for it.
    r = call("meeting_delete", Json{{"id", k_old_pending}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_FALSE(std::filesystem::exists(folder));
    // The whole file is compared, so the refused id cannot have slipped in beside the valid one.
    EXPECT_EQ(read_file(queue()), std::string(k_old_pending) + "\n");
    // The wake is already pending when the command returns, so the uploader need not wait for its
    // next round to see the queue.
    EXPECT_TRUE(meetings->uploader_hook->wait_for_wake(std::chrono::milliseconds(0)));
    EXPECT_TRUE(logs.contains(std::string("[meetings] meeting ") + k_old_pending + " deleted"));
}

TEST_F(MeetingStoreCommands, DeletingTheLiveMeetingStopsItFirst) {
    const auto folder = meeting(k_store_live, 0);
    std::vector<std::string> stops;
    // Captured by reference, so the second attempt can succeed without installing new callbacks.
    bool stop_fails = true;
    mc::set_live_meeting_access(
        {.active_id = [](mc::MeetingsState&) { return std::optional<std::string>(k_store_live); },
         .stop_if_live = [&](const vesk::shell::AppHandle&, mc::MeetingsState&, std::string_view id,
                             std::string_view reason) -> Result<bool> {
             // Noted before the failure is returned, so a failed attempt counts as well and the
             // final list has two equal entries.
             stops.push_back(std::string(id) + " " + std::string(reason));
             if (stop_fails) return fail(std::string("recorder_gone"));
             return id == k_store_live;
         }});

    // A stop that fails ends the deletion: its error is passed on as it is, and neither the folder
    // nor the queue is touched. Erasing anyway would take the folder away from a recorder that may
    // still be writing.
    StoreReply r = call("meeting_delete", Json{{"id", k_store_live}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "recorder_gone");
    EXPECT_TRUE(std::filesystem::exists(folder));
    EXPECT_FALSE(std::filesystem::exists(queue()));

    stop_fails = false;
    r = call("meeting_delete", Json{{"id", k_store_live}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(stops, (std::vector<std::string>{std::string(k_store_live) + " deleted", std::string(k_store_live) + " deleted"}));
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(read_file(queue()), std::string(k_store_live) + "\n");
}

TEST_F(MeetingStoreCommands, AMeetingKeptLocalListsAsLocal) {
    meeting(k_old_pending, 0);
    StoreReply r = call("meeting_keep_local", Json{{"id", "abc"}});
    EXPECT_EQ(r.value, "invalid_meeting_id");
    r = call("meeting_keep_local", Json{{"id", k_old_done}});  // no such folder
    EXPECT_FALSE(r.ok);
    // Only the prefix is compared, because the rest carries the detail of the failure.
    EXPECT_TRUE(r.value.get<std::string>().starts_with("upload state: ")) << r.value;

    r = call("meeting_keep_local", Json{{"id", k_old_pending}});
    ASSERT_TRUE(r.ok) << r.value;
    const StoreReply listed = call("meeting_list_local");
    // One meeting only: the failed call for the unknown id did not create a folder that would now
    // be listed.
    ASSERT_EQ(listed.value.size(), 1u);
    EXPECT_EQ(listed.value[0]["upload"], "local");
    // Keeping a meeting local leaves nothing to send, so unlike a deletion it does not wake the
    // uploader.
    EXPECT_FALSE(meetings->uploader_hook->wait_for_wake(std::chrono::milliseconds(0)));
}

}  // namespace
