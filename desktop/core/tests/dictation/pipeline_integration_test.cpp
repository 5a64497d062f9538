// The dictation pipeline end to end in one process: takes from the fake
// microphone (or handed over as the hotkey thread hands them), the service
// double as the speech service, text typed into the fake editor through the
// fake clipboard and keyboard, and the history and queues in a real config.db.
#include "dictation/pipeline.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <limits>
#include <stop_token>

#include <thread>

#include <functional>

#include <gtest/gtest.h>

#include "session/expiry.h"
#include "session/session.h"
#include "commands/settings_commands.h"
#include "config/queues.h"
#include "config/store.h"
#include "failures/failure_messages.h"
#include "dictation/pipeline_fixture.h"
#include "dictation/retry_worker.h"
#include "recordings/recordings.h"
#include "shell/runtime.h"
#include "slots/slots.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using namespace vesk_test;
using vesk_lib::Json;
namespace hotkey = vesk_lib::hotkey;

// Deterministic hiss: loud, but changing sign far too often to be a voice.
std::vector<float> hiss(double seconds) {
    // The seed is fixed, so every run gets the same samples. The sign is close to a coin toss for
    // each one, which gives about 8,000 changes a second against 400 for voiced().
    std::vector<float> out(static_cast<std::size_t>(seconds * k_rate));
    std::uint32_t x = 12345;
    for (auto& s : out) {
        x = x * 1664525u + 1013904223u;
        // Drops the low 8 bits and divides the remaining 24 by 2^24, which gives 0 up to just
        // under 1. Shifted and scaled, the samples lie between -0.2 and 0.2.
        s = (static_cast<float>(x >> 8) / static_cast<float>(1u << 24) - 0.5f) * 0.4f;
    }
    return out;
}

// The takes of the recordings folder, in name order (a full disk's filler is none).
std::vector<std::filesystem::path> take_files(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        if (e.path().filename().string().starts_with("rec-")) out.push_back(e.path());
    // Directory order is unspecified, so sorting makes two listings comparable and lets a test
    // address takes by index.
    std::ranges::sort(out);
    return out;
}

// ------------------------------------------------------------ a spoken take

class CapturedTakeTest : public PipelineTest {
public:
    void SetUp() override {
        // The base has to run first: it installs the instant clock that is replaced next, and
        // remembers the earlier one, which its TearDown puts back.
        PipelineTest::SetUp();
        // The capture's start waits on the clock for its stream and first block.
        vesk_lib::clock::install_clock(std::make_shared<vesk_lib::clock::SystemClock>());
        // The device runs at k_rate in mono, the format voiced() and hiss() produce, so the
        // samples can be pushed as they are.
        mic = audio->add_input({.name = "Desk mic", .config = {.sample_rate = k_rate, .channels = 1}});
        audio->set_default_input(mic);
        // As the program does: every take is encoded into its file while it is recorded.
        state->capture->set_take_sink_opener([h = app()] { return vesk_lib::recordings::open_live_take_file(h); });
    }

    // Starts a take the way the hotkey thread does, feeding the stream until it is up.
    void start_take() {
        // start_recording() does not return before the device delivers, so it runs on another
        // thread while this one plays the device. Called directly, it would wait for blocks that
        // nobody pushes.
        auto started = std::async(std::launch::async, [this] { return state->capture->start_recording(); });
        // 160 zero samples are 10 ms of silence at 16 kHz. How many blocks go in depends on
        // timing, so the length of a captured take can only be checked as a minimum.
        const std::vector<float> quiet(160, 0.0f);
        while (started.wait_for(1ms) != std::future_status::ready) audio->push_f32_to_device(mic, quiet);
        auto result = started.get();
        ASSERT_TRUE(result) << result.error();
    }
    // Feeds the samples in 10 ms blocks, as a device would, but without pausing between them: one
    // second is 100 blocks pushed at once. The last block is shorter when the length is not a
    // multiple of 160.
    void speak(const std::vector<float>& samples) {
        for (std::size_t at = 0; at < samples.size(); at += 160)
            audio->push_f32_to_device(mic, std::span(samples).subspan(at, std::min<std::size_t>(160, samples.size() - at)));
    }

    vesk::platform::FakeAudioHost::DeviceId mic = 0;
};

TEST_F(CapturedTakeTest, ASpokenTakeIsTypedIntoTheFocusedWindowAndKeptInHistory) {
    // Puts stop_and_transcribe into the command registry. TearDown empties the registry, so each
    // test that calls the command registers it again.
    hotkey::register_pipeline_commands();
    service.queue("/dictate", Reply::json(200, R"({"text":"Hello world.","raw":"hello world","language":"en"})"));

    start_take();
    speak(voiced(1.0));
    // Drives the take through the same command the pages call. The answer is a JSON envelope with
    // "ok" and then either "value" or "error".
    const auto answer = Json::parse(shell.call("main", "stop_and_transcribe"));
    // The user's clipboard content is put back by the insertion's background work, so the checks
    // below have to wait for it to end.
    vesk_lib::injector::linux::wait_for_insertions();

    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["value"], "Hello world.");

    // Typed into the editor through the clipboard, which then holds the user's content again.
    EXPECT_TRUE(pasted());
    // Exactly two writes by the program: the text to paste, then the user's content. The content
    // set in SetUp does not appear, as it was not written through the program's side of the
    // clipboard.
    EXPECT_EQ(clipboard_texts(), (std::vector<std::string>{"Hello world.", "the user's clipboard"}));
    EXPECT_EQ(clipboard->content().text, "the user's clipboard");
    EXPECT_EQ(events_named("transcription-complete"), (std::vector<Event>{{"transcription-complete", "Hello world."}}));
    ASSERT_TRUE(wait_for_event("paste-result"));
    // "words" counts the inserted text: "Hello world." is two.
    EXPECT_EQ(events_named("paste-result")[0].payload, (Json{{"outcome", "sent"}, {"words", 2}}));

    // The service got the encoded take with the session.
    const auto requests = service.requests("/dictate");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + k_token);
    ASSERT_NE(requests[0].part("file"), nullptr);
    EXPECT_EQ(requests[0].part("file")->content_type, "audio/ogg");
    // Every Ogg page starts with the bytes "OggS", so this shows the part is a real Ogg stream and
    // not just labelled as one.
    EXPECT_EQ(requests[0].part("file")->data.substr(0, 4), "OggS");

    // History with its details, linked to the saved take; the retry row is gone.
    const auto takes = saved_takes();
    ASSERT_EQ(takes.size(), 1u);
    const auto rows = history();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "Hello world.");
    EXPECT_EQ(rows[0].raw, "hello world");
    EXPECT_EQ(rows[0].lang, "en");
    EXPECT_GE(rows[0].duration_ms.value_or(0), 1000);  // the take and its pre-roll
    EXPECT_EQ(rows[0].recording, takes[0].string());
    EXPECT_EQ(rows[0].translation_pair, std::nullopt);
    EXPECT_TRUE(retries().empty());
    const auto queued = uploads();
    ASSERT_EQ(queued.size(), 1u);
    // A take that ended in typed text is queued as "snippet". Runs that end without text are
    // queued as "failed" with a reason.
    EXPECT_EQ(queued[0].kind, "snippet");

    EXPECT_EQ(shell.desktop->tray_model("main-tray")->tooltip, "Vesk");
    // Both flags have to be down once the command has answered, or the next take would find the
    // program still busy.
    EXPECT_FALSE(state->transcription_busy.load());
    EXPECT_FALSE(state->stop_in_progress.load());
}

