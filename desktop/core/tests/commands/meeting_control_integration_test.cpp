// Starting, stopping, pausing and resuming meetings on a headless
// application with a config.db, the meetings state and a capture on the
// fake audio host: the start from each entry and its failures, the answers
// in every recorder state, finishing and continuing one meeting at once,
// call detection's view of a start in progress, ending the live meeting at
// exit, the wait for its upload, and the sink that turns a recording's
// reports into events, with the meetings switch turned off meanwhile.

#include "commands/meeting_control.h"

#include <atomic>
#include <filesystem>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "app/process_flags.h"
#include "audio/capture.h"
#include "commands/meeting_commands.h"
#include "commands/meeting_option_commands.h"
#include "commands/meeting_store_commands.h"
#include "config/settings.h"
#include "meetings/call_detection.h"
#include "meetings/journal.h"
#include "meetings/meeting_window.h"
#include "meetings/meetings_state.h"
#include "meetings/recorder.h"
#include "meetings/recorder_queue.h"
#include "meetings/store.h"
#include "platform/fake/fake_audio.h"
#include "slots/slots.h"
#include "startup/lifecycle.h"
#include "support/account_fixture.h"
#include "support/eventually.h"
#include "support/held_lock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "surfaces/tray_entries.h"
#include "util/clock.h"

namespace {

using namespace std::chrono_literals;
using namespace vesk_lib;
using namespace vesk_lib::meetings::commands;
using meetings::recorder::Pausing;
using meetings::store::Entry;
using meetings::store::MeetingKind;
using meetings::store::RecorderState;
using vesk::platform::FakeAudioHost;
using vesk::platform::FakeDeviceSpec;
using vesk_test::eventually;

constexpr const char* k_control_interrupted = "01ARZ3NDEKTSV4RRFFQ69G5FA2";
constexpr const char* k_control_live = "01ARZ3NDEKTSV4RRFFQ69G5FA3";

class MeetingControl : public vesk_test::AccountFixture {
protected:
    void SetUp() override {
        shell.builder.invoke_handler(lib::invoke_handler);
        // The store's commands also register how the meetings state is handed in.
        register_meeting_store_commands();
        register_meeting_control_commands();
        register_meeting_commands();
        register_meeting_option_commands();
        AccountFixture::SetUp();
        // The capture's stream start waits on the clock; the fixture's manual one would never let it.
        clock::install_clock(std::make_shared<clock::SystemClock>());
        vesk::platform::install_audio_host(host);
        // A microphone that delivers by itself, so a start finds it live at once.
        host->set_default_input(host->add_input(FakeDeviceSpec{.name = "Built-in", .live = true}));
        host->set_default_output(host->add_output(FakeDeviceSpec{.name = "Speakers"}));
        state->capture = audio::capture::new_audio_capture();
        meetings = new_meetings_state(shell.paths.data_dir / std::string(k_meetings_dir_name));
        ASSERT_TRUE(app().manage(meetings));
        store(config::k_key_feature_meetings, "true");
        sign_in("secret-token");
        state_holders = state.use_count();
    }
    void TearDown() override {
        (void)end_active_meeting(app(), "test");
        // The clean-up and notice threads a stop starts hold the state while
        // they read the capture; they end before the capture goes.
        EXPECT_TRUE(eventually([&] { return state.use_count() <= state_holders; }));
        meetings.reset();
        state->capture.reset();
        AccountFixture::TearDown();
        lib::reset_command_registry_for_tests();
        vesk::platform::install_audio_host(nullptr);
    }
    long state_holders = 0;
    void store(std::string_view key, std::string_view value) {
        auto stored = on_db([&](db::Connection& c) { return config::set_value(c, key, value); });
        ASSERT_TRUE(stored) << stored.error();
    }
    void forget(std::string_view key) {
        on_db([&](db::Connection& c) { return c.execute("DELETE FROM config WHERE key = ?1", std::string(key)); });
    }
    std::optional<std::string> stored(std::string_view key) {
        return on_db([&](db::Connection& c) { return config::get_value(c, key); });
    }
    void sign_out_here() {
        auto cfg = auth::load_session_config(*state);
        cfg.api_key.clear();
        (void)auth::save_session_config(*state, cfg);
    }

