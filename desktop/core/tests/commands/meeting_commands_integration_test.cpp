// The meeting commands and threads on a headless application with a
// config.db, the meetings state and a capture on a fake sound server: the
// calendar switch, the microphone notice, the start-up housekeeping, the
// setup status and the clean-up after a stop with its release of the
// microphone.

#include "commands/meeting_commands.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "audio/capture.h"
#include "commands/meeting_store_commands.h"
#include "config/settings.h"
#include "meetings/journal.h"
#include "meetings/meetings_state.h"
#include "meetings/recorder.h"
#include "meetings/recorder_queue.h"
#include "platform/fake/fake_audio.h"
#include "support/account_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace {

using namespace vesk_lib;
using namespace vesk_lib::meetings::commands;
using vesk::platform::FakeAudioHost;
using vesk::platform::FakeDeviceSpec;
using meetings::store::Entry;
using meetings::store::RecorderState;

// Each id also serves as folder name and journal title. The names tell the role a test gives them:
// a meeting is finished or interrupted only by whether its journal has a stop entry, and live only
// while a recorder with its id is in the slot.
constexpr const char* k_finished = "01ARZ3NDEKTSV4RRFFQ69G5FA1";
constexpr const char* k_interrupted = "01ARZ3NDEKTSV4RRFFQ69G5FA2";
constexpr const char* k_live = "01ARZ3NDEKTSV4RRFFQ69G5FA3";

// `live`: it delivers by itself, as a meeting's start wants of a microphone.
FakeDeviceSpec mic(std::string name, bool live = false) {
    return {.name = std::move(name), .config = {.sample_rate = 48000, .channels = 1}, .live = live};
}

// Runs the commands against a real capture and meetings state, with only the sound server faked.
// The application and the test share one MeetingsState, so a test can fill the slot or write
// folders and then look at what a command made of them.
class MeetingCommandsTest : public vesk_test::AccountFixture {
protected:
    void SetUp() override {
        AccountFixture::SetUp();
        // The capture's stream start waits on the clock; the fixture's manual one would never let it.
        clock::install_clock(std::make_shared<clock::SystemClock>());
        // The fake host is installed before the capture is made, so no test reaches for the sound
        // devices of the machine.
        host = std::make_shared<FakeAudioHost>();
        vesk::platform::install_audio_host(host);
        state->capture = audio::capture::new_audio_capture();
        meetings = new_meetings_state(shell.paths.data_dir / std::string(k_meetings_dir_name));
        ASSERT_TRUE(app().manage(meetings));
    }
    // The order runs from user to used: the test's hold on the meetings, the capture, the
    // application, and last the sound host, so that the host is still installed while the others
    // are taken down.
    void TearDown() override {
        meetings.reset();
        state->capture.reset();
        AccountFixture::TearDown();
        vesk::platform::install_audio_host(nullptr);
    }

    // A meeting folder whose journal was started now and, when finished, stopped.
    void meeting(const char* id, bool finished) {
        const auto folder = meetings->meetings_dir / id;
        std::filesystem::create_directories(folder);
        const auto t = static_cast<std::uint64_t>(clock::now_ms());
        // The journal holds one entry per line. With only this first entry the meeting reads as
        // interrupted; the stop entry below makes it finished.
        std::string journal = meetings::store::encode_entry(Entry{Entry::Meta{.t_ms = t, .title = id}}) + "\n";
        if (finished) journal += meetings::store::encode_entry(Entry{Entry::Stop{.t_ms = t, .reason = "user"}}) + "\n";
        vesk_test::write_file(folder / "index.jsonl", journal);
    }
    // A recorder in the slot without threads or sources, in the given state.
    void put_recorder(const char* id, RecorderState state_now) {
        // The recorder gets bare queue ends and a state set by hand, so it stays in that state
        // until the test replaces it. Setting the slot replaces whatever recorder was there
        // before.
        auto ends = meetings::recorder::make_writer_queue(8);
        auto shared = std::make_shared<meetings::recorder::SharedRecorderState>();
        shared->state = state_now;
        meetings->live_recorder.set(
            std::make_shared<meetings::recorder::Recorder>(ends.control, ends.tap, id, std::move(shared)));
    }
    // Gives the id as a string of its own, which stays valid after the recorder is gone, or
    // nullopt for an empty slot.
    std::optional<std::string> slot_id() {
        auto held = meetings->live_recorder.get();
        return held ? std::optional<std::string>(held->id()) : std::nullopt;
    }

    std::shared_ptr<FakeAudioHost> host;
    std::shared_ptr<MeetingsState> meetings;
    // As a member it captures from before SetUp, so the log counts in a test cover all of its run,
    // not just the last call.
    vesk_test::LogCapture log;
};