TEST_F(CapturedTakeTest, ATakeIsWrittenWhileItIsRecordedAndSentAsItsSavedFileHoldsIt) {
    hotkey::register_pipeline_commands();
    service.queue("/dictate", Reply::json(200, R"({"text":"Hello world."})"));

    start_take();
    speak(voiced(6.0));
    // Past 5.1 s the first audio page is complete and on disk before the release.
    auto grown = [&] {
        // The overload with an error code is used because the file may vanish between listing and
        // asking. Exactly one file is required, so a second one for the same take would fail the
        // wait.
        const auto files = saved_takes();
        std::error_code ec;
        return files.size() == 1 && std::filesystem::file_size(files[0], ec) > 95;
    };
    // Waits up to five seconds, because the file may grow a little after the last block is pushed.
    // The recording is still running here, so what is seen cannot come from a save at the stop.
    for (int i = 0; i < 500 && !grown(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(grown());

    const auto answer = Json::parse(shell.call("main", "stop_and_transcribe"));
    EXPECT_EQ(answer["value"], "Hello world.") << answer.dump();
    const auto takes = saved_takes();
    ASSERT_EQ(takes.size(), 1u) << "the file written while recording is the saved take";
    const auto requests = service.requests("/dictate");
    ASSERT_EQ(requests.size(), 1u);
    // The upload equals the file byte for byte, so what the service heard is also what a later
    // retry or the history link would give.
    EXPECT_EQ(requests[0].part("file")->data, vesk_test::read_file(takes[0]));
    // One log line for one take: the file written during recording is not saved a second time
    // after the stop.
    EXPECT_EQ(logs.matching("[rec-log] saved").size(), 1u);
    EXPECT_EQ(history().at(0).recording, takes[0].string());
}

// The disk fills up while a take is recorded into its file: the take is
// typed all the same, no torn file is left, and once there is room the next
// take is written while it is recorded and kept.
TEST_F(CapturedTakeTest, ATakeWhoseDiskFillsWhileItIsRecordedIsTypedAndLeavesNoTornFile) {
    hotkey::register_pipeline_commands();
    const auto folder = shell.paths.data_dir / "recordings";
    // The small disk is mounted over the recordings folder alone, so config.db keeps its room and
    // the history row can still be written.
    SmallDisk disk(folder, 256 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small disk needs root";
    // Leaves 4096 bytes free: enough to create the file and begin, while the eleven seconds that
    // follow are meant to outgrow it.
    disk.fill(4096);
    service.queue("/dictate", Reply::json(200, R"({"text":"Still typed."})"));

    start_take();
    speak(voiced(11.0));
    auto answer = Json::parse(shell.call("main", "stop_and_transcribe"));
    // The text does not depend on the file: the take's samples are still in memory when its file
    // is given up.
    EXPECT_EQ(answer["value"], "Still typed.") << answer.dump();
    EXPECT_TRUE(logs.contains("failed: No space left on device"));
    EXPECT_TRUE(take_files(folder).empty()) << "the torn take file is removed";
    ASSERT_EQ(history().size(), 1u);
    // The row carries no link, since there is no file it could point to.
    EXPECT_EQ(history()[0].recording, std::nullopt);

    disk.make_room();
    // Replies are handed out in the order they were queued, one for each request, so this one
    // meets the second take.
    service.queue("/dictate", Reply::json(200, R"({"text":"Kept."})"));
    start_take();
    speak(voiced(6.0));
    answer = Json::parse(shell.call("main", "stop_and_transcribe"));
    EXPECT_EQ(answer["value"], "Kept.") << answer.dump();
    const auto takes = take_files(folder);
    ASSERT_EQ(takes.size(), 1u);
    // back() is the latest request, the one of the second take. The first one has no saved file to
    // compare with.
    EXPECT_EQ(service.requests("/dictate").back().part("file")->data, vesk_test::read_file(takes[0]));
    EXPECT_EQ(history().at(1).recording, takes[0].string());
}

TEST_F(CapturedTakeTest, ACancelledTakeLeavesNoFileBehind) {
    start_take();
    speak(voiced(0.5));
    // The file is opened while recording runs, perhaps a little after start_take() returns, so its
    // appearance is awaited. Without this the final check would also hold for a file that was
    // never made.
    for (int i = 0; i < 500 && saved_takes().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(saved_takes().size(), 1u) << "the take's file exists while it is recorded";
    ASSERT_TRUE(state->capture->stop_recording());  // what every cancel does
    // The recording is stopped without passing through the pipeline, and that alone has to remove
    // the file.
    EXPECT_TRUE(saved_takes().empty());
}

TEST_F(CapturedTakeTest, StoppingWithoutATakeFailsTheCommandWithoutAnEvent) {
    hotkey::register_pipeline_commands();
    // Nothing was recording, so the failure belongs to the caller of the command. No
    // recording-error event goes out, which would show the other listeners an error about a take
    // that does not exist.
    const auto answer = Json::parse(shell.call("main", "stop_and_transcribe"));
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"], "Not recording");
    EXPECT_TRUE(events_named("recording-error").empty());
    EXPECT_EQ(service.count("/dictate"), 0u);
}

// ------------------------------------------------------------ takes that are not sent

struct QuietCase {
    const char* name;
    std::vector<float> samples;
    std::optional<std::string> reason;  // none: no take record at all
    // The names of the events expected, in order. The test leaves auth-changed out, as it belongs
    // to signing in and not to the take.
    std::vector<std::string> events;
};

class QuietTakeTest : public PipelineTest, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(QuietTakeTest, EndsWithoutARequest) {
    const auto& c = GetParam();
    // Hands the samples over directly, without microphone or pre-roll, so the gates see exactly
    // the samples of the case.
    auto result = hotkey::run_dictation_pipeline(app(), c.samples);

    ASSERT_TRUE(result) << result.error();
    // A take without speech is a success with an empty text and not an error, so the caller has no
    // failure to report.
    EXPECT_EQ(*result, "");
    EXPECT_EQ(service.count("/dictate"), 0u);
    std::vector<std::string> seen;
    for (const auto& e : events())
        if (e.name != "auth-changed") seen.push_back(e.name);
    EXPECT_EQ(seen, c.events);
    EXPECT_TRUE(history().empty());
    EXPECT_TRUE(retries().empty());
    EXPECT_FALSE(pasted());
    const auto queued = uploads();
    // A take that was recorded but held back is saved and queued as "failed" with its reason. An
    // empty one leaves neither file nor row, as there is nothing to save.
    if (c.reason) {
        EXPECT_EQ(saved_takes().size(), 1u);
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0].kind, "failed");
        EXPECT_EQ(queued[0].meta["reason"], *c.reason);
    } else {
        EXPECT_TRUE(saved_takes().empty());
        EXPECT_TRUE(queued.empty());
    }
    EXPECT_FALSE(state->transcription_busy.load());
}

// One case for each way to stop before the request: no samples, all zeros, a tone of amplitude
// 0.004 that is too weak, and hiss that is loud enough but is not speech. The last gives
// "no_speech" and the two before it "silence".
INSTANTIATE_TEST_SUITE_P(
    Takes, QuietTakeTest,
    ::testing::Values(QuietCase{"empty", {}, std::nullopt, {"transcription-silenced", "recording-too-short"}},
                      QuietCase{"silent", std::vector<float>(k_rate, 0.0f), "silence", {"transcription-silenced"}},
                      QuietCase{"hum_below_the_threshold", voiced(1.0, 0.004f), "silence", {"transcription-silenced"}},
                      QuietCase{"hiss", hiss(1.0), "no_speech", {"transcription-silenced"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ failed requests

TEST_F(PipelineTest, ANetworkFailureKeepsTheTakeWhichTheRetryQueueSendsLater) {
    // The service cannot be reached at all.
    const std::string service_url = service.base_url();
    {
        // The double lives just long enough to give an address. When the block ends nothing
        // listens there any more, so a connection attempt fails instead of getting an answer.
        ServiceDouble gone;
        setenv("VESK_PLINOX_API_URL", gone.base_url().c_str(), 1);
    }
    // Runs the pipeline as the hotkey does: an error ends up as an event here, while
    // run_dictation_pipeline() returns it to its caller.
    hotkey::hotkey_transcription_task(app(), voiced(1.0));

    EXPECT_EQ(events_named("recording-error"),
              (std::vector<Event>{{"recording-error", std::string(hotkey::k_msg_offline)}}));
    EXPECT_TRUE(history().empty());
    EXPECT_FALSE(pasted());
    const auto takes = saved_takes();
    ASSERT_EQ(takes.size(), 1u);
    auto rows = retries();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].path, takes[0].string());
    EXPECT_EQ(rows[0].next_try, 0);  // due at once
    // Exactly 16,000 samples at 16 kHz. No pre-roll is added when samples are handed over
    // directly, unlike in a take from the microphone.
    EXPECT_EQ(rows[0].duration_ms, 1000);
    EXPECT_TRUE(logs.contains("[retry] take queued: true"));
    EXPECT_TRUE(wait_for_log("[sound] error skipped"));
    const auto queued = uploads();
    ASSERT_EQ(queued.size(), 1u);
    // The failed take is noted for upload in addition to its retry row. The note holds the
    // technical error, while the event above holds the message for the user.
    EXPECT_EQ(queued[0].meta["reason"], "dictate_error");
    EXPECT_TRUE(queued[0].meta["error"].get<std::string>().starts_with("Proxy dictate failed: error sending request"));

    // Back online: the worker's next pass sends the saved take.
    setenv("VESK_PLINOX_API_URL", service_url.c_str(), 1);
    service.queue("/dictate", Reply::json(200, R"({"text":"Sent again."})"));
    // The pass runs on this thread, so its effects can be checked as soon as it returns.
    EXPECT_EQ(hotkey::run_retry_pass(app()), hotkey::RetryPassEnd::NextPass);

    // The retry sends the file from the disk. The double was never reached by the first attempt,
    // so this is its first request.
    EXPECT_EQ(service.requests("/dictate").at(0).part("file")->data, vesk_test::read_file(takes[0]));
    const auto saved = history();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].text, "Sent again.");
    EXPECT_EQ(saved[0].recording, takes[0].string());
    // The length comes through the retry row, which stored it when the take was queued.
    EXPECT_EQ(saved[0].duration_ms, 1000);
    EXPECT_TRUE(retries().empty());
    // A retried take is not typed, as the user may be somewhere else by now. The pages learn of
    // the new row from this single event.
    EXPECT_EQ(events_named("history-changed").size(), 1u);
}

// The recordings folder fills up: a take that no longer fits is typed all
// the same, one that failed to send is not promised to be sent again, the
// takes already saved stay whole, and with room again the next take is
// saved and queued as usual.
TEST_F(PipelineTest, ATakeTheFullDiskCannotHoldIsNeverPromisedAndTheNextOneIsSaved) {
    const auto folder = shell.paths.data_dir / "recordings";
    SmallDisk disk(folder, 256 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small disk needs root";
    // Kept because offline() overwrites the variable, and the last line of the test puts it back.
    const std::string service_url = service.base_url();
    const auto offline = [] {
        ServiceDouble gone;
        setenv("VESK_PLINOX_API_URL", gone.base_url().c_str(), 1);
    };

    // The first take is saved while there is room. Its bytes are the reference for the later check
    // that a full disk does not damage earlier files.
    service.queue("/dictate", Reply::json(200, R"({"text":"Before."})"));
    hotkey::hotkey_transcription_task(app(), voiced(3.0));
    const auto before = take_files(folder);
    ASSERT_EQ(before.size(), 1u);
    const std::string before_bytes = vesk_test::read_file(before[0]);

    // One page of room: the take's write stops part way.
    disk.fill(4096);
    // The service still answers, so this take shows the disk problem alone. The next one adds the
    // lost connection.
    service.queue("/dictate", Reply::json(200, R"({"text":"Still typed."})"));
    hotkey::hotkey_transcription_task(app(), voiced(3.0));
    EXPECT_TRUE(logs.contains("failed: No space left on device")) << "the failed save is logged";
    EXPECT_TRUE(pasted());
    ASSERT_EQ(history().size(), 2u);
    EXPECT_EQ(history()[1].text, "Still typed.");
    EXPECT_EQ(history()[1].recording, std::nullopt);

    offline();
    hotkey::hotkey_transcription_task(app(), voiced(3.0));
    // The usual offline message would tell the user that the take is kept. With neither file nor
    // queue row the message says instead that it was not saved.
    EXPECT_EQ(events_named("recording-error"),
              (std::vector<Event>{{"recording-error", "No internet connection. " + std::string(hotkey::k_msg_take_not_saved)}}));
    EXPECT_TRUE(retries().empty()) << "nothing is queued for a take that is not on the disk";
    // The whole listing is compared, so both a leftover of the two failed saves and a loss of the
    // first file would show.
    EXPECT_EQ(take_files(folder), before) << "no half-written take is left behind";
    EXPECT_EQ(vesk_test::read_file(before[0]), before_bytes);

    // Room again: the next failed take is saved, queued and promised.
    disk.make_room();
    // The service is still unreachable at this point, so the take fails again, but now it can be
    // saved and queued.
    hotkey::hotkey_transcription_task(app(), voiced(3.0));
    EXPECT_EQ(events_named("recording-error").back().payload, std::string(hotkey::k_msg_offline));
    const auto after = take_files(folder);
    ASSERT_EQ(after.size(), 2u);
    ASSERT_EQ(retries().size(), 1u);
    // Relies on take names sorting by age: after[0] is the first take, after[1] the new one.
    EXPECT_EQ(retries()[0].path, after[1].string());
    setenv("VESK_PLINOX_API_URL", service_url.c_str(), 1);
}

// A take saved on the disk whose retry row cannot be written (config.db
// full) is not promised either.
TEST_F(PipelineTest, ATakeWhoseRetryRowCannotBeWrittenIsNeverPromised) {
    // Makes every insert into the retry table fail with the text SQLite uses for a full database,
    // without having to fill one. The file itself can be written normally.
    sql("CREATE TRIGGER full_retries BEFORE INSERT ON dictation_retries "
        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    {
        ServiceDouble gone;
        setenv("VESK_PLINOX_API_URL", gone.base_url().c_str(), 1);
    }
    hotkey::hotkey_transcription_task(app(), voiced(1.0));
    EXPECT_EQ(events_named("recording-error"),
              (std::vector<Event>{{"recording-error", "No internet connection. " + std::string(hotkey::k_msg_take_not_saved)}}));
    // The reason for the missing row has to be in the log, since the user is told only that the
    // take was not saved.
    EXPECT_TRUE(logs.contains("[retry] take not queued: "));
    EXPECT_TRUE(retries().empty());
}

struct FailureCase {
    const char* name;
    std::vector<Reply> replies;
    std::string message;
    bool kept;
};

class RequestFailureTest : public PipelineTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RequestFailureTest, KeepsTheTakeOnlyForFailuresThatMayPass) {
    const auto& c = GetParam();
    // Each attempt takes one reply from the queue. When it is empty the double answers with its
    // default text "hello world", so a case has to queue a failure for every attempt the pipeline
    // makes.
    for (const auto& r : c.replies) service.queue("/dictate", r);
    auto result = hotkey::run_dictation_pipeline(app(), voiced(1.0));

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
    EXPECT_EQ(retries().size(), c.kept ? 1u : 0u);
    // The log states the decision in both directions, so a take that was dropped can be told from
    // one whose queueing was never reached.
    EXPECT_TRUE(logs.contains(c.kept ? "[retry] take queued: true" : "[retry] take queued: false"));
    EXPECT_TRUE(history().empty());
    // The upload note is written for a kept take as well as for one that is given up.
    EXPECT_EQ(uploads().at(0).meta["reason"], "dictate_error");
}

// A 502 and a lost connection may pass, so the take is kept. A 400 would meet the same take again
// with the same refusal, so it is not. The dropped connection is queued three times to cover the
// repeated attempts.
INSTANTIATE_TEST_SUITE_P(
    Failures, RequestFailureTest,
    ::testing::Values(
        FailureCase{"service_busy", {Reply::error(502, "asr_failed")}, std::string(hotkey::k_msg_service_busy), true},
        FailureCase{"connection_dropped",
                    {Reply::dropped(), Reply::dropped(), Reply::dropped()},
                    std::string(hotkey::k_msg_unreachable),
                    true},
        FailureCase{"refused_request",
                    {Reply::error(400, "bad_request")},
                    "Proxy dictate error (400 Bad Request): bad_request",
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PipelineTest, WordsFromAServerElsewhereAreNeverTyped) {
    ServiceDouble elsewhere;
    // Were the redirect followed, this server would answer with perfectly valid text, so the test
    // can only pass if the request stops at the first server.
    elsewhere.set_default("/dictate", Reply::json(200, R"({"text":"Not your words."})"));
    service.set_default("/dictate", Reply::redirect(elsewhere.base_url() + "/dictate"));

    auto result = hotkey::run_dictation_pipeline(app(), voiced(1.0));

    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find(vesk_lib::api::k_cross_origin_redirect), std::string::npos) << result.error();
    EXPECT_FALSE(pasted());
    EXPECT_TRUE(history().empty());
    // A redirect says nothing about the session, so it must not sign the user out.
    EXPECT_TRUE(signed_in());
    // The other server has seen no request at all, which means neither the recording nor the token
    // went to it.
    EXPECT_TRUE(elsewhere.all_requests().empty());
}

// ------------------------------------------------------------ outages

enum class Answering { Service, GpuEndpoint, ClosedPortHolding401 };

// One answer and all that follows from it. `kept` and `signed_in_after` are separate because they
// do not move together: a 400 drops the take but keeps the session, and a 401 from the service
// costs both.
struct OutageCase {
    const char* name;
    Reply reply;  // every attempt's answer
    Answering answering;
    std::string message;  // what the user is told
    bool kept;
    bool signed_in_after;
};

class OutageTest : public PipelineTest, public ::testing::WithParamInterface<OutageCase> {};

TEST_P(OutageTest, TheAnswerDecidesTheMessageTheTakeAndTheSession) {
    const auto& c = GetParam();
    // The GPU endpoint is called on a different path, so the reply has to be set where that
    // provider sends its request.
    const std::string path = c.answering == Answering::GpuEndpoint ? "/v1/audio/transcriptions" : "/dictate";
    if (c.answering == Answering::GpuEndpoint) {
        setting(vesk_lib::config::k_key_dictation_provider, "gpu_direct");
        setting(vesk_lib::config::k_key_gpu_endpoint, service.base_url());
    }
    if (c.answering == Answering::ClosedPortHolding401) {
        // An address with "401" in its text on which nothing listens. The connection error may
        // quote the address, and those digits must not be read as a refused session. An empty
        // string means that no such address was found.
        const std::string closed = closed_address_holding("401");
        ASSERT_FALSE(closed.empty());
        setenv("VESK_PLINOX_API_URL", closed.c_str(), 1);
    }
    // Set as the default and not queued, so every attempt gets the same answer however many the
    // pipeline makes.
    service.set_default(path, c.reply);

    hotkey::hotkey_transcription_task(app(), voiced(1.0));

    EXPECT_EQ(events_named("recording-error"), (std::vector<Event>{{"recording-error", c.message}}));
    EXPECT_EQ(signed_in(), c.signed_in_after);
    // The request to sign in goes out exactly when the session was given up, and once.
    EXPECT_EQ(events_named("auth-required").size(), c.signed_in_after ? 0u : 1u);
    EXPECT_TRUE(logs.contains(c.kept ? "[retry] take queued: true" : "[retry] take queued: false"));
    ASSERT_EQ(retries().size(), c.kept ? 1u : 0u);
    // Without a retry row there is nothing for the worker to send, so these cases end here.
    if (!c.kept) return;

    // Back: the retry worker's next pass brings the kept take into History.
    setenv("VESK_PLINOX_API_URL", service.base_url().c_str(), 1);
    service.set_default(path, Reply::json(200, R"({"text":"Back again."})"));
    EXPECT_EQ(hotkey::run_retry_pass(app()), hotkey::RetryPassEnd::NextPass);
    const auto rows = history();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "Back again.");
    EXPECT_TRUE(retries().empty());
}

// The status code decides, not digits in a body or an address. Among the 401s only the one from
// the service itself ends the session; the GPU endpoint's leaves it alone and keeps the take. The
// quota case also checks the wording: 2000 becomes "2,000" and 2026-03-05 becomes "5 Mar".
INSTANTIATE_TEST_SUITE_P(
    Outages, OutageTest,
    ::testing::Values(
        OutageCase{"internal_error", Reply::error(500, "internal"), Answering::Service,
                   std::string(hotkey::k_msg_service_busy), true, true},
        OutageCase{"unavailable", Reply::error(503, "unavailable"), Answering::Service,
                   std::string(hotkey::k_msg_service_busy), true, true},
        OutageCase{"gateway_timeout", Reply::error(504, "gateway_timeout"), Answering::Service,
                   std::string(hotkey::k_msg_service_busy), true, true},
        OutageCase{"request_timeout", Reply::error(408, "request_timeout"), Answering::Service,
                   std::string(hotkey::k_msg_service_busy), true, true},
        OutageCase{"rate_limited", Reply::error(429, "rate_limit"), Answering::Service,
                   std::string(hotkey::k_msg_rate_limited), true, true},
        OutageCase{"monthly_quota", Reply::json(402, R"({"code":"quota_exceeded","limit":2000,"resets_at":"2026-03-05"})"),
                   Answering::Service,
                   "You've used your 2,000 words for this month \u00b7 resets 5 Mar. This recording is saved.", true, true},
        OutageCase{"gpu_endpoint_refuses_the_token", Reply::error(401, "unauthorized"), Answering::GpuEndpoint,
                   "GPU transcribe error (401 Unauthorized): unauthorized", true, true},
        OutageCase{"401_in_the_body", Reply::json(400, R"({"code":"limit_401","detail":"HTTP 401"})"),
                   Answering::Service, "Proxy dictate error (400 Bad Request): limit_401", false, true},
        OutageCase{"closed_port_holding_401", Reply::dropped(), Answering::ClosedPortHolding401,
                   std::string(hotkey::k_msg_offline), true, true},
        OutageCase{"the_service_refuses_the_session", Reply::error(401, "unauthorized"), Answering::Service,
                   "Please sign in again.", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PipelineTest, TheSavedErrorIsCutToThreeHundredCharactersNotBytes) {
    // The JSON reader quotes what it read of the unfinished string: 400 two-byte letters.
    std::string letters;
    // In UTF-8 this letter is the two bytes C3 A9, so 400 of them take 800 bytes. A cut at 300
    // bytes would leave about half the characters that a cut at 300 characters does.
    for (int i = 0; i < 400; ++i) letters += "\u00e9";
    service.queue("/dictate", Reply::json(200, "{\"text\":\"" + letters));

    auto result = hotkey::run_dictation_pipeline(app(), voiced(1.0));
    ASSERT_FALSE(result);
    const std::string& error = result.error();  // no rule matches: the error text itself
    // Counts the bytes that begin a character, since UTF-8 continuation bytes have the form
    // 10xxxxxx. Of C3 A9 the first masks to C0 and counts, the second to 80 and does not.
    const auto characters = [](std::string_view t) {
        return std::count_if(t.begin(), t.end(), [](char b) { return (static_cast<unsigned char>(b) & 0xC0) != 0x80; });
    };
    // Makes sure there is something to cut. With a shorter error the checks below would say
    // nothing, and the index in the last one could point past the text.
    ASSERT_GT(characters(error), 300);

    const std::string kept = uploads().at(0).meta["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with(kept));
    EXPECT_EQ(characters(kept), 300);
    // Looks at the first byte that was left out. If it were a continuation byte, the character
    // before it would have lost its second half.
    EXPECT_NE(static_cast<unsigned char>(error[kept.size()]) & 0xC0, 0x80) << "a letter was cut in two";
}

TEST_F(PipelineTest, ARefusedSessionAsksForSignInOnTheHotkeyPath) {
    service.queue("/dictate", Reply::error(401, "unauthorized"));
    hotkey::hotkey_transcription_task(app(), voiced(1.0));

    EXPECT_EQ(events_named("recording-error"), (std::vector<Event>{{"recording-error", "Please sign in again."}}));
    ASSERT_EQ(events_named("auth-required").size(), 1u);
    // The event carries the same sentence as the error, so the page that asks for sign-in can show
    // it without text of its own.
    EXPECT_EQ(events_named("auth-required")[0].payload["message"], "Please sign in again.");
    EXPECT_FALSE(signed_in());
    // The service itself refused the session, so the take is not put in the queue.
    EXPECT_TRUE(retries().empty());
    EXPECT_TRUE(logs.contains("Transcription refused: not signed in"));
}

TEST_F(PipelineTest, ARefusalOfTheTokenBeforeANewSignInKeepsTheNewSessionAndTheTake) {
    // The take goes out with the old token; while the service takes its
    // time to refuse it, the user signs in again.
    Reply refused = Reply::error(401, "unauthorized");
    // Opens a window of 300 ms between the arrival of the request and its refusal, in which the
    // new sign-in has to happen.
    refused.delay = 300ms;
    service.queue("/dictate", refused);
    std::thread take([&] { hotkey::hotkey_transcription_task(app(), voiced(1.0)); });
    // The count goes up when the request has arrived, which proves that it left with the old
    // token. Signing in any earlier could let the take go out with the new one.
    for (int i = 0; i < 5'000 && service.count("/dictate") == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(service.count("/dictate"), 1u);
    sign_in("tok-signed-in-again");
    take.join();

    // The refusal concerned the token that was sent. As the stored one differs by now, clearing
    // the session would throw away a sign-in the service has not refused.
    EXPECT_EQ(vesk_lib::auth::require_session_token(*state), "tok-signed-in-again");
    EXPECT_TRUE(events_named("auth-required").empty());
    EXPECT_EQ(events_named("recording-error"),
              (std::vector<Event>{{"recording-error", std::string(hotkey::k_msg_session_changed)}}));
    ASSERT_EQ(retries().size(), 1u) << "the take waits for the new session";

    service.set_default("/dictate", Reply::json(200, R"({"text":"Sent with the new session."})"));
    EXPECT_EQ(hotkey::run_retry_pass(app()), hotkey::RetryPassEnd::NextPass);
    // The retry reads the session when it sends, so the kept take goes out with the new token
    // although it was recorded under the old one.
    EXPECT_EQ(service.requests("/dictate").back().header("Authorization"), "Bearer tok-signed-in-again");
    ASSERT_EQ(history().size(), 1u);
}

TEST_F(PipelineTest, ASignedOutTakeIsNotSavedAndEachEntryPointReportsItItsWay) {
    ASSERT_TRUE(vesk_lib::auth::clear_session(*state));

    hotkey::auto_stop_transcription_task(app(), voiced(1.0));
    // An automatic stop reports the bare code "auth-required" as the payload of recording-error
    // and sends no separate event.
    EXPECT_EQ(events_named("recording-error"), (std::vector<Event>{{"recording-error", "auth-required"}}));
    EXPECT_TRUE(events_named("auth-required").empty());

    hotkey::hotkey_transcription_task(app(), voiced(1.0));
    // The hotkey path reports a readable sentence and also sends the auth-required event. back()
    // is its error, as the first one came from the automatic stop.
    EXPECT_EQ(events_named("recording-error").back().payload, "Please sign in again.");
    EXPECT_EQ(events_named("auth-required").size(), 1u);

    EXPECT_EQ(service.count("/dictate"), 0u);
    // The session is checked before anything is saved or noted, so neither of the two attempts
    // leaves a trace on the disk.
    EXPECT_TRUE(saved_takes().empty());
    EXPECT_TRUE(uploads().empty());
}

// ------------------------------------------------------------ one take at a time

TEST_F(PipelineTest, TwoTakesStoppedTogetherAreProcessedOneAtATimeInOrder) {
    constexpr auto k_answer_delay = 400ms;
    Reply slow = Reply::json(200, R"({"text":"First take."})");
    // The first answer takes long enough for the second take to be started and to queue up behind
    // it.
    slow.delay = k_answer_delay;
    service.queue("/dictate", slow);
    service.queue("/dictate", Reply::json(200, R"({"text":"Second take."})"));

    // Shared with the spawned work, so the promises stay alive for it even if a failed ASSERT
    // leaves the test body early.
    auto first_done = std::make_shared<std::promise<void>>();
    auto second_done = std::make_shared<std::promise<void>>();
    const vesk::shell::AppHandle handle = app();
    handle.runtime().spawn([handle, first_done] {
        hotkey::hotkey_transcription_task(handle, voiced(1.0));
        first_done->set_value();
    });
    // The first run holds the permit once its request is out.
    for (int i = 0; i < 2000 && service.count("/dictate") == 0; ++i) std::this_thread::sleep_for(1ms);
    handle.runtime().spawn([handle, second_done] {
        hotkey::hotkey_transcription_task(handle, voiced(2.0));
        second_done->set_value();
    });
    // Waits until the second run is queued at the permit, so the check on the busy flag below is
    // made with one run working and one waiting.
    for (int i = 0; i < 2000 && hotkey::PIPELINE_PERMIT.waiting() == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(hotkey::PIPELINE_PERMIT.waiting(), 1u);
    EXPECT_TRUE(state->transcription_busy.load());

    ASSERT_EQ(first_done->get_future().wait_for(5s), std::future_status::ready);
    ASSERT_EQ(second_done->get_future().wait_for(5s), std::future_status::ready);

    const auto requests = service.requests("/dictate");
    ASSERT_EQ(requests.size(), 2u);
    // The second request arrived at least 400 ms after the first. That is possible only if it
    // waited for the first answer, since without the permit both would go out almost together.
    EXPECT_GE(requests[1].at - requests[0].at, k_answer_delay);
    const auto rows = history();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].text, "First take.");
    // The lengths tie each text to its recording: one second got the first answer, two seconds the
    // second.
    EXPECT_EQ(rows[0].duration_ms, 1000);
    EXPECT_EQ(rows[1].text, "Second take.");
    EXPECT_EQ(rows[1].duration_ms, 2000);
    const auto complete = events_named("transcription-complete");
    ASSERT_EQ(complete.size(), 2u);
    EXPECT_EQ(complete[0].payload, "First take.");
    EXPECT_EQ(complete[1].payload, "Second take.");
    EXPECT_FALSE(state->transcription_busy.load());
}

// Commands the front end calls while takes are in flight: "get_language"
// runs on the main thread, "get_config" on a worker of the runtime; both
// read config.db.
class BusyPipelineTest : public PipelineTest {
public:
    void SetUp() override {
        PipelineTest::SetUp();
        // Lets commands that ask for an argument named "state" receive the AppState managed by the
        // application. It has to be in place before the first such command is called.
        vesk_lib::lib::register_injected_state<vesk_lib::lib::AppState>("state");
        vesk_lib::lib::register_settings_commands();
    }
    void TearDown() override {
        // Whatever a failed check left waiting goes on, so the runs can end.
        secrets->let_go();
        service.let_go();
        PipelineTest::TearDown();
    }

    // True only for a well-formed answer with "ok" set. The call returns when the command has
    // finished, so a blocked thread shows up as a call that does not come back.
    bool answers(const std::string& command) {
        const auto answer = Json::parse(shell.call("main", command), nullptr, false);
        return answer.is_object() && answer.value("ok", false);
    }
    template <class F>
    bool eventually(F condition) {
        for (int i = 0; i < 5000; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return condition();
    }
};

TEST_F(BusyPipelineTest, AKeyringThatStopsAnsweringAfterTheStartCostsNoHistoryRowAndNoMainThreadWait) {
    struct Case {
        const char* what;
        std::function<void()> keyring_turns;
    };
    const Case cases[] = {
        {"slow to answer", [&] { secrets->hold(vesk::platform::FakeSecretStore::Op::Get); }},
        {"failing", [&] { secrets->fail(vesk::platform::FakeSecretStore::Op::Get, "the keyring is locked"); }},
    };
    // Requests and events add up over both cases, as the same application serves them. This
    // counter says how many belong to the cases already done.
    std::size_t done = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes the fault of the previous case, which would otherwise disturb the reading of the
        // session below.
        secrets->let_go();
        secrets->heal();
        // The check for a single row is made in each case, so the row of the one before has to go.
        sql("DELETE FROM history");
        // The start reads the session from the keyring.
        vesk_lib::auth::apply_session_at_start(*state);
        // Holds the answer back, so the keyring can be changed while the request is known to be
        // under way.
        service.hold_answers();
        hotkey::spawn_hotkey_transcription(app(), voiced(1.0));
        ASSERT_TRUE(eventually([&] { return service.count("/dictate") == done + 1; }));
        // The keyring turns while the take is out; the history row is
        // written after the answer, for the account it was taken for.
        c.keyring_turns();
        service.let_go();

        // Asked while the keyring is slow or failing. The command needs the main thread and the
        // database, so it would hang if either were waiting for the keyring.
        EXPECT_TRUE(answers("get_language"));
        // Raises the counter and then waits for that many events, so the event of the first case
        // cannot satisfy the second.
        ASSERT_TRUE(wait_for_event("transcription-complete", ++done));
        ASSERT_EQ(history().size(), 1u);
        EXPECT_EQ(history()[0].text, "hello world");
        // A run that went back to the held keyring would still be waiting there. None is, so it
        // worked with the session read at the start.
        EXPECT_EQ(secrets->waiting(), 0) << "the run asked the keyring again";
    }
}

TEST_F(BusyPipelineTest, TakesQueuedBehindASlowServiceHoldNoWorkerAndKeepTheirOrder) {
    const std::vector<std::string> texts = {"One.", "Two.", "Three.", "Four.", "Five."};
    for (const auto& t : texts) service.queue("/dictate", Reply::json(200, R"({"text":")" + t + R"("})"));
    // Keeps the first take at the service for as long as the test needs, so the other four have to
    // queue behind it.
    service.hold_answers();
    // Longer takes first: a later, shorter one is saved sooner but keeps its place.
    for (int i = 0; i < 5; ++i) hotkey::spawn_hotkey_transcription(app(), voiced(2.5 - 0.4 * i));

    // Every take is on disk with its retry row (in flight) while it waits.
    ASSERT_TRUE(eventually([&] { return service.count("/dictate") == 1 && retries().size() == 5; }));
    // One run holds the permit while its request is out and the other four wait for it.
    EXPECT_EQ(hotkey::PIPELINE_PERMIT.waiting(), 4u);
    EXPECT_EQ(saved_takes().size(), 5u);
    // The largest possible time is never due, so the retry worker leaves these rows alone while
    // their own runs still mean to send them.
    for (const auto& row : retries()) EXPECT_EQ(row.next_try, std::numeric_limits<std::int64_t>::max()) << row.path;

    // This command needs a worker of the runtime. With five takes on a pool this small it could
    // not answer if each waiting take kept a thread.
    EXPECT_TRUE(answers("get_config"));
    EXPECT_EQ(service.count("/dictate"), 1u) << "the first take was answered before the command";

    service.let_go();
    // Both conditions are needed: the history row and the removal of the retry row together mark a
    // take as finished.
    ASSERT_TRUE(eventually([&] { return history().size() == 5 && retries().empty(); }));
    std::vector<std::string> saved;
    for (const auto& row : history()) saved.push_back(row.text);
    // The saved order is the order of starting, although the takes shrink from 2.5 s to 0.9 s and
    // the later ones were ready sooner.
    EXPECT_EQ(saved, texts);
}

TEST_F(PipelineTest, ATakeCutOffWhileItWaitsIsSentAfterTheNextStart) {
    auto earlier = hotkey::PIPELINE_PERMIT.acquire();  // an earlier take's run holds the turn
    std::stop_source quitting;
    auto ended = std::async(std::launch::async, [&] {
        // The reserved place stands behind the permit held above, so the run saves its take and
        // then waits. The stop token is its only other way out.
        return hotkey::run_dictation_pipeline(app(), voiced(1.0),
                                              {hotkey::PIPELINE_PERMIT.reserve(), quitting.get_token()});
    });
    // The row is written before the wait for the permit, so its presence shows that the run has
    // come that far. Stopping earlier would test a take that is not saved yet.
    for (int i = 0; i < 5000 && retries().empty(); ++i) std::this_thread::sleep_for(1ms);
    quitting.request_stop();
    const auto result = ended.get();
    // Released only after the run has ended, so the run must have been ended by the stop and not
    // by getting its turn.
    earlier.release();

    ASSERT_TRUE(result) << result.error();
    // Being cut off by the exit is not a failure of the take, so the result is an empty text
    // without an error.
    EXPECT_EQ(*result, "");
    EXPECT_EQ(service.count("/dictate"), 0u);
    EXPECT_TRUE(logs.contains(std::string(hotkey::k_left_to_retry_log)));
    const auto takes = saved_takes();
    ASSERT_EQ(takes.size(), 1u);
    auto rows = retries();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].path, takes[0].string());
    // Still marked as in flight, because the run left it so. Without the release below, no later
    // pass would find the row due.
    EXPECT_EQ(rows[0].next_try, std::numeric_limits<std::int64_t>::max());

    // The next start releases what the last one left in flight; the worker sends it.
    service.queue("/dictate", Reply::json(200, R"({"text":"Kept for later."})"));
    // Called as the next start would call it. No run can be active then, so a row still in flight
    // can only be a leftover and may be made due.
    hotkey::release_in_flight_takes(*state);
    EXPECT_EQ(hotkey::run_retry_pass(app()), hotkey::RetryPassEnd::NextPass);
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0].text, "Kept for later.");
    EXPECT_EQ(history()[0].recording, takes[0].string());
    EXPECT_TRUE(retries().empty());
}

// ------------------------------------------------------------ a process killed while the rows are written

// The process ends, as a kill ends it, right after one statement of the
// take's rows: the next start finds the take still queued and nowhere in
// History (never in both, which would send it again and list it twice),
// and the next write keeps it once.
struct CutOffCase {
    const char* name;
    const char* trigger;  // the statement after which the process ends
};

class RowsCutOffTest : public ::testing::TestWithParam<CutOffCase> {
protected:
    // Returns -1 for any failure, which no real count can be, so a broken query is not mistaken
    // for an empty table.
    static std::int64_t count(vesk_lib::db::Connection& conn, const std::string& sql) {
        auto stmt = conn.prepare(sql);
        if (!stmt) return -1;
        auto row = stmt->step();
        if (!row || !*row) return -1;
        auto n = stmt->get_int64(0);
        return n ? *n : -1;
    }
};

TEST_P(RowsCutOffTest, LeaveTheTakeQueuedAloneAndTheNextWriteKeepsItOnce) {
    TempDir dir;
    const std::string db = (dir / "config.db").string();
    const std::string take = (dir / "rec-1.ogg").string();
    {
        // The store is closed at the end of this block, before the fork. An SQLite connection must
        // not be carried into a child process, so parent and child each open their own.
        auto store = vesk_lib::config::open_app_db(db);
        ASSERT_TRUE(store) << store.error();
        // Brings the database to the state it has while a take is out: one row in flight and no
        // history. No audio file is needed, as only the path is stored.
        ASSERT_TRUE(vesk_lib::config::mark_retry_in_flight(store->conn, take, std::nullopt, 1000));
    }
    const hotkey::HistoryRecord record{std::nullopt, "Kept once.", "Kept once.", "en", 1000,
                                       std::filesystem::path(take)};

    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    // The child leaves through _exit alone, which skips destructors and exit handlers. That is
    // what makes it like a kill, and it keeps the child from running the rest of the test program.
    if (child == 0) {
        auto store = vesk_lib::config::open_app_db(db);
        // The exit codes tell the parent how far the child got: 2 the database did not open, 3 the
        // function or trigger could not be set up, 4 the write ran through without meeting the
        // trigger. Only 0 comes from the trigger.
        if (!store) ::_exit(2);
        auto end_process = [](sqlite3_context*, int, sqlite3_value**) { ::_exit(0); };
        // The function exists on this connection only, and the triggers are temporary, so the
        // parent's later write to the same file runs without them.
        if (sqlite3_create_function(store->conn.raw(), "end_process", 0, SQLITE_UTF8, nullptr, end_process, nullptr,
                                    nullptr) != SQLITE_OK ||
            !store->conn.execute_batch(GetParam().trigger))
            ::_exit(3);
        (void)hotkey::persist_dictation(store->conn, true, record, take);
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Guards the checks below: with any other code the process did not stop at the chosen
    // statement, and the tables would prove nothing.
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the process did not end after that statement";

    auto store = vesk_lib::config::open_app_db(db);
    ASSERT_TRUE(store) << store.error();
    // The child had changed the tables but not committed. SQLite undoes such a transaction when
    // the file is next opened, so the queue row is back and the history row is gone.
    EXPECT_EQ(count(store->conn, "SELECT COUNT(*) FROM history"), 0);
    EXPECT_EQ(count(store->conn, "SELECT COUNT(*) FROM dictation_retries"), 1);

    // The same write again, as a retry would make it. It has to work on what the cut-off left
    // behind and move the take over exactly once.
    ASSERT_TRUE(hotkey::persist_dictation(store->conn, true, record, take));
    EXPECT_EQ(count(store->conn, "SELECT COUNT(*) FROM history WHERE recording = '" + take + "'"), 1);
    EXPECT_EQ(count(store->conn, "SELECT COUNT(*) FROM history"), 1);
    EXPECT_EQ(count(store->conn, "SELECT COUNT(*) FROM dictation_retries"), 0);
}

// Ends the process after three different statements of the write. The last is the sharpest:
// history is filled and the queue row deleted, yet without the commit neither may be seen.
INSTANTIATE_TEST_SUITE_P(
    Statements, RowsCutOffTest,
    ::testing::Values(
        CutOffCase{"TheDetails",
                   "CREATE TEMP TRIGGER cut AFTER UPDATE OF raw_transcript ON history BEGIN SELECT end_process(); END"},
        CutOffCase{"TheRecordingLink",
                   "CREATE TEMP TRIGGER cut AFTER UPDATE OF recording ON history BEGIN SELECT end_process(); END"},
        CutOffCase{"TheQueueRow",
                   "CREATE TEMP TRIGGER cut AFTER DELETE ON dictation_retries BEGIN SELECT end_process(); END"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ answers that insert nothing

struct NothingCase {
    const char* name;
    std::string answer;
    float amplitude;
    std::optional<std::string> error;  // the run's error, else the empty text
    // Goes into the upload note, which is the only place where these outcomes can be told apart
    // later, as there is no history row.
    std::string reason;
    std::optional<Event> event;
};

class NothingToInsertTest : public PipelineTest, public ::testing::WithParamInterface<NothingCase> {};

TEST_P(NothingToInsertTest, WritesNoHistoryAndDropsTheRetryRow) {
    const auto& c = GetParam();
    service.queue("/dictate", Reply::json(200, c.answer));
    // The amplitude is part of the case because one guard also weighs how loud the take was, not
    // just what the service answered.
    hotkey::hotkey_transcription_task(app(), voiced(1.0, c.amplitude));

    EXPECT_FALSE(pasted());
    EXPECT_TRUE(history().empty());
    // The service did answer, so the take is finished even though nothing is typed. A row left
    // behind would send it again and get the same kind of answer.
    EXPECT_TRUE(retries().empty());
    EXPECT_EQ(uploads().at(0).meta["reason"], c.reason);
    std::vector<Event> reported;
    // Keeps the two events that tell the user how the take ended. Comparing the full list shows
    // that exactly one of them is sent.
    for (const auto& e : events())
        if (e.name == "recording-error" || e.name == "transcription-silenced") reported.push_back(e);
    if (c.event) {
        EXPECT_EQ(reported, std::vector<Event>{*c.event});
    } else {
        EXPECT_TRUE(reported.empty());
    }
    // "No speech detected" is reported but plays no error cue.
    EXPECT_TRUE(wait_for_log("[sound] stop skipped"));
    // An absent log line cannot be awaited, so the cue threads get a short while in which a wrong
    // error cue would appear.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(logs.contains("[sound] error"));
}

// The first case has text but a blank raw transcript, and the blank one decides. The quiet case
// uses 0.015 instead of 0.3, loud enough to be sent but too quiet to believe a lone "Thank you.".
// The last is an instruction with no selection to apply it to.
INSTANTIATE_TEST_SUITE_P(
    Answers, NothingToInsertTest,
    ::testing::Values(
        NothingCase{"empty_raw_transcript", R"({"text":"Something.","raw":"  "})", 0.3f, "No speech detected",
                    "empty_asr", Event{"recording-error", "No speech detected"}},
        NothingCase{"invented_thanks_on_a_quiet_take", R"({"text":"Thank you."})", 0.015f, std::nullopt, "junk_guard",
                    Event{"transcription-silenced", nullptr}},
        NothingCase{"only_the_wake_word", R"({"text":"Okay Vesk."})", 0.3f, std::nullopt, "wake_word_only",
                    Event{"transcription-silenced", nullptr}},
        NothingCase{"instruction_without_a_selection", R"({"text":"Make this more formal."})", 0.3f, std::nullopt,
                    "command_without_selection",
                    Event{"recording-error", std::string(hotkey::k_select_first_notice)}}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ spoken rewrite

struct RewriteCase {
    const char* name;
    Reply answer;
    // nullopt means that nothing may be pasted, so the selection stays as the user left it.
    std::optional<std::string> pasted_text;
    std::string result;
    Event event;
};

class SpokenRewriteTest : public PipelineTest, public ::testing::WithParamInterface<RewriteCase> {};

TEST_P(SpokenRewriteTest, ReplacesTheSelectionWithTheRewrite) {
    const auto& c = GetParam();
    // The two spaces are deliberate: one case answers with the same words and a single space. The
    // text reaches the program through the Ctrl+C that the fake keyboard plays.
    keyboard->select("the quick  draft");
    // The take is answered with an instruction. Together with a selection this leads to a second
    // request, to /rewrite, instead of typing the words.
    service.queue("/dictate", Reply::json(200, R"({"text":"Make this more formal."})"));
    service.queue("/rewrite", c.answer);

    auto result = hotkey::run_dictation_pipeline(app(), voiced(1.0));
    vesk_lib::injector::linux::wait_for_insertions();

    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, c.result);
    const auto rewrite = service.requests("/rewrite");
    ASSERT_EQ(rewrite.size(), 1u);
    // The selection is sent exactly as it was copied, with both spaces.
    EXPECT_EQ(Json::parse(rewrite[0].body)["text"], "the quick  draft");
    const auto texts = clipboard_texts();
    if (c.pasted_text) {
        // Searched for and not compared as a whole list, because the rewrite also saves and
        // restores the user's clipboard around its own work.
        EXPECT_NE(std::find(texts.begin(), texts.end(), *c.pasted_text), texts.end());
    }
    EXPECT_EQ(pasted(), c.pasted_text.has_value());
    const auto named = events_named(c.event.name);
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0], c.event);
    // An instruction is not dictated text, so it is kept out of the history, whether the rewrite
    // worked or not. The retry row is gone as well, so it will not be carried out a second time
    // later.
    EXPECT_TRUE(history().empty());
    EXPECT_TRUE(retries().empty());
    EXPECT_EQ(uploads().at(0).meta["reason"], "spoken_command");
}

// "the quick draft" differs from the selection in spacing only, so it counts as unchanged and is
// not pasted. A refused rewrite gives a notice while the run itself still succeeds with an empty
// text.
INSTANTIATE_TEST_SUITE_P(
    Rewrites, SpokenRewriteTest,
    ::testing::Values(
        RewriteCase{"pasted", Reply::json(200, R"({"text":"The final draft."})"), "The final draft.",
                    "The final draft.", Event{"transcription-complete", ""}},
        RewriteCase{"same_words_in_other_spacing", Reply::json(200, R"({"text":"the quick draft"})"), std::nullopt, "",
                    Event{"rewrite-unchanged", nullptr}},
        RewriteCase{"refused", Reply::error(400, "bad_request"), std::nullopt, "",
                    Event{"recording-error", std::string(hotkey::k_rewrite_failed_notice)}}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ where the text goes

struct TargetCase {
    const char* name;
    bool onboarded;
    bool main_in_front;
    bool quitting;
    bool expect_pasted;
    bool expect_complete;
    // The outcome named in the paste-result event; nullopt means that no such event may be sent.
    std::optional<std::string> paste_result;
};

class DeliveryTargetTest : public PipelineTest, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(DeliveryTargetTest, KeptInHistoryAndPastedOrLeftOnTheClipboard) {
    const auto& c = GetParam();
    setting(vesk_lib::config::k_key_onboarding_completed, c.onboarded ? "true" : "false");
    if (c.main_in_front) main_window_in_front();
    // Set after the start, so the application runs normally and only the delivery sees the exit.
    // TearDown clears it again for the next test.
    vesk_lib::lib::EXIT_HANDLED.store(c.quitting);

    auto result = hotkey::run_dictation_pipeline(app(), voiced(1.0));
    vesk_lib::injector::linux::wait_for_insertions();

    ASSERT_TRUE(result) << result.error();
    // No reply was queued, so this is the double's default answer.
    EXPECT_EQ(*result, "hello world");
    // The row is written in each case: where the text goes does not decide whether it is kept.
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(pasted(), c.expect_pasted);
    EXPECT_EQ(events_named("transcription-complete").size(), c.expect_complete ? 1u : 0u);
    if (!c.expect_pasted) {
        // Without a paste the text stays on the clipboard, and the user's earlier content is not
        // put back over it, so the user can still paste it by hand.
        EXPECT_EQ(clipboard->content().text, "hello world");
    }
    if (c.paste_result) {
        ASSERT_TRUE(wait_for_event("paste-result"));
        EXPECT_EQ(events_named("paste-result")[0].payload["outcome"], *c.paste_result);
    } else {
        EXPECT_TRUE(events_named("paste-result").empty());
    }
}

// Our own window takes the text only during onboarding; afterwards it reports "nowhere". While
// quitting there is neither a paste nor an event, just the history row and the clipboard.
INSTANTIATE_TEST_SUITE_P(
    Targets, DeliveryTargetTest,
    ::testing::Values(TargetCase{"another_program", true, false, false, true, true, "sent"},
                      TargetCase{"own_main_window_after_onboarding", true, true, false, false, true, "nowhere"},
                      TargetCase{"own_main_window_during_onboarding", false, true, false, true, true, "sent"},
                      TargetCase{"quitting", true, false, true, false, false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The text does not wait for the history row: the row comes after the
// paste, in one transaction with the end of the take's retry row. At the
// paste the take is committed in exactly one of them, so a kill there
// loses nothing, and a history write that fails leaves it queued.
struct RowAfterPasteCase {
    const char* name;
    const char* history_fault;  // a statement that makes the history write fail; none
    std::size_t history_rows;   // after the run
    std::size_t retry_rows;
};

class RowAfterPasteTest : public PipelineTest, public ::testing::WithParamInterface<RowAfterPasteCase> {
protected:
    // What is committed, as a kill at this moment would leave it.
    std::int64_t committed(const std::string& table) const {
        // A second, read-only connection sees committed data only. The program's own connection
        // would also show changes of a transaction that is still open.
        auto conn = vesk_lib::db::Connection::open((shell.paths.data_dir / "config.db").string(),
                                                   vesk_lib::db::OpenMode::ReadOnly);
        if (!conn) return -1;
        auto stmt = conn->prepare("SELECT COUNT(*) FROM " + table);
        if (!stmt) return -1;
        auto row = stmt->step();
        if (!row || !*row) return -1;
        auto n = stmt->get_int64(0);
        return n ? *n : -1;
    }
};

TEST_P(RowAfterPasteTest, TheTakeIsInTheRetryQueueOrInHistoryAtThePaste) {
    const auto& c = GetParam();
    // Goes through the state's connection, on purpose: a temporary trigger acts only on the
    // connection that made it, and this is the one the pipeline writes with.
    if (c.history_fault) sql(c.history_fault);
    // Empty until the paste callback runs, so a run without a paste is told from one that found
    // zero rows.
    std::optional<std::int64_t> history_at_paste, retries_at_paste;
    keyboard->on_paste([&] {
        history_at_paste = committed("history");
        retries_at_paste = committed("dictation_retries");
    });

    auto result = hotkey::run_dictation_pipeline(app(), voiced(1.0));
    vesk_lib::injector::linux::wait_for_insertions();

    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(pasted());
    ASSERT_TRUE(history_at_paste && retries_at_paste) << "no paste seen";
    // The sum has to be 1: with 0 a kill at this moment would lose the take, and with 2 it would
    // be sent again and listed twice.
    EXPECT_EQ(*history_at_paste + *retries_at_paste, 1) << "history " << *history_at_paste << ", queue "
                                                        << *retries_at_paste;
    EXPECT_EQ(history().size(), c.history_rows);
    EXPECT_EQ(retries().size(), c.retry_rows);
}

// In the normal case the row ends up in history and leaves the queue. When the history insert
// fails, the text has been pasted all the same, and the queue row survives because its removal
// belongs to the same transaction.
INSTANTIATE_TEST_SUITE_P(
    Writes, RowAfterPasteTest,
    ::testing::Values(RowAfterPasteCase{"written", nullptr, 1, 0},
                      RowAfterPasteCase{"failing", "CREATE TEMP TRIGGER fail_history BEFORE INSERT ON history "
                                                   "BEGIN SELECT RAISE(FAIL, 'disk I/O error'); END",
                                        0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefocusCase {
    const char* name;
    bool started_by_hotkey;
    bool main_in_front;
    // The windows the program itself brought to the front, in order. Empty means that it must
    // leave the focus alone.
    std::vector<std::int64_t> activations;
};

class RefocusTest : public PipelineTest, public ::testing::WithParamInterface<RefocusCase> {};

TEST_P(RefocusTest, OnlyATakeFromTheFrontEndGivesTheFocusBack) {
    const auto& c = GetParam();
    state->started_by_hotkey.store(c.started_by_hotkey);
    // The window that had the focus when the take began, stored as its handle in decimal text:
    // "4242".
    state->focus_window_key.set(std::to_string(k_editor_window));
    if (c.main_in_front) main_window_in_front();

    ASSERT_TRUE(hotkey::run_dictation_pipeline(app(), voiced(1.0)));
    EXPECT_EQ(windows->activations(), c.activations);
    // Onboarding is not marked as completed here, so even the hotkey case, with our own window
    // still in front, gets its paste.
    EXPECT_TRUE(pasted());
}

// The focus moves in one case of three: the take was started from our own page and our window is
// still in front. If the editor is already there nothing needs doing, and a hotkey take never took
// the focus away.
INSTANTIATE_TEST_SUITE_P(
    Starts, RefocusTest,
    ::testing::Values(RefocusCase{"front_end_take_while_our_window_is_in_front", false, true, {k_editor_window}},
                      RefocusCase{"front_end_take_with_the_editor_still_in_front", false, false, {}},
                      RefocusCase{"hotkey_take", true, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The funnel's sender for one test: answers `takes` and notes each event.
class FunnelSenderSlot {
public:
    explicit FunnelSenderSlot(bool takes) : m_takes(takes) {
        // The slot is global to the process and the lambda holds `this`, so the object has to
        // outlive every dictation that may call it.
        vesk_lib::slots::slots().send_funnel_event = [this](const vesk::shell::AppHandle&, std::string_view event,
                                                            const std::optional<std::string>& bucket) {
            // Notes the event before answering, so a declined one is recorded too. A missing
            // bucket shows as "-".
            handed.push_back(std::string(event) + " " + bucket.value_or("-"));
            return m_takes;
        };
    }
    // Empties the slot, or the next test would call into a destroyed object.
    ~FunnelSenderSlot() { vesk_lib::slots::slots().send_funnel_event = nullptr; }
    // A copy would empty the slot in its destructor while the original is still in use.
    FunnelSenderSlot(const FunnelSenderSlot&) = delete;
    FunnelSenderSlot& operator=(const FunnelSenderSlot&) = delete;

    std::vector<std::string> handed;

private:
    bool m_takes;
};

TEST_F(PipelineTest, ASecondDictationContinuesTheSentenceAndOnlyTheFirstCountsForTheFunnel) {
    // Sets the first launch to this moment, which puts the dictation into the bucket for less than
    // a minute, "lt1m".
    setting(vesk_lib::config::k_key_fr_first_launch_ms, std::to_string(vesk_lib::clock::now_ms()));
    FunnelSenderSlot sender(true);
    service.queue("/dictate", Reply::json(200, R"({"text":"First sentence."})"));
    service.queue("/dictate", Reply::json(200, R"({"text":"Second one."})"));

    ASSERT_TRUE(hotkey::run_dictation_pipeline(app(), voiced(1.0)));
    ASSERT_TRUE(hotkey::run_dictation_pipeline(app(), voiced(1.0)));
    vesk_lib::injector::linux::wait_for_insertions();

    const auto texts = clipboard_texts();
    // The second text is pasted with a leading space, so the editor reads "First sentence. Second
    // one.". The space belongs to the paste alone: history and the event below have the text
    // without it.
    EXPECT_NE(std::find(texts.begin(), texts.end(), " Second one."), texts.end());
    const auto rows = history();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].text, "Second one.");
    EXPECT_EQ(events_named("transcription-complete").back().payload, "Second one.");
    // Two dictations but one line: the first one marks the step as done and the second finds the
    // mark.
    EXPECT_EQ(logs.matching("[fr] event=first_external_dictation bucket=lt1m").size(), 1u);
    EXPECT_EQ(sender.handed, std::vector<std::string>{"first_external_dictation lt1m"});
}

TEST_F(PipelineTest, TheFirstExternalDictationIsCountedOnceEvenWhenNothingTakesItsEvent) {
    setting(vesk_lib::config::k_key_fr_first_launch_ms, std::to_string(vesk_lib::clock::now_ms()));
    service.set_default("/dictate", Reply::json(200, R"({"text":"Words."})"));
    // Asks the database for the mark itself, as it is what keeps the step from being counted
    // again, also after a restart.
    const auto marked = [this] {
        return on_db([](vesk_lib::db::Connection& c) {
                   return vesk_lib::config::get_value(c, vesk_lib::config::k_key_fr_first_external_done);
               })
            .has_value();
    };

    // A sender that declines (usage counts off, signed out): counted and
    // logged all the same.
    {
        // Limited to this block, so that its destructor has emptied the slot before the next
        // sender takes it over.
        FunnelSenderSlot declines(false);
        ASSERT_TRUE(hotkey::run_dictation_pipeline(app(), voiced(1.0)));
        EXPECT_EQ(declines.handed.size(), 1u);
        // The mark is set although the sender said no. If it depended on the answer, a later
        // dictation would be counted as the first.
        EXPECT_TRUE(marked());
    }
    // It is not handed over again once sending would be allowed.
    FunnelSenderSlot takes(true);
    ASSERT_TRUE(hotkey::run_dictation_pipeline(app(), voiced(1.0)));
    // This sender would accept, so an empty list shows that the event was not offered again.
    EXPECT_TRUE(takes.handed.empty());
    EXPECT_EQ(logs.matching("[fr] event=first_external_dictation").size(), 1u);
}

// ------------------------------------------------------------ translation

struct TranslationCase {
    const char* name;
    std::string answer;
    std::optional<std::string> label;
    std::optional<std::string> notice;
};

class TranslationTest : public PipelineTest, public ::testing::WithParamInterface<TranslationCase> {};

TEST_P(TranslationTest, ThePairTravelsWithTheTakeAndLabelsTheHistory) {
    const auto& c = GetParam();
    // The pair is global to the process and not part of the take, so TearDown clears it. Left set,
    // it would turn later tests into translations.
    vesk_lib::api::translate_pair_slot().set(std::pair<std::string, std::string>{"de", "en"});
    service.queue("/dictate", Reply::json(200, c.answer));

    ASSERT_TRUE(hotkey::run_dictation_pipeline(app(), voiced(1.0)));

    const auto request = service.requests("/dictate").at(0);
    EXPECT_EQ(request.part("plinox_translate_from")->data, "de");
    EXPECT_EQ(request.part("plinox_translate_to")->data, "en");
    ASSERT_EQ(history().size(), 1u);
    // The history is labelled by what came back, so a take the service did not translate has no
    // label, although the pair was asked for.
    EXPECT_EQ(history()[0].translation_pair, c.label);
    // The upload note records the request and therefore has the pair in both cases, written as
    // "de->en" and not as the "DE→EN" shown to the user.
    EXPECT_EQ(uploads().at(0).meta["translation_pair"], "de->en");
    const auto notices = events_named("recording-error");
    if (c.notice) {
        // The text is kept even when it was not translated. The notice is an extra, and the run
        // still succeeds.
        EXPECT_EQ(notices, (std::vector<Event>{{"recording-error", *c.notice}}));
    } else {
        EXPECT_TRUE(notices.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, TranslationTest,
    ::testing::Values(TranslationCase{"translated", R"({"text":"Good morning.","raw":"guten morgen"})", "DE→EN",
                                      std::nullopt},
                      TranslationCase{"not_translated", R"({"text":"Guten Morgen.","translated":false})", std::nullopt,
                                      std::string(hotkey::k_translation_failed_notice)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PipelineTest, AFailedTranslatedTakeKeepsItsPairInTheRetryRow) {
    vesk_lib::api::translate_pair_slot().set(std::pair<std::string, std::string>{"de", "en"});
    service.queue("/dictate", Reply::error(502, "asr_failed"));
    ASSERT_FALSE(hotkey::run_dictation_pipeline(app(), voiced(1.0)));
    ASSERT_EQ(retries().size(), 1u);
    // The row has to carry the pair itself: by the time the worker sends the take, the global pair
    // may have been changed or cleared.
    EXPECT_EQ(retries()[0].translate, "de->en");
}

}  // namespace