    // A meeting that was recording when the process ended: no stop entry.
    void interrupted(const char* id, MeetingKind kind, std::optional<std::string> language) {
        const auto folder = meetings->meetings_dir / id;
        std::filesystem::create_directories(folder);
        const auto t = static_cast<std::uint64_t>(clock::now_ms());
        std::string journal =
            meetings::store::encode_entry(Entry{Entry::Meta{.t_ms = t, .title = "Earlier", .kind = kind}}) + "\n" +
            meetings::store::encode_entry(Entry{Entry::Start{.t_ms = t, .pid = 1}}) + "\n";
        if (language) journal += meetings::store::encode_entry(Entry{Entry::Lang{.t_ms = t, .lang = *language}}) + "\n";
        vesk_test::write_file(folder / "index.jsonl", journal);
    }
    std::vector<Entry> journal(const std::string& id) {
        auto entries = meetings::store::read_index(meetings->meetings_dir / id);
        return entries ? *entries : std::vector<Entry>{};
    }

    // A recorder in the slot without threads or sources, in the given state;
    // its writer queue stays open unless `gone`.
    void put_recorder(const char* id, RecorderState now, bool gone = false) {
        auto ends = meetings::recorder::make_writer_queue(8);
        auto shared = std::make_shared<meetings::recorder::SharedRecorderState>();
        shared->state = now;
        if (!gone) receivers.push_back(std::make_shared<meetings::recorder::WriterReceiver>(std::move(ends.receiver)));
        // Otherwise the receiver ends here, as a writer that has ended leaves it.
        meetings->live_recorder.set(
            std::make_shared<meetings::recorder::Recorder>(ends.control, ends.tap, id, std::move(shared)));
    }
    std::shared_ptr<meetings::recorder::Recorder> slot() { return meetings->live_recorder.get(); }