TEST_F(MeetingCommandsTest, CalendarStaysOffAndIsRefusedWhileMeetingsAreOff) {
    // Nothing is stored yet, so a missing feature flag counts as off.
    auto refused = set_calendar(app());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "meetings_disabled");
    // The refusal writes nothing: the key stays absent and doesn't become "false".
    EXPECT_EQ(stored(config::k_key_meeting_calendar_suggest), std::nullopt);

    store(config::k_key_feature_meetings, "true");
    // The switch is stored as on, but there is no calendar access here. The command therefore
    // answers "on":false and also writes "false" back, so the stored value agrees with the answer.
    store(config::k_key_meeting_calendar_suggest, "true");
    auto status = set_calendar(app());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(calendar_status_json(*status).dump(), R"({"available":false,"access":"denied","on":false})");
    EXPECT_EQ(stored(config::k_key_meeting_calendar_suggest), "false");
}

TEST_F(MeetingCommandsTest, NoticeNamesTheInputInUseAndForUnheardTheDefault) {
    host->add_input(mic("USB Mic"));
    host->set_default_input(host->add_input(mic("Built-in")));
    // The chosen device differs from the default, and the stream is opened on it, so the notice
    // can be seen to name the input in use and not merely the default one.
    state->capture->set_chosen_device("USB Mic");
    ASSERT_TRUE(state->capture->ensure_stream());

    emit_mic_notice(app(), "unheard");
    emit_mic_notice(app(), "gone");

    const auto notices = payloads("call-suggestion");
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].dump(), R"({"kind":"unheard","app":"microphone","device":"USB Mic","default":"Built-in"})");
    // "gone" leaves the default null although one exists; only "unheard" names it.
    EXPECT_EQ(notices[1].dump(), R"({"kind":"gone","app":"microphone","device":"USB Mic","default":null})");
    EXPECT_EQ(log.matching("[meetings] notice: we can't hear you on USB Mic (default Built-in)").size(), 1u);
    // The shorter pattern would match a line for either kind. One match in all means that "gone"
    // sends its event without this log line.
    EXPECT_EQ(log.matching("[meetings] notice").size(), 1u);
}

TEST_F(MeetingCommandsTest, NoticeWithoutAnyInputSaysSoWithQuestionMarks) {
    // With no input and no open stream the event carries nulls, while the log line puts question
    // marks in the same places.
    emit_mic_notice(app(), "unheard");
    const auto notices = payloads("call-suggestion");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].dump(), R"({"kind":"unheard","app":"microphone","device":null,"default":null})");
    EXPECT_TRUE(log.contains("[meetings] notice: we can't hear you on ? (default ?)"));
}

TEST_F(MeetingCommandsTest, SetupStatusListsInterruptedMeetingsAndReportsTheLiveOneAsRecording) {
    store(config::k_key_feature_meetings, "true");
    store(config::k_key_meeting_echo_rule, "false");
    // Blanks around names are trimmed and empty parts dropped, so this list comes out as "Zoom"
    // and "Teams".
    store(config::k_key_meeting_call_never, " Zoom, ,Teams ");
    // Two languages joined by a plus are not passed on as a notes language; the status answers an
    // empty text.
    store(config::k_key_meeting_notes_language, "hi+en");
    // After trimming and dropping the empty part four languages remain, and the status gives the
    // first three: "de", "en" and "hi", without "fr".
    store(config::k_key_languages, " de ,en,,hi,fr");
    meetings->last_upload_status.set(meetings::uploader::UploadStatus{{meetings::uploader::UploadState::Kind::offline}, 2});
    meeting(k_finished, true);
    meeting(k_interrupted, false);
    // This journal has no stop entry either, so on disk it looks just like the interrupted one.
    // Only the recorder put in the slot below keeps it out of the unfinished list.
    meeting(k_live, false);
    put_recorder(k_live, RecorderState::recording);

    const Json status = meeting_setup_status_json(meeting_setup_status(app(), *meetings));
    EXPECT_EQ(status["enabled"], true);
    EXPECT_EQ(status["echo_rule"], false);
    EXPECT_EQ(status["recording"], k_live);
    ASSERT_EQ(status["unfinished"].size(), 1u) << status["unfinished"].dump();
    EXPECT_EQ(status["unfinished"][0]["id"], k_interrupted);
    EXPECT_EQ(status["upload"], "offline");
    // Nothing was stored for this switch, so true is its default while meetings are on.
    EXPECT_EQ(status["call_suggest"], true);
    EXPECT_EQ(status["call_never"], (Json{"Zoom", "Teams"}));
    EXPECT_EQ(status["call_apps"].size(), 16u);
    EXPECT_EQ(status["spoken_languages"], (Json{"de", "en", "hi"}));
    EXPECT_EQ(status["notes_language"], "");

    // Once the recorder has stopped it no longer counts as live.
    put_recorder(k_live, RecorderState::stopped);
    const Json after = meeting_setup_status_json(meeting_setup_status(app(), *meetings));
    EXPECT_TRUE(after["recording"].is_null());
}

TEST_F(MeetingCommandsTest, HousekeepingCountsTheInterruptedMeetings) {
    // A finished meeting alone must leave the log silent, not report a count of zero.
    meeting(k_finished, true);
    startup_housekeeping(app());
    EXPECT_FALSE(log.contains("interrupted meeting(s)"));

    meeting(k_interrupted, false);
    // The slot is empty here, so this meeting counts as interrupted too, which gives the 2 in the
    // log line.
    meeting(k_live, false);
    startup_housekeeping(app());
    EXPECT_EQ(log.matching("[meetings] 2 interrupted meeting(s) can be continued or finished").size(), 1u);
}

