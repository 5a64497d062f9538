// The core's screen recording as the feedback view drives it, against the
// fake recorder and the fake microphones: the file joins the draft as the
// view's own recordings do, the voice comes from the chosen microphone and
// a silent or missing one is reported as heard nothing, and every way a
// recording can fail or be dropped leaves the draft as it was and nothing
// running.
#include "feedback/screen_recording.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "commands/feature_commands.h"
#include "feedback/screen_capture.h"
#include "platform/fake/fake_audio.h"
#include "platform/fake/fake_screen_recorder.h"
#include "support/app_state_fixture.h"
#include "support/command_reply.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/page_events.h"
#include "support/shell_harness.h"

namespace vesk_lib::feedback_capture {
namespace {

using vesk::platform::FakeAudioHost;
using vesk::platform::FakeScreenRecorder;
using vesk::platform::FakeStreamDirection;

// Runs the recording commands through the shell harness as the page would call them, with a fake
// audio host and a fake recorder beneath. The draft, the installed audio host and the recorder are
// reached through free functions rather than through the fixture, so they outlive a test unless
// SetUp and TearDown reset them.
class ScreenRecordingCommands : public ::testing::Test {
public:
    // The fakes, the state and the command handler are all in place before h.start(). The helpers
    // that return text give an empty string on success, hence the comparisons with "".
    void SetUp() override {
        clear_draft();
        vesk::platform::install_audio_host(host);
        mic = host->add_input({.name = "Desk Mic"});
        host->set_default_input(mic);
        // Installing a recorder hands back the one that was there, which TearDown puts back.
        previous_recorder = vesk::platform::install_screen_recorder(recorder);
        register_screen_commands();
        lib::register_injected_state<lib::AppState>(lib::k_inject_state);
        lib::register_feature_commands();
        h.builder.invoke_handler(lib::invoke_handler);
        ASSERT_EQ(vesk_test::manage_memory_state(h, state), "");
        ASSERT_EQ(h.start(), "");
    }
    // The recording is cancelled first, while the harness and both fakes are still there for it to
    // let go of.
    void TearDown() override {
        cancel_screen_recording();
        h.stop();
        lib::reset_command_registry_for_tests();
        lib::reset_feature_state_for_tests();
        vesk::platform::install_screen_recorder(previous_recorder);
        vesk::platform::install_audio_host(nullptr);
        clear_draft();
    }

    // On success the reply's value is the command's result; on failure ok is false and value is
    // the error text itself, such as "not_recording".
    vesk_test::CommandReply call(const std::string& command, const Json& args = Json::object()) {
        return vesk_test::call_command(h, command, args);
    }
    // The list covers the events since the harness started, not since the last call, so a test
    // that loops has to compare counts.
    std::vector<Json> draft_events() {
        h.desktop->sync([] {});
        return vesk_test::event_payloads(*h.desktop, "main", std::string(k_draft_changed_event));
    }
    // Feeds the microphone until the recording has had some of it.
    void speak(float loudness) {
        // 480 samples are 10 ms at the microphone's 48 kHz, so the 4800 awaited below are ten such
        // blocks.
        const std::vector<float> block(480, loudness);
        // Pushing inside the polled condition sends a new block on each try, so a block that
        // arrives before the stream takes samples does no harm. A failed ASSERT here leaves only
        // this helper; the calling test runs on.
        ASSERT_TRUE(vesk_test::eventually([&] {
            host->push_f32_to_device(mic, block);
            return recorder->voice_samples() >= 4800;
        }));
    }
    // Tests poll this after a stop or a discard, because the stream may close a little after the
    // call returns.
    std::size_t live_microphones() const { return host->live_streams(FakeStreamDirection::Input); }
    // Attachments with the file role add up, whereas a new recording takes the place of the old
    // one. That is what lets the failure table fill the draft with them.
    static void add_file(const std::string& name) {
        ASSERT_TRUE(with_draft([&](FeedbackDraft& d) {
            return add_to_draft(d, AttachmentRole::file, name, "text/plain", "notes", std::nullopt, false);
        }));
    }