    std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
    std::shared_ptr<MeetingsState> meetings;
    std::vector<std::shared_ptr<meetings::recorder::WriterReceiver>> receivers;
    vesk_test::LogCapture log;
};

TEST_F(MeetingControl, StartsFromEveryEntryAndRefusesInTheOrderOfItsChecks) {
    interrupted(k_control_interrupted, MeetingKind::in_person, "hi");
    struct Case {
        const char* name;
        StartRequest request;
        bool signed_in = true;
        bool switch_on = true;
        // Either the error, or what the answer holds.
        std::optional<std::string> error;
        std::string title = "Meeting";
        MeetingKind kind = MeetingKind::call;
        bool resumed = false;
        // Empty: the meeting language the settings give.
        std::string language;
        // The stored meeting language afterwards.
        std::optional<std::string> stored_language;
    };
    const Case cases[] = {
        {.name = "no arguments: a call titled Meeting"},
        {.name = "in person", .request = {.kind = "in_person"}, .kind = MeetingKind::in_person},
        {.name = "blank title", .request = {.title = " \t "}},
        {.name = "leading blank kept", .request = {.title = " Weekly"}, .title = " Weekly"},
        {.name = "resume keeps the journal's kind and language, whatever was asked",
         .request = {.resume_id = k_control_interrupted, .kind = "nonsense", .language = "en"},
         .kind = MeetingKind::in_person,
         .resumed = true,
         .language = "hi",
         .stored_language = "en"},
        {.name = "kind spelled with capitals", .request = {.kind = "In_Person"}, .error = "invalid_kind"},
        {.name = "resume id not a meeting id", .request = {.resume_id = "../x"}, .error = "invalid_meeting_id"},
        {.name = "resume of a folder that is not there",
         .request = {.resume_id = "01ARZ3NDEKTSV4RRFFQ69G5FA9"},
         .error = "index read: "},
        {.name = "language checked before the sign-in",
         .request = {.language = "english"},
         .signed_in = false,
         .error = "invalid_language"},
        {.name = "signed out: the language is stored all the same",
         .request = {.language = "FR"},
         .signed_in = false,
         .error = "auth-required",
         .stored_language = "fr"},
        {.name = "switched off", .request = {.language = "de"}, .switch_on = false, .error = "meetings_disabled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        forget(config::k_key_meeting_language);
        if (c.signed_in) sign_in("secret-token");
        else sign_out_here();
        store(config::k_key_feature_meetings, c.switch_on ? "true" : "false");

        const std::string language = c.language.empty() ? meeting_language(app()) : c.language;
        auto started = start_meeting(app(), *meetings, c.request);
        EXPECT_EQ(stored(config::k_key_meeting_language), c.stored_language);
        if (c.error) {
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error().substr(0, c.error->size()), *c.error);
            EXPECT_EQ(slot(), nullptr);
            continue;
        }
        ASSERT_TRUE(started) << started.error();
        EXPECT_EQ(started->title, c.title);
        EXPECT_EQ(started->kind, c.kind);
        EXPECT_EQ(started->resumed, c.resumed);
        EXPECT_EQ(started->language, language);
        if (c.resumed) EXPECT_EQ(started->id, k_control_interrupted);
        else EXPECT_TRUE(meetings::store::is_meeting_id(started->id)) << started->id;
        EXPECT_EQ(active_meeting_id(*meetings), started->id);
        EXPECT_FALSE(log.contains(std::string(meetings::recorder::k_microphone_late_line).substr(0, 40)))
            << "the microphone delivered within the start";
        EXPECT_TRUE(log.contains(fmt::format("[meetings] meeting {} started ({}, resume: {}, echo cancel: false, "
                                             "language: {})",
                                             started->id, meeting_kind_debug(c.kind), c.resumed, language)));
        ASSERT_TRUE(stop_meeting(app(), *meetings, std::nullopt));
    }
}

TEST_F(MeetingControl, ASecondStartWaitsForTheLiveOneUnlessItStoppedByItself) {
    auto first = start_meeting(app(), *meetings, {});
    ASSERT_TRUE(first) << first.error();
    auto second = start_meeting(app(), *meetings, {.kind = "in_person"});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "already_recording");
    EXPECT_EQ(active_meeting_id(*meetings), first->id);
    ASSERT_TRUE(stop_meeting(app(), *meetings, std::nullopt));

    // Stopped by itself, its clean-up not run yet: the new start takes its place.
    put_recorder(k_control_live, RecorderState::stopped);
    auto third = start_meeting(app(), *meetings, {});
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(slot()->id(), third->id);
}

TEST_F(MeetingControl, StopPauseAndResumeAnswerForEveryStateOfTheSlot) {
    struct Case {
        std::optional<RecorderState> live;  // none: the slot is empty
        bool gone = false;                  // its writer has ended
        std::string pause, resume, stop;    // "" for success
    };
    const Case cases[] = {
        {std::nullopt, false, "not_recording", "not_recording", "not_recording"},
        {RecorderState::recording, false, "", "not_paused", ""},
        {RecorderState::paused, false, "already_paused", "", ""},
        {RecorderState::stopping, false, "stopping", "stopping", "stopping"},
        {RecorderState::stopped, false, "not_recording", "not_recording", ""},
        {RecorderState::idle, false, "not_recording", "not_recording", "not_recording"},
        {RecorderState::recording, true, "recorder_gone", "not_paused", ""},
    };
    const auto text = [](const Status& s) { return s ? std::string() : s.error(); };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "state " << (c.live ? int(*c.live) : -1) << " gone " << c.gone);
        meetings->live_recorder.set(nullptr);
        if (c.live) put_recorder(k_control_live, *c.live, c.gone);
        EXPECT_EQ(text(pause_meeting(app(), *meetings, Pausing::pause)), c.pause);
        if (c.live) put_recorder(k_control_live, *c.live, c.gone);
        EXPECT_EQ(text(pause_meeting(app(), *meetings, Pausing::resume)), c.resume);
        if (c.live) put_recorder(k_control_live, *c.live, c.gone);
        EXPECT_EQ(text(stop_meeting(app(), *meetings, std::nullopt)), c.stop);
        // A stop takes the recorder out whatever it answers.
        EXPECT_EQ(slot(), nullptr);
    }

    store(config::k_key_feature_meetings, "false");
    EXPECT_EQ(text(pause_meeting(app(), *meetings, Pausing::pause)), "meetings_disabled");
    EXPECT_EQ(text(stop_meeting(app(), *meetings, std::nullopt)), "meetings_disabled");
    // A meeting still recording keeps the commands working after the switch went off.
    put_recorder(k_control_live, RecorderState::recording);
    EXPECT_EQ(text(pause_meeting(app(), *meetings, Pausing::pause)), "");
}