// The clean-up after a stop report for k_interrupted, whatever the slot
// holds then: the stopped recorder of that meeting is taken out, anything
// else stays, and the microphone is released unless a recorder that has not
// stopped still holds the slot (a newer meeting needs the stream).
TEST_F(MeetingCommandsTest, CleanupTakesOnlyTheStoppedRecorderAndKeepsTheMicForALiveOne) {
    host->set_default_input(host->add_input(mic("Built-in")));
    struct Case {
        const char* name;
        std::optional<std::pair<const char*, RecorderState>> slot;
        std::optional<std::string> slot_after;
        bool mic_released;
    };
    // Slot and microphone are decided separately. A newer meeting's stopped recorder stays in the
    // slot, yet the microphone is released, since nothing records any more. A recorder that is
    // still stopping keeps both, even though it belongs to the meeting being cleaned up.
    const Case cases[] = {
        {"its stopped recorder", {{k_interrupted, RecorderState::stopped}}, std::nullopt, true},
        {"an empty slot", std::nullopt, std::nullopt, true},
        {"a newer meeting recording", {{k_live, RecorderState::recording}}, k_live, false},
        {"a newer meeting paused", {{k_live, RecorderState::paused}}, k_live, false},
        {"a newer meeting stopped", {{k_live, RecorderState::stopped}}, k_live, true},
        {"its recorder still stopping", {{k_interrupted, RecorderState::stopping}}, k_interrupted, false},
    };
    for (const auto& c : cases) {
        // The slot outlives a case, so it is emptied first; otherwise the "empty slot" case would
        // inherit the recorder of the case before.
        meetings->live_recorder.set(nullptr);
        if (c.slot) put_recorder(c.slot->first, c.slot->second);
        // An earlier case may have released the microphone, so the stream is opened again; without
        // that, a stopped stream would say nothing about this case.
        ASSERT_TRUE(state->capture->ensure_stream()) << c.name;
        // The log keeps growing over all cases, so only the difference between before and after
        // belongs to this one.
        const auto released_before = log.matching("[meetings] mic released after the meeting").size();

        meeting_ended_cleanup(app(), k_interrupted);

        EXPECT_EQ(slot_id(), c.slot_after) << c.name;
        EXPECT_EQ(state->capture->stream_started(), !c.mic_released) << c.name;
        EXPECT_EQ(log.matching("[meetings] mic released after the meeting").size() - released_before,
                  c.mic_released ? 1u : 0u)
            << c.name;
    }
    // The last case leaves its recorder in the slot, so it is dropped before the fixture is torn
    // down.
    meetings->live_recorder.set(nullptr);
}

// Starting a recorder takes a sink for its events. This one ignores them, because the test judges
// by the slot, the folder and the stream.
struct SilentSink final : meetings::recorder::RecorderSink {
    void on_meeting_state(const meetings::recorder::MeetingStateEvent&) override {}
    void on_meeting_levels(const meetings::recorder::MeetingLevels&) override {}
};

// Deleting the meeting that records stops it first, so its writer cannot
// recreate or write into the folder after it was erased.
TEST_F(MeetingCommandsTest, DeletingTheLiveMeetingStopsItsRecordingBeforeTheFolderGoes) {
    store(config::k_key_feature_meetings, "true");
    // The microphone has to be a live one here, because a real recorder is started on it and not
    // one merely put in the slot.
    host->set_default_input(host->add_input(mic("Built-in", true)));
    register_meeting_commands();
    // The folder must be the one named after the id below the meetings directory, as that is where
    // the delete looks for it.
    auto options = meetings::recorder::recorder_options(k_live, meetings->meetings_dir / k_live, "Weekly");
    options.kind = meetings::store::MeetingKind::in_person;
    auto started = meetings::recorder::start_recorder(
        std::move(options), meetings->uploader_hook, std::make_shared<SilentSink>(),
        meetings::recorder::SourceConfig{.capture = state->capture, .kind = meetings::store::MeetingKind::in_person});
    ASSERT_TRUE(started) << started.error();
    // The started recorder moves into the slot, which is how the delete can find that this meeting
    // is recording.
    meetings->live_recorder.set(std::make_shared<meetings::recorder::Recorder>(std::move(*started)));
    // The journal has to be on disk already; otherwise the missing folder at the end would prove
    // nothing.
    ASSERT_TRUE(std::filesystem::exists(meetings->meetings_dir / k_live / "index.jsonl"));

    auto deleted = delete_meeting(app(), *meetings, k_live);
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(slot_id(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(meetings->meetings_dir / k_live));
    // The erased meeting leaves its id behind in this list, one per line, so the delete is still
    // on record once the folder itself is gone.
    EXPECT_EQ(vesk_test::read_file(meetings->meetings_dir / ".server-deletes"), std::string(k_live) + "\n");
    EXPECT_FALSE(state->capture->stream_started()) << "the meeting's microphone hold is let go";
}

}  // namespace