    std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
    FakeAudioHost::DeviceId mic{};
    std::shared_ptr<FakeScreenRecorder> recorder = std::make_shared<FakeScreenRecorder>();
    std::shared_ptr<vesk::platform::ScreenRecorder> previous_recorder;
    std::shared_ptr<lib::AppState> state;
    // Declared last and so destroyed first, before the state, the recorder and the host that it
    // works with.
    vesk_test::ShellHarness h;
};

TEST_F(ScreenRecordingCommands, ARecordingWithVoiceJoinsTheDraftAsTheViewsOwnRecordingsDo) {
    // The prefix marks the bytes as the fake recorder's, so the checks on the stored attachment
    // can tell them from the voice that follows.
    recorder->set_file("webm:");
    const vesk_test::CommandReply caps = call("feedback_capabilities");
    EXPECT_EQ(caps.value["recording"], "native");

    vesk_test::LogCapture logs;
    ASSERT_TRUE(call("feedback_record_start", {{"withVoice", true}}).ok);
    // A voice rate in the options is how the recorder is told to expect a voice track; without one
    // it records the picture alone.
    ASSERT_TRUE(recorder->last_options()->voice_rate.has_value());
    EXPECT_EQ(*recorder->last_options()->voice_rate, 48000u);
    speak(0.3f);
    const vesk_test::CommandReply status = call("feedback_record_status");
    EXPECT_EQ(status.value["recording"], true);
    // The time comes from a running recording, so only its type can be checked, not its value.
    EXPECT_TRUE(status.value["elapsed_ms"].is_number_unsigned());

    const vesk_test::CommandReply stopped = call("feedback_record_stop");
    ASSERT_TRUE(stopped.ok) << stopped.value;
    EXPECT_EQ(stopped.value["role"], "recording");
    EXPECT_EQ(stopped.value["name"], "screen-recording.webm");
    EXPECT_EQ(stopped.value["mime"], "video/webm");
    EXPECT_EQ(stopped.value["silent"], false);
    EXPECT_TRUE(stopped.value["duration_ms"].is_number_unsigned());
    // The file is the recorder's, the voice it was handed in it.
    const auto kept = copy_attachment(stopped.value["id"].get<std::string>());
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->data.starts_with("webm:")) << kept->data;
    // More bytes than the prefix alone means the spoken samples reached the recorder.
    EXPECT_GT(kept->data.size(), std::string("webm:").size());
    // Exactly one event with an empty payload: starting a recording and asking for its status
    // announce nothing, only the added attachment does.
    EXPECT_EQ(draft_events(), (std::vector<Json>{Json::array()}));
    EXPECT_TRUE(logs.contains("[feedback] screen recording started with voice"));
    EXPECT_TRUE(logs.contains("[feedback] screen recording " + stopped.value["duration_ms"].dump() + " ms, " +
                              std::to_string(kept->data.size()) + " bytes"));

    // Nothing runs any more: the microphone is closed, the slot is empty.
    EXPECT_FALSE(recorder->live());
    EXPECT_TRUE(vesk_test::eventually([&] { return live_microphones() == 0; }));
    // Comparing the dumped text fixes the order of the members as well as the return of the
    // elapsed time to zero.
    EXPECT_EQ(call("feedback_record_status").value.dump(), R"({"recording":false,"elapsed_ms":0})");
    EXPECT_EQ(call("feedback_record_stop").value, "not_recording");