TEST_F(MeetingControl, StopWithAnInterruptedMeetingsIdFinishesItAndLeavesTheLiveOneRecording) {
    interrupted(k_control_interrupted, MeetingKind::call, std::nullopt);
    put_recorder(k_control_live, RecorderState::recording);
    ASSERT_TRUE(stop_meeting(app(), *meetings, std::string(k_control_interrupted)));
    const auto entries = journal(k_control_interrupted);
    ASSERT_FALSE(entries.empty());
    EXPECT_TRUE(std::holds_alternative<Entry::Stop>(entries.back().value));
    EXPECT_EQ(active_meeting_id(*meetings), k_control_live);

    auto missing = stop_meeting(app(), *meetings, std::string("01ARZ3NDEKTSV4RRFFQ69G5FA9"));
    EXPECT_FALSE(missing);
}

TEST_F(MeetingControl, CallDetectionWaitsForAStartInProgressAndKeepsTheCallWhenItFails) {
    using meetings::calldetect::Detector;
    using meetings::calldetect::DetectorSlots;
    using meetings::calldetect::Sessions;
    // The quit check is installed as in the application; the detector is not to use it.
    const auto previous = slots::slots();
    install_meeting_slots();
    DetectorSlots detector_slots;
    Detector detector(meetings::calldetect::app_env(app()), detector_slots);
    // A pass while a start holds the slot, which then fails and leaves it empty.
    const auto pass_during_failed_start = [&](std::uint64_t at) {
        vesk_test::HeldLock start(meetings->live_recorder);
        auto pass = std::async(std::launch::async, [&] { detector.pass(at); });
        // Time for a pass that does not wait for the slot to be over.
        pass.wait_for(300ms);
        start.release();
        pass.get();
    };
    const auto starts = [&] {
        std::size_t n = 0;
        for (const auto& s : payloads(std::string(meetings::calldetect::k_suggestion_event))) n += s["kind"] == "start";
        return n;
    };
    constexpr std::uint64_t origin = 1'700'000'000'000;

    detector.take(Sessions{{"zoom"}});
    detector.pass(origin);
    // The call is due for its suggestion just as a start begins.
    pass_during_failed_start(origin + 6000);
    EXPECT_EQ(starts(), 1u);
    EXPECT_EQ(detector_slots.pending_offer.get(), "Zoom");
    // Offered, then another start that fails: the offer stays.
    pass_during_failed_start(origin + 7000);
    EXPECT_EQ(detector_slots.pending_offer.get(), "Zoom");

    // A meeting in the slot is live.
    put_recorder(k_control_live, RecorderState::recording);
    detector.pass(origin + 8000);
    EXPECT_EQ(detector_slots.pending_offer.get(), std::nullopt);
    slots::slots() = previous;
}

TEST_F(MeetingControl, FinishingAndContinuingOneMeetingAtOnceGiveItsJournalOneWriter) {
    // Many segments left open make both the finish and the continue's
    // recovery long enough to overlap if nothing keeps them apart.
    constexpr std::uint32_t k_open_segments = 400;
    interrupted(k_control_interrupted, MeetingKind::call, "en");
    const auto index = meetings->meetings_dir / k_control_interrupted / "index.jsonl";
    {
        std::string segments;
        const auto t = static_cast<std::uint64_t>(clock::now_ms());
        for (std::uint32_t seq = 1; seq <= k_open_segments; ++seq)
            segments += meetings::store::encode_entry(Entry{Entry::Seg{
                            .t_ms = t, .ch = meetings::store::Channel::me, .seq = seq, .file = fmt::format("me-{:06}.ogg", seq)}}) +
                        "\n";
        vesk_test::write_file(index, vesk_test::read_file(index) + segments);
    }

    std::latch go(2);
    std::optional<Status> finished;
    std::optional<Result<MeetingStarted>> continued;
    std::thread finisher([&] {
        go.arrive_and_wait();
        finished = stop_meeting(app(), *meetings, std::string(k_control_interrupted));
    });
    std::thread continuer([&] {
        go.arrive_and_wait();
        continued = start_meeting(app(), *meetings, {.resume_id = k_control_interrupted});
    });
    finisher.join();
    continuer.join();
    // Whatever still records ends here, so that the journal is complete.
    (void)end_active_meeting(app(), "test");

    ASSERT_TRUE(*finished) << finished->error();
    // Either the finish came first and the continue was refused, or the
    // continue came first and the finish stopped it.
    const std::string last_stop = *continued ? "user" : "recovered";
    if (!*continued) {
        EXPECT_EQ(continued->error(), "meeting_finished");
    }

    const auto entries = journal(k_control_interrupted);
    const auto lines = std::ranges::count(vesk_test::read_file(index), '\n');
    EXPECT_EQ(entries.size(), static_cast<std::size_t>(lines)) << "every line whole";
    std::map<std::uint32_t, int> closes;
    std::vector<std::string> stops;
    for (const auto& e : entries) {
        if (const auto* close = std::get_if<Entry::Close>(&e.value)) ++closes[close->seq];
        if (const auto* stop = std::get_if<Entry::Stop>(&e.value)) stops.push_back(stop->reason);
    }
    std::vector<std::uint32_t> not_closed_once;
    for (std::uint32_t seq = 1; seq <= k_open_segments; ++seq)
        if (closes[seq] != 1) not_closed_once.push_back(seq);
    EXPECT_TRUE(not_closed_once.empty()) << not_closed_once.size() << " segments closed twice or never";
    EXPECT_EQ(stops, std::vector<std::string>{last_stop});
    EXPECT_TRUE(std::holds_alternative<Entry::Stop>(entries.back().value));
}

TEST_F(MeetingControl, OptionsCarryTheSettingsTheSharedWindowFlagAndTheEchoRuleOnlyForCalls) {
    struct Case {
        std::optional<std::string_view> minutes;
        std::optional<std::string_view> echo;
        MeetingKind kind;
        std::uint64_t auto_stop_ms;
        bool echo_rule;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, MeetingKind::call, 300000, true},
        {"0", "false", MeetingKind::call, 0, false},
        {"12", "true", MeetingKind::in_person, 720000, false},
        {"twelve", std::nullopt, MeetingKind::in_person, 300000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minutes.value_or("<none>"));
        if (c.minutes) store("meeting_auto_stop_minutes", *c.minutes);
        else forget("meeting_auto_stop_minutes");
        if (c.echo) store(config::k_key_meeting_echo_rule, *c.echo);
        else forget(config::k_key_meeting_echo_rule);
        const auto options = meeting_options(app(), *meetings, k_control_live, "/m", "T", c.kind, true, "hi");
        EXPECT_EQ(options.auto_stop_ms, c.auto_stop_ms);
        EXPECT_EQ(options.echo_rule, c.echo_rule);
        EXPECT_EQ(options.window_shown, meetings->window_shown);
        EXPECT_EQ(options.kind, c.kind);
        EXPECT_TRUE(options.resume);
        EXPECT_FALSE(options.echo_cancel);
        EXPECT_EQ(options.language, "hi");
        EXPECT_EQ(options.seg_ms, 30000u);
    }
}