    // A second recording replaces the first, as the view's own do.
    ASSERT_TRUE(call("feedback_record_start", {{"withVoice", false}}).ok);
    // Stopped at once and still accepted: unlike a voice note, which fails with "too_short", this
    // recording needs no minimum length.
    const vesk_test::CommandReply again = call("feedback_record_stop");
    ASSERT_TRUE(again.ok) << again.value;
    ASSERT_EQ(draft_infos().size(), 1u);
    EXPECT_EQ(draft_infos()[0].id, again.value["id"]);
}

TEST_F(ScreenRecordingCommands, AVoiceThatWasNotHeardIsSaid) {
    // The two flags at the end differ on purpose. voice_track is whether the recorder was asked
    // for a voice, silent is what the stop reports. With no microphone there is no track, yet the
    // reply is silent because a voice was wanted; when none was wanted it is not.
    struct Case {
        const char* label;
        bool with_voice;
        std::function<void(ScreenRecordingCommands&)> during;  // after the start
        std::function<void(ScreenRecordingCommands&)> before;  // before the start
        bool voice_track;
        bool silent;
    };
    // The constant levels 0.01 and 0.5 lie on either side of the limit for silence.
    const Case cases[] = {
        {"a silent microphone", true, [](auto& t) { t.speak(0.01f); }, {}, true, true},
        {"a loud one", true, [](auto& t) { t.speak(0.5f); }, {}, true, false},
        {"no voice asked for", false, {}, {}, false, false},
        // Last: the microphone stays unplugged.
        {"no microphone at all: the picture alone", true, {}, [](auto& t) { t.host->remove_device(t.mic); }, false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        clear_draft();
        // An empty std::function throws when called, so rows without a step are skipped by this
        // test and the one after the start.
        if (c.before) c.before(*this);
        vesk_test::LogCapture logs;
        ASSERT_TRUE(call("feedback_record_start", {{"withVoice", c.with_voice}}).ok);
        EXPECT_EQ(recorder->last_options()->voice_rate.has_value(), c.voice_track);
        // A missing microphone does not fail the start. The log gives the reason after this
        // prefix, which is left open here.
        if (!c.voice_track && c.with_voice) EXPECT_TRUE(logs.contains("[feedback] screen recording without voice: "));
        if (!c.with_voice) EXPECT_EQ(live_microphones(), 0u) << "no microphone is opened without the voice";
        if (c.during) c.during(*this);
        const vesk_test::CommandReply stopped = call("feedback_record_stop");
        ASSERT_TRUE(stopped.ok) << stopped.value;
        EXPECT_EQ(stopped.value["silent"], c.silent);
    }
}

TEST_F(ScreenRecordingCommands, AFailedOrRefusedRecordingLeavesTheDraftAsItWasAndNothingRunning) {
    // With a start_error the stop must find nothing to end, so those rows all expect
    // "not_recording". With a null one the start succeeds and stop_error is the failure under
    // test.
    struct Case {
        const char* label;
        std::function<void(ScreenRecordingCommands&)> arrange;  // before the start
        std::function<void(ScreenRecordingCommands&)> during;   // after it
        const char* start_error;                                // or null: the start succeeds
        const char* stop_error;
    };
    // The large file is 51 MiB against a limit of 50, the number the error carries. The full draft
    // is kept.txt plus five more files, so the recording would be the seventh attachment.
    const Case cases[] = {
        {"no recorder on this desktop", [](auto&) { vesk::platform::install_screen_recorder(nullptr); }, {},
         "unavailable", "not_recording"},
        {"a recorder that cannot record here", [](auto& t) { t.recorder->set_available(false); }, {}, "unavailable",
         "not_recording"},
        {"the recorder refuses to start", [](auto& t) { t.recorder->fail_starts_with("cannot open the X display"); },
         {}, "unavailable", "not_recording"},
        {"the recording breaks off", {}, [](auto& t) { t.recorder->break_live("the display went away"); }, nullptr,
         "recording_failed: the display went away"},
        {"the file does not end", {}, [](auto& t) { t.recorder->fail_next_finish("the recording did not end in time"); },
         nullptr, "recording_failed: the recording did not end in time"},
        {"a file over the draft's limit", [](auto& t) { t.recorder->set_file(std::string(51 * 1024 * 1024, 'v')); },
         {}, nullptr, "too_large:50"},
        {"a full draft", [](auto&) { for (int i = 1; i < 6; ++i) add_file("file-" + std::to_string(i) + ".txt"); },
         {}, nullptr, "too_many"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        clear_draft();
        add_file("kept.txt");
        // Undoes what an earlier row's arrange did to the recorder. A broken recording or a failed
        // finish needs no reset, since later rows expect other errors from the same recorder.
        vesk::platform::install_screen_recorder(recorder);
        recorder->set_available(true);
        recorder->fail_starts_with(std::nullopt);
        recorder->set_file("webm");
        if (c.arrange) c.arrange(*this);
        // Taken after arrange, because the row with the full draft adds its files there and those
        // count as the state to keep.
        const auto before = draft_infos();
        const auto events_before = draft_events().size();

        const vesk_test::CommandReply started = call("feedback_record_start", {{"withVoice", true}});
        if (c.start_error) {
            EXPECT_FALSE(started.ok);
            EXPECT_EQ(started.value, c.start_error);
            // The recorder that refuses to start is left out, as it still counts as available
            // until it is tried. The labels are wrapped in std::string to compare text rather than
            // pointers.
            if (c.label == std::string("no recorder on this desktop") ||
                c.label == std::string("a recorder that cannot record here"))
                EXPECT_EQ(call("feedback_capabilities").value["recording"], "unavailable");
        } else {
            ASSERT_TRUE(started.ok) << started.value;
        }
        if (c.during) c.during(*this);
        // A recording that broke off says so before it is stopped.
        if (c.label == std::string("the recording breaks off"))
            EXPECT_EQ(call("feedback_record_status").value["recording"], false);

        // Also called after a refused start, to show that the failed attempt left nothing behind
        // to stop.
        const vesk_test::CommandReply stopped = call("feedback_record_stop");
        EXPECT_FALSE(stopped.ok);
        EXPECT_EQ(stopped.value, c.stop_error);
        const auto after = draft_infos();
        // Has to be an ASSERT: the loop below indexes both lists by the size of one. Comparing the
        // ids in turn also shows that the order is unchanged.
        ASSERT_EQ(after.size(), before.size());
        for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].id, before[i].id);
        EXPECT_EQ(draft_events().size(), events_before) << "nothing changed, so nothing is announced";
        EXPECT_FALSE(recorder->live());
        EXPECT_TRUE(vesk_test::eventually([&] { return live_microphones() == 0; }));
        EXPECT_EQ(call("feedback_record_status").value.dump(), R"({"recording":false,"elapsed_ms":0})");
    }
}

TEST_F(ScreenRecordingCommands, OneRecordingAtATimeAndCancelOrTheExitDropIt) {
    ASSERT_TRUE(call("feedback_record_start", {{"withVoice", true}}).ok);
    // Refused whatever the voice setting, and before the recorder is asked, as its count of one
    // start shows.
    EXPECT_EQ(call("feedback_record_start", {{"withVoice", false}}).value, "already_recording");
    EXPECT_EQ(recorder->starts(), 1u);
    EXPECT_TRUE(recorder->live()) << "the refused start leaves the running one alone";

    vesk_test::LogCapture logs;
    EXPECT_TRUE(call("feedback_record_cancel").ok);
    EXPECT_FALSE(recorder->live());
    EXPECT_TRUE(logs.contains("[feedback] screen recording discarded"));
    EXPECT_TRUE(call("feedback_record_cancel").ok) << "nothing to cancel is no error";

    ASSERT_TRUE(call("feedback_record_start", {{"withVoice", true}}).ok);
    speak(0.3f);
    // Called directly and not as a command. It must drop a recording that already holds voice,
    // close the microphone and leave nothing to stop.
    discard_captures();
    EXPECT_FALSE(recorder->live());
    EXPECT_TRUE(vesk_test::eventually([&] { return live_microphones() == 0; }));
    EXPECT_EQ(call("feedback_record_stop").value, "not_recording");
    EXPECT_TRUE(draft_infos().empty());
    // Covers the whole test: neither the refused start, the cancels nor the discard announced a
    // change of the draft.
    EXPECT_TRUE(draft_events().empty());
}

}  // namespace
}  // namespace vesk_lib::feedback_capture