TEST_F(MeetingControl, CommandsThatWaitForAStartDoNotHoldTheMainThread) {
    struct Case {
        const char* cmd;
        const char* args;
        const char* answer;  // a piece of the answer once the start let go
    };
    const Case cases[] = {
        {"meeting_pause", "{}", "not_recording"},
        {"meeting_resume", "{}", "not_recording"},
        {"meeting_setup_status", "{}", "\"recording\":null"},
        {"meeting_set_language", R"({"language":"en"})", "\"en\""},
    };
    int id = 900;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        const std::string tag = "\"id\":" + std::to_string(++id) + ",";
        // Holds the live slot as a start does while it opens its streams.
        vesk_test::HeldLock start(meetings->live_recorder);
        shell.desktop->page_post("main", true,
                                 fmt::format(R"({{"type":"invoke","id":{},"cmd":"{}","args":{}}})", id, c.cmd, c.args));
        // The main thread still answers while the command waits for the slot.
        const auto other = shell.call("main", "no_such_command");
        EXPECT_NE(other, "<no answer>");
        bool answered = false;
        for (const auto& message : shell.desktop->inbox("main")) answered |= message.find(tag) != std::string::npos;
        EXPECT_FALSE(answered);
        start.release();
        const auto answer = shell.desktop->wait_for_message("main", tag);
        ASSERT_TRUE(answer);
        EXPECT_NE(answer->find(c.answer), std::string::npos) << *answer;
    }
}

TEST_F(MeetingControl, TheExitEndsTheLiveMeetingWithQuitAndWaitsForItsUpload) {
    const auto previous = slots::slots();
    install_meeting_slots();
    EXPECT_FALSE(lib::exit_busy_state(app()).meeting);
    put_recorder(k_control_live, RecorderState::recording);
    EXPECT_TRUE(lib::exit_busy_state(app()).meeting);
    std::filesystem::create_directories(meetings->meetings_dir / k_control_live);
    vesk_test::write_file(meetings->meetings_dir / k_control_live / "upload.jsonl", "{\"ev\":\"created\"}\n{\"ev\":\"ended\"}\n");

    lib::exit_cleanup(app());
    EXPECT_EQ(slot(), nullptr);
    EXPECT_FALSE(lib::exit_busy_state(app()).meeting);
    EXPECT_TRUE(log.contains("[meetings] meeting ended (quit)"));
    EXPECT_TRUE(log.contains("[exit] meeting ended (its end on the server: true)"));
    slots::slots() = previous;
}

TEST_F(MeetingControl, EndingAnswersTheIdOfWhateverTheSlotHeld) {
    EXPECT_EQ(end_active_meeting(app(), "signed_out"), std::nullopt);
    put_recorder(k_control_live, RecorderState::stopping);
    EXPECT_EQ(end_active_meeting(app(), "signed_out"), k_control_live);
    EXPECT_EQ(slot(), nullptr);
    EXPECT_TRUE(log.contains("[meetings] ending the meeting (signed_out) failed: stopping"));
    EXPECT_TRUE(log.contains("[meetings] meeting ended (signed_out)"));
}

TEST_F(MeetingControl, WaitingForTheUploadAnswersAtOnceWhenSettledAndGivesUpAtTheLimit) {
    auto manual = std::make_shared<clock::ManualClock>();
    clock::install_clock(manual);
    const auto folder = meetings->meetings_dir / k_control_live;
    std::filesystem::create_directories(folder);
    vesk_test::write_file(folder / "upload.jsonl", "{\"ev\":\"created\"}\n{\"ev\":\"ended\"}\n");
    EXPECT_TRUE(wait_upload_settled(app(), k_control_live, 8000ms));
    EXPECT_EQ(manual->sleeps_started(), 0u);
    EXPECT_FALSE(wait_upload_settled(app(), "not-an-id", 8000ms));

    vesk_test::write_file(folder / "upload.jsonl", "{\"ev\":\"created\"}\n");
    std::atomic<bool> done{false};
    std::atomic<bool> settled{true};
    std::thread waiter([&] {
        settled = wait_upload_settled(app(), k_control_live, 1000ms);
        done = true;
    });
    // Five polls of 200 ms reach the limit.
    for (std::uint64_t polls = 0; polls < 5; ++polls) {
        manual->wait_for_sleep_number(polls);
        manual->advance(200ms);
    }
    waiter.join();
    EXPECT_FALSE(settled);
    EXPECT_EQ(manual->sleeps_started(), 5u);
}

TEST_F(MeetingControl, KickingTheUploaderFromTwoThreadsStartsOneTask) {
    const auto tasks = [] {
        std::size_t count = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
            count += vesk_test::read_file(task.path() / "comm") == "meeting-upload\n";
        return count;
    };
    // Counted as a difference: an earlier case in this process may have left its task.
    const auto before = tasks();
    // Signed out, the task's first cycle publishes and then waits a minute.
    sign_out_here();
    std::thread other([&] { kick_uploader(app()); });
    kick_uploader(app());
    other.join();
    kick_uploader(app());
    ASSERT_TRUE(eventually([&] { return payloads("meeting-upload").size() == 1; }));
    EXPECT_EQ(tasks() - before, 1u);
    EXPECT_EQ(payloads("meeting-upload")[0].dump(), R"({"state":"auth_required","pending":0})");
}

class MeetingSinkTest : public MeetingControl {
protected:
    meetings::recorder::MeetingStateEvent event(RecorderState now, std::vector<std::string> warnings = {}) {
        return {.id = k_control_live, .state = now, .title = "Weekly", .warnings = std::move(warnings)};
    }
    std::vector<Json> notices() { return payloads("call-suggestion"); }
};

TEST_F(MeetingSinkTest, TheUnheardWarningRaisesOneNoticeAndItsEndWithdrawsIt) {
    state->capture->set_chosen_device("Built-in");
    ASSERT_TRUE(state->capture->ensure_stream());
    MeetingSink sink(app());
    for (int i = 0; i < 3; ++i) sink.on_meeting_state(event(RecorderState::recording, {"me_unheard"}));
    ASSERT_TRUE(eventually([&] { return notices().size() == 1; }));
    sink.on_meeting_state(event(RecorderState::recording));
    ASSERT_TRUE(eventually([&] { return notices().size() == 2; }));
    const auto shown = notices();
    EXPECT_EQ(shown[0]["kind"], "unheard");
    EXPECT_EQ(shown[1].dump(), R"({"kind":"gone","app":"microphone","device":"Built-in","default":null})");
    EXPECT_EQ(payloads("meeting-state").size(), 4u);
    EXPECT_EQ(payloads("meeting-state")[0]["state"], "recording");

    // Paused while the notice stands withdraws it; paused without one does nothing.
    sink.on_meeting_state(event(RecorderState::recording, {"me_unheard"}));
    sink.on_meeting_state(event(RecorderState::paused, {"me_unheard"}));
    ASSERT_TRUE(eventually([&] { return notices().size() == 4; }));
    // The raise and the withdrawal run on threads of their own, so they may
    // arrive in either order.
    std::multiset<std::string> kinds{notices()[2]["kind"].get<std::string>(), notices()[3]["kind"].get<std::string>()};
    EXPECT_EQ(kinds, (std::multiset<std::string>{"gone", "unheard"}));
    sink.on_meeting_state(event(RecorderState::paused, {"me_unheard"}));
    sink.on_meeting_levels({.id = k_control_live, .me = 0.5f, .them = 0.25f, .elapsed_ms = 1000});
    ASSERT_TRUE(eventually([&] { return payloads("meeting-levels").size() == 1; }));
    EXPECT_EQ(notices().size(), 4u);
    EXPECT_EQ(payloads("meeting-levels")[0]["me"], 0.5);
}

// The clean-up thread holds the application state from the report on, not
// from its first read of it: whoever waits for the state's last holder
// before releasing the capture (this fixture's tear-down) waits for a
// clean-up that has not begun yet, or still waits for the slot.
TEST_F(MeetingSinkTest, AStoppedRecordingIsCleanedOutOfTheSlotAndLetsTheMicrophoneGo) {
    ASSERT_TRUE(state->capture->ensure_stream());
    put_recorder(k_control_live, RecorderState::stopped);
    MeetingSink sink(app());
    {
        vesk_test::HeldLock busy(meetings->live_recorder);
        sink.on_meeting_state(event(RecorderState::stopped));
        EXPECT_GT(state.use_count(), state_holders) << "the clean-up waiting for the slot holds the state";
    }
    ASSERT_TRUE(eventually([&] { return slot() == nullptr; }));
    EXPECT_TRUE(eventually([&] { return log.contains("[meetings] mic released after the meeting"); }));
}

TEST_F(MeetingSinkTest, TheServerTurningMeetingsOffDuringAMeetingWaitsForItsEnd) {
    using vesk::platform::MenuItem;
    store(config::k_key_feature_meetings, "false");
    app().create_tray({.id = "main-tray",
                       .tooltip = "Vesk",
                       .menu = {{"show", "Show Vesk", true, {}}, MenuItem::separator(), {"quit", "Quit", true, {}}}});
    ASSERT_TRUE(app().manage(std::make_shared<lib::TrayMenu>(lib::TrayMenu{"main-tray"})));
    const auto submenu_shown = [&] {
        return lib::position_in(app().tray("main-tray")->menu(), meeting_window::k_meeting_submenu_id).has_value();
    };
    const auto window_visible = [&] {
        shell.desktop->sync([] {});
        const auto model = shell.desktop->window_model(std::string(meeting_window::k_meeting_window_label));
        return model && model->visible;
    };
    const auto switch_events = [&] { return payloads(std::string(meeting_window::k_meetings_enabled_event)); };
    const auto released = [&] { return log.matching(std::string(k_mic_released_line)).size(); };

    struct Case {
        const char* name;
        bool on_again;  // the server gives the feature back before the meeting ends
    };
    const Case cases[] = {{"off until the end", false}, {"on again before the end", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        meeting_window::set_meetings_enabled(app(), true);
        ASSERT_TRUE(submenu_shown());
        ASSERT_TRUE(state->capture->ensure_stream());
        put_recorder(k_control_live, RecorderState::recording);
        app().window(std::string(meeting_window::k_meeting_window_label))->show();
        const auto events_before = switch_events().size();

        meeting_window::set_meetings_enabled(app(), false);
        EXPECT_EQ(stored(config::k_key_server_meetings), "false");
        EXPECT_TRUE(submenu_shown());
        EXPECT_TRUE(window_visible());
        EXPECT_EQ(switch_events().size(), events_before);
        // The meeting's commands still answer.
        EXPECT_TRUE(meetings_enabled(app()));
        if (c.on_again) meeting_window::set_meetings_enabled(app(), true);

        // The meeting ends; its clean-up lets the microphone go last.
        const auto released_before = released();
        put_recorder(k_control_live, RecorderState::stopped);
        MeetingSink(app()).on_meeting_state(event(RecorderState::stopped));
        ASSERT_TRUE(eventually([&] { return released() > released_before; }));
        EXPECT_EQ(submenu_shown(), c.on_again);
        EXPECT_EQ(window_visible(), c.on_again);
        ASSERT_EQ(switch_events().size(), events_before + 1);
        EXPECT_EQ(switch_events().back(), Json(c.on_again));
    }
    // Without a meeting, turning off applies at once.
    meeting_window::set_meetings_enabled(app(), false);
    EXPECT_FALSE(submenu_shown());
    EXPECT_FALSE(window_visible());
    EXPECT_EQ(switch_events().back(), Json(false));
}

}  // namespace
