/*
 * Drives the microphone capture against a fake audio host: tests add devices, push blocks of
 * samples and raise errors, then check the takes, the device choice, the requested fragments, the
 * logs and the recorded diagnostics. The AudioTest fixture installs the host, the diagnostics slot
 * and, where asked, a manual clock in process-wide places and takes them out again in TearDown.
 * Streams come up and reopen on threads of the capture, so tests either hold the stream at play
 * and release it, or poll until a state is reached. The later tests cover meeting taps, which
 * share the stream with takes, and takes that are encoded while they record.
 */
#include "audio/capture.h"
#include "slots/slots.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "audio/encoder.h"
#include "audio/inputs.h"
#include "platform/fake/fake_audio.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "util/clock.h"

namespace {

using namespace std::chrono_literals;
using namespace vesk_lib;
using namespace vesk_lib::audio;
using vesk_lib::slots::DiagnosticsEvent;
using vesk::platform::FakeAudioHost;
using vesk::platform::FakeDeviceSpec;
using vesk::platform::FakeStreamDirection;
using vesk::platform::FakeStreamState;
using vesk::platform::SampleFormat;

FakeDeviceSpec mic(std::string name, std::uint32_t rate = 48000, std::uint16_t channels = 1,
                   SampleFormat format = SampleFormat::F32) {
    return {.name = std::move(name), .config = {.sample_rate = rate, .channels = channels, .format = format}};
}

using vesk_test::eventually;

// A test that needs time to pass calls use_manual_clock() before it starts a stream and moves the
// clock itself; the others run on real time and poll with eventually().
class AudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        host = std::make_shared<FakeAudioHost>();
        vesk::platform::install_audio_host(host);
        // Diagnostics can be recorded on a stream thread while the test reads them, hence the
        // mutex. The callback holds `this`, so TearDown has to clear it before the fixture goes
        // away.
        slots::slots().record_diagnostics = [this](const DiagnosticsEvent& e) {
            std::lock_guard lock(diag_mutex);
            diagnostics.push_back(e);
        };
    }
    void TearDown() override {
        // The capture goes first, while the host, the clock and the diagnostics slot are still in
        // place for threads that are ending.
        capture.reset();
        if (manual) {
            // Lets the supervisors that poll the test clock see their stop.
            for (int i = 0; i < 300; ++i) {
                // 300 steps of 10 ms move the test clock by 3 seconds, with a short real pause
                // after each so that the threads can run. The system clock comes back only
                // afterwards; a thread asleep on the manual clock would otherwise have nobody to
                // wake it.
                manual->advance(10ms);
                std::this_thread::sleep_for(200us);
            }
            clock::install_clock(std::make_shared<clock::SystemClock>());
        } else {
            std::this_thread::sleep_for(20ms);
        }
        slots::slots().record_diagnostics = nullptr;
        vesk::platform::install_audio_host(nullptr);
    }
    void use_manual_clock() {
        manual = std::make_shared<clock::ManualClock>();
        clock::install_clock(manual);
    }
    // Moves the test clock in 10 ms steps until `pred` holds. With a thread
    // to follow, each step first waits until that thread sleeps on the test
    // clock until a later step (or `pred` holds), so the clock never runs
    // ahead of the thread under test, however busy the machine.
    template <class Pred>
    bool advance_until(Pred pred, std::chrono::milliseconds limit,
                       const std::atomic<std::thread::id>* follow = nullptr) {
        // The condition is checked before each step and both ends of the range count: a limit of
        // 5000 ms makes 501 steps and moves the clock by 5010 ms if the condition stays false.
        for (auto moved = 0ms; moved <= limit; moved += 10ms) {
            if (pred()) return true;
            // The id is read anew at each poll because the followed thread stores it only once it
            // runs. If that thread neither sleeps on the clock nor meets the condition within 60
            // real seconds, the clock stops moving and the last result is returned.
            if (follow && !eventually([&] { return pred() || manual->waits_for_advance(follow->load()); }, 60s, 1ms))
                return pred();
            manual->advance(10ms);
            // Real time for the other threads under test (the stream's
            // supervisor) to reach their next wait.
            std::this_thread::sleep_for(2ms);
        }
        return pred();
    }
    // Runs `f` on a thread of its own, whose id `id` holds once it runs.
    template <class F>
    auto aside(F f, std::atomic<std::thread::id>& id) {
        // `id` is held by reference and must outlive the thread. The lambda is mutable so that it
        // can call an `f` whose call operator is not const.
        return std::async(std::launch::async, [f = std::move(f), &id]() mutable {
            id.store(std::this_thread::get_id());
            return f();
        });
    }
    // On the test clock a start waits on that clock, so it runs aside while the clock moves.
    template <class F>
    auto on_manual(F f) {
        std::atomic<std::thread::id> id;
        auto call = aside(std::move(f), id);
        // The limit must be longer than the longest wait inside `f`. If it ran out first, get()
        // below would block on a thread that sleeps on a clock nobody moves.
        EXPECT_TRUE(advance_until([&] { return call.wait_for(0ms) == std::future_status::ready; }, 12000ms, &id));
        return call.get();
    }
    // Returns a copy made under the lock, so a test can walk the list while a stream thread adds
    // to it.
    std::vector<DiagnosticsEvent> diag() {
        std::lock_guard lock(diag_mutex);
        return diagnostics;
    }
    std::size_t playing() { return host->playing_streams(FakeStreamDirection::Input); }
    // Starts a take on its own thread on the default microphone `d`, whose
    // stream is held while it comes up; returns once the start waits on it.
    std::future<Status> start_take_while_the_stream_is_held(FakeAudioHost::DeviceId d) {
        host->set_default_input(d);
        host->hold_play();
        auto start = std::async(std::launch::async, [&] { return capture->start_recording(); });
        // This is an EXPECT because an ASSERT returns without a value and cannot be used in a
        // function that returns one. The same holds for the other helpers here that return
        // something.
        EXPECT_TRUE(host->wait_for_held_play(2000ms));
        return start;
    }
    // Lets the held stream come up and deliver its first block.
    void release_the_stream(FakeAudioHost::DeviceId d) {
        // The order matters: the block is pushed once the stream plays. The start of a take also
        // waits for a first block, and without one it would return only at its one-second limit.
        host->release_play();
        EXPECT_TRUE(eventually([&] { return playing() == 1; }));
        push(d, 480);
    }
    std::size_t live() { return host->live_streams(FakeStreamDirection::Input); }
    // `samples` counts single values, not frames: on a stereo device 960 values are 480 frames,
    // which reach the capture's users as 480 mono samples.
    void push(FakeAudioHost::DeviceId device, std::size_t samples, float value = 0.25f) {
        std::vector<float> block(samples, value);
        host->push_f32_to_device(device, block);
    }

    std::shared_ptr<FakeAudioHost> host;
    std::shared_ptr<clock::ManualClock> manual;
    // Created with the fixture, before SetUp installs the host, so creating a capture must not
    // need an audio host.
    std::shared_ptr<capture::AudioCapture> capture = capture::new_audio_capture();
    vesk_test::LogCapture logs;
    std::mutex diag_mutex;
    std::vector<DiagnosticsEvent> diagnostics;
};

// ---------------------------------------------------------------- inputs

TEST_F(AudioTest, InputsListingSkipsRepeatsAndUnreadableNames) {
    auto a = host->add_input(mic("Built-in"));
    host->add_input(mic("USB Mic"));
    // The same name a second time. The list keeps the first entry, which is also the default
    // device, so the default mark stays with it.
    host->add_input(mic("Built-in"));
    host->add_input({.name = "Broken", .name_error = "no name"});
    host->set_default_input(a);
    EXPECT_EQ(inputs::list_input_devices(),
              (std::vector<inputs::InputDevice>{{"Built-in", "Built-in", true}, {"USB Mic", "USB Mic", false}}));
    EXPECT_EQ(inputs::serialize_input_devices(inputs::list_input_devices()).dump(),
              R"([{"id":"Built-in","name":"Built-in","default":true},{"id":"USB Mic","name":"USB Mic","default":false}])");

    // With no readable name for the default device there is nothing to match against, so no entry
    // is marked, not even the other device called Built-in.
    host->set_name_error(a, "unreadable");
    EXPECT_EQ(inputs::default_input_name(), std::nullopt);
    for (const auto& d : inputs::list_input_devices()) EXPECT_FALSE(d.is_default) << d.name;

    host->set_list_error("listing failed");
    EXPECT_TRUE(inputs::list_input_devices().empty());
}

TEST_F(AudioTest, InputsOpenFailuresCarryTheirTexts) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::optional<std::string> device;
        std::string want;
    };
    // Each row gives the exact text a user would see. Names are matched with their case, so `usb
    // mic` does not find `USB Mic`, and the error repeats the name as it was asked for. A format
    // the capture cannot read is refused by name.
    const Case cases[] = {
        {"no default device", [] {}, std::nullopt, "No input device available"},
        {"name not connected", [&] { host->add_input(mic("USB Mic")); }, "usb mic", "usb mic is not connected"},
        {"list failure by name", [&] { host->set_list_error("list broke"); }, "USB Mic", "list broke"},
        {"config failure",
         [&] { host->set_default_input(host->add_input({.name = "M", .config_error = "denied"})); }, std::nullopt,
         "No default input config: denied. Check microphone permission in Settings → Privacy & security → "
         "Microphone."},
        {"unsupported format", [&] { host->set_default_input(host->add_input(mic("M", 48000, 1, SampleFormat::U8))); },
         std::nullopt, "Unsupported sample format: U8"},
        {"build failure",
         [&] {
             auto d = host->add_input(mic("M"));
             host->set_default_input(d);
             host->set_failures(d, {.build = "no build"});
         },
         std::nullopt, "Failed to build input stream: no build"},
        {"start failure",
         [&] {
             auto d = host->add_input(mic("M"));
             host->set_default_input(d);
             host->set_failures(d, {.play = "no play"});
         },
         std::nullopt, "Failed to start stream: no play"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new host for each row, so that devices and failures set up by one case do not change
        // the error of the next.
        host = std::make_shared<FakeAudioHost>();
        vesk::platform::install_audio_host(host);
        c.setup();
        // The token is copied into the factory and into the callback that the factory returns.
        // Once the test drops its own copy, the weak pointer expires only if the failed open kept
        // neither of them.
        auto token = std::make_shared<int>(0);
        std::weak_ptr<int> watch = token;
        int called = 0;
        auto opened = inputs::open_input_stream(
            c.device, [&, token](std::uint32_t, std::uint16_t) { return [&, token](std::span<const float>) { ++called; }; },
            [] {});
        token.reset();
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), c.want);
        EXPECT_TRUE(watch.expired()) << "nothing of a failed open remains";
        EXPECT_EQ(called, 0);
        EXPECT_EQ(live(), 0u);
    }
}

TEST_F(AudioTest, InputsOpenDeliversFloatsAndReportsErrorsOnce) {
    auto d = host->add_input(mic("Desk", 16000, 2, SampleFormat::I16));
    host->add_input(mic("Desk", 44100));  // a second device of the same name is never opened by it
    // A device whose name cannot be read must not stop the search for another one by name.
    host->set_name_error(host->add_input(mic("Nameless")), "unreadable");
    std::vector<float> seen;
    int errors = 0;
    std::uint32_t factory_rate = 0;
    auto opened = inputs::open_input_stream(
        "Desk",
        [&](std::uint32_t rate, std::uint16_t) {
            factory_rate = rate;
            // The factory is called with the rate of the opened device and returns the callback
            // for its blocks, so a consumer knows the rate before the first sample.
            return [&](std::span<const float> b) { seen.assign(b.begin(), b.end()); };
        },
        [&] { ++errors; });
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->device, "Desk");
    EXPECT_EQ(opened->sample_rate, 16000u);
    EXPECT_EQ(opened->channels, 2);
    EXPECT_EQ(factory_rate, 16000u);
    EXPECT_TRUE(logs.contains("[audio] input Desk: 16000 Hz, 2 ch, I16"));
    // One stereo frame, which arrives interleaved and as floats. A 16-bit sample holds both values
    // exactly, so they can be compared for equality.
    host->push_f32_to_device(d, std::vector<float>{0.5f, -0.25f});
    EXPECT_EQ(seen, (std::vector<float>{0.5f, -0.25f}));

    host->raise_error(*host->last_stream(FakeStreamDirection::Input), "gone");
    EXPECT_EQ(errors, 1);
    EXPECT_TRUE(logs.contains("[ERROR] [audio] stream error: gone"));

    // Stopping cannot fail for its caller: an error from the pause ends up as a warning in the
    // log.
    host->set_failures(d, {.pause = "cannot pause"});
    inputs::stop_input(*opened->stream);
    EXPECT_TRUE(logs.contains("[WARN] [audio] stopping the input failed: cannot pause"));

    // A device without a readable name opened as the default is "<unknown>".
    auto unnamed = host->add_input(mic("x"));
    host->set_name_error(unnamed, "unreadable");
    host->set_default_input(unnamed);
    auto fallback = inputs::open_input_stream(std::nullopt, {}, {});
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->device, "<unknown>");
}

TEST_F(AudioTest, DeviceLostRecordsAndAsksForReopen) {
    auto channel = std::make_shared<inputs::ControlChannel>();
    auto lost = inputs::on_input_device_lost(channel);
    lost();
    lost();
    // Two losses give two requests, which are not merged, and the third read finds the channel
    // empty. The zero wait turns each read into a plain poll.
    EXPECT_EQ(channel->receive_for(0ms), inputs::ControlMessage::Reopen);
    EXPECT_EQ(channel->receive_for(0ms), inputs::ControlMessage::Reopen);
    EXPECT_EQ(channel->receive_for(0ms), std::nullopt);
    ASSERT_EQ(diag().size(), 2u);
    EXPECT_EQ(diag()[0].title, "the input device failed (unplugged or lost)");
    EXPECT_TRUE(diag()[0].with_context);
}

// ---------------------------------------------------------------- metering

TEST(CaptureMeter, LevelAndPeakTable) {
    // Returns `n` samples that are silent before index `loud_from` and 1.0 from there on.
    auto ramp = [](std::size_t n, std::size_t loud_from) {
        std::vector<float> v(n, 0.0f);
        for (std::size_t i = loud_from; i < n; ++i) v[i] = 1.0f;
        return v;
    };
    struct Case {
        const char* name;
        std::vector<float> block;
        std::uint32_t level;
        float peak;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The level is the RMS of the whole block times 10000, cut to an integer and capped at 10000.
    // With 160 loud samples of 480 it is the root of 1/3, 5773.5, so 5773; with 121 of 441 it is
    // 5238. The peak is the largest RMS of windows of 320 samples that start 160 apart and is not
    // capped, and a block shorter than one window is measured whole. A block with a value that is
    // not a number reads as silence.
    const Case cases[] = {
        {"full scale", {1.0f, -1.0f, 1.0f, -1.0f}, 10000, 1.0f},
        {"silence", std::vector<float>(480, 0.0f), 0, 0.0f},
        {"one sample", {-0.5f}, 5000, 0.5f},
        {"above full scale clamps the level", {2.0f, 2.0f}, 10000, 2.0f},
        // 480 samples: windows 0..319 and 160..479; the last 160 are loud, so the best window has half.
        {"two windows", ramp(480, 320), 5773, std::sqrt(0.5f)},
        // 441 samples: one window 0..319; the loud tail counts only for the level.
        {"tail outside the window", ramp(441, 320), 5238, 0.0f},
        {"not a number", {nan, 0.5f}, 0, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = capture::meter_block(c.block);
        EXPECT_EQ(m.level, c.level);
        EXPECT_FLOAT_EQ(m.peak, c.peak);
    }
}

TEST(CaptureMeter, PreRollLimitByRate) {
    // The pre-roll is 0.6 seconds at the given rate, so 44100 Hz gives 26460 samples. A rate of 0,
    // before a stream is known, gives an empty ring.
    const std::pair<std::uint32_t, std::size_t> cases[] = {
        {8000, 4800}, {16000, 9600}, {44100, 26460}, {48000, 28800}, {96000, 57600}, {0, 0}};
    for (auto [rate, want] : cases) EXPECT_EQ(capture::pre_roll_limit(rate), want) << rate;
}

TEST(CaptureMeter, RingKeepsTheNewestSamplesInOrder) {
    capture::PreRollRing ring;
    std::vector<float> all;
    for (int block = 0; block < 7; ++block) {
        std::vector<float> b(3);
        for (int i = 0; i < 3; ++i) b[i] = static_cast<float>(block * 3 + i);
        all.insert(all.end(), b.begin(), b.end());
        ring.push(b, 5);
    }
    // Seven blocks of three are the values 0 to 20; with a limit of 5 the ring ends with 16 to 20.
    EXPECT_EQ(ring.to_vector(), std::vector<float>(all.end() - 5, all.end()));
    ring.push(std::vector<float>{100, 101}, 3);  // a lower limit after a reopen trims
    EXPECT_EQ(ring.to_vector(), (std::vector<float>{20, 100, 101}));
    ring.push(std::vector<float>(10, 7.0f), 4);  // a block longer than the limit
    EXPECT_EQ(ring.to_vector(), std::vector<float>(4, 7.0f));
}

// ---------------------------------------------------------------- stream lifecycle

TEST_F(AudioTest, TwoQuickStartsStartOneSupervisor) {
    host->set_default_input(host->add_input(mic("Built-in")));
    host->hold_play();
    auto first = std::async(std::launch::async, [&] { return capture->ensure_stream(); });
    ASSERT_TRUE(host->wait_for_held_play(2000ms));
    // The second caller gets success for a start that is still under way. It does not wait for the
    // outcome, so success from ensure_stream() alone does not prove that a stream plays.
    EXPECT_TRUE(capture->ensure_stream()) << "the second returns before the stream is up";
    host->release_play();
    EXPECT_TRUE(first.get());
    EXPECT_EQ(host->calls().build_input_stream, 1u);
    EXPECT_EQ(playing(), 1u);
    // The supervisor logs once the stream is up, on its own thread.
    bool logged = false;
    // Polls for up to 2 seconds, since ensure_stream() can return before the supervisor has
    // written its line.
    for (int i = 0; i < 200 && !logged; ++i) {
        logged = logs.contains("[audio] Always-on stream up; pre-roll buffer = 0.60s");
        if (!logged) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(logged);
}

TEST_F(AudioTest, NoDeviceFailsAndTheNextTakeTriesAgain) {
    auto started = capture->start_recording();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "No input device available");
    // A failed start has to give up both the stream and the claim on the take; otherwise the retry
    // below would be answered with "Already recording".
    EXPECT_FALSE(capture->stream_started());
    EXPECT_FALSE(capture->recording());

    auto d = host->add_input(mic("Built-in"));
    host->set_default_input(d);
    ASSERT_TRUE(capture->ensure_stream());
    // The block is pushed first so that the start of the take finds one already delivered and has
    // no need to wait for it.
    push(d, 480);
    EXPECT_TRUE(capture->start_recording());
    EXPECT_TRUE(capture->recording());
}

TEST_F(AudioTest, StreamErrorReopensOnTheDefaultAndRecordsIt) {
    auto builtin = host->add_input(mic("Built-in"));
    auto usb = host->add_input(mic("USB Mic", 16000));
    host->set_default_input(builtin);
    capture->set_chosen_device("USB Mic");
    ASSERT_TRUE(capture->ensure_stream());
    EXPECT_EQ(capture->device_choice(), (capture::DeviceChoice{"USB Mic", "USB Mic", false}));
    EXPECT_EQ(capture->sample_rate(), 16000u);

    // The chosen microphone is gone when the stream is reopened, so the default one is opened and
    // the choice is kept: `chosen` stays USB Mic while `fell_back` tells that another device is
    // active. The sample rate follows the device, from 16000 to 48000.
    host->remove_device(usb);  // raises the stream error
    ASSERT_TRUE(eventually([&] { return capture->device_choice().active == "Built-in"; }));
    EXPECT_TRUE(capture->device_choice().fell_back);
    EXPECT_EQ(capture->sample_rate(), 48000u);
    EXPECT_TRUE(logs.contains("[audio] reopening the input"));
    EXPECT_TRUE(logs.contains("[audio] the chosen microphone is unavailable (USB Mic is not connected)"));
    EXPECT_TRUE(eventually([&] { return live() == 1; }));
    ASSERT_FALSE(diag().empty());
    EXPECT_EQ(diag()[0].top_frame, "audio::inputs");
}

TEST_F(AudioTest, SilenceReopensOnlyAfterTheStreamHasDelivered) {
    use_manual_clock();
    auto d = host->add_input(mic("Built-in"));
    host->set_default_input(d);
    ASSERT_TRUE(on_manual([&] { return capture->ensure_stream(); }));
    // Never delivered: the silence rule leaves it alone.
    advance_until([] { return false; }, 5000ms);
    EXPECT_EQ(host->calls().build_input_stream, 1u);

    // One block is enough to arm the silence rule. No more follow, so within 6 seconds of test
    // time the supervisor must build a second stream.
    push(d, 480);
    ASSERT_TRUE(advance_until([&] { return host->calls().build_input_stream == 2; }, 6000ms));
    EXPECT_TRUE(logs.contains("[audio] the input delivered nothing for"));
    bool recorded = false;
    for (auto& e : diag()) recorded = recorded || e.title == "the input went silent: reopening";
    EXPECT_TRUE(recorded);
    EXPECT_TRUE(eventually([&] { return live() == 1; }));
}

TEST_F(AudioTest, RateChangeDuringATakeKeepsItsDuration) {
    auto d = host->add_input(mic("Built-in", 44100));
    host->set_default_input(d);
    ASSERT_TRUE(capture->ensure_stream());
    push(d, 441);
    ASSERT_TRUE(capture->start_recording());
    for (int i = 0; i < 100; ++i) push(d, 441);
    // The pre-roll block and 100 later blocks make 44541 samples, which is 1.01 seconds at 44100
    // Hz. At 48000 Hz the same duration takes about 48480 samples.
    const std::size_t before = 441 + 44100;

    host->set_config(d, {.sample_rate = 48000, .channels = 1, .format = SampleFormat::F32});
    host->raise_error(*host->last_stream(FakeStreamDirection::Input), "format changed");
    ASSERT_TRUE(eventually([&] { return capture->sample_rate() == 48000 && playing() == 1; }));
    // The log line tells that the old samples are converted. The next block must come after that,
    // or it could not be told which rate it was counted at.
    ASSERT_TRUE(eventually([&] { return logs.contains("samples of the take resampled"); }));
    push(d, 480, 0.75f);

    auto take = capture->stop_recording();
    ASSERT_TRUE(take);
    const std::vector<float> old_part(before, 0.25f);
    const std::size_t converted = capture::resample_linear(old_part, 44100, 48000).size();
    ASSERT_EQ(take->size(), converted + 480);
    EXPECT_FLOAT_EQ(take->back(), 0.75f);
    // Interpolating between equal values gives that value again, so the last converted sample is
    // still 0.25 and the new stream's 0.75 begins right after it.
    EXPECT_FLOAT_EQ((*take)[converted - 1], 0.25f);
    EXPECT_TRUE(logs.contains(fmt::format("[audio] {} samples of the take resampled 44100 -> 48000 Hz", before)));
    EXPECT_EQ(capture->pre_roll_size(), 480u) << "the ring keeps only the new stream's samples";
}

TEST_F(AudioTest, LateStartAfterTheTimeOutNeverLeavesASecondStream) {
    use_manual_clock();
    host->set_default_input(host->add_input(mic("Built-in")));
    host->hold_play();
    auto late = std::async(std::launch::async, [&] { return capture->ensure_stream(); });
    ASSERT_TRUE(host->wait_for_held_play(2000ms));
    // The first start gives up while its stream is still held. It must leave stream_started()
    // false, since that is what lets the next start begin.
    ASSERT_TRUE(advance_until([&] { return late.wait_for(0ms) == std::future_status::ready; }, 7000ms));
    auto timed_out = late.get();
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), "Timed out starting audio stream");
    EXPECT_FALSE(capture->stream_started());

    // A new start while the old one's stream is still coming up.
    auto fresh = std::async(std::launch::async, [&] { return capture->ensure_stream(); });
    // The hold ends only after the second stream is built, so the late stream comes up while a
    // newer start exists. It has to notice that its own start is over and stop itself, leaving one
    // live stream.
    ASSERT_TRUE(eventually([&] { return host->calls().build_input_stream == 2; }));
    host->release_play();
    ASSERT_TRUE(advance_until([&] { return fresh.wait_for(0ms) == std::future_status::ready; }, 3000ms));
    EXPECT_TRUE(fresh.get());
    ASSERT_TRUE(eventually([&] { return live() == 1; }));
    auto streams = host->streams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].state, FakeStreamState::Destroyed) << "the late stream is stopped";
    EXPECT_EQ(streams[1].state, FakeStreamState::Playing);
    EXPECT_TRUE(logs.contains("came up after its start had ended"));
}

TEST_F(AudioTest, CloseDuringAStartIsCarriedOut) {
    host->set_default_input(host->add_input(mic("Built-in")));
    host->hold_play();
    auto start = std::async(std::launch::async, [&] { return capture->ensure_stream(); });
    ASSERT_TRUE(host->wait_for_held_play(2000ms));
    // The close arrives before there is a stream to stop, so it has to be remembered. The start
    // still reports success, and the stream is stopped right after it came up.
    capture->close_stream_if_idle();
    host->release_play();
    EXPECT_TRUE(start.get());
    EXPECT_FALSE(capture->stream_started());
    EXPECT_TRUE(eventually([&] { return live() == 0; }));
    EXPECT_TRUE(eventually([&] { return logs.contains("[audio] Always-on stream stopped"); }));
    // And the capture starts afresh afterwards.
    EXPECT_TRUE(capture->ensure_stream());
    EXPECT_TRUE(eventually([&] { return playing() == 1; }));
}

TEST_F(AudioTest, OverlappingTakeStartsOneWins) {
    auto d = host->add_input(mic("Built-in"));
    host->set_default_input(d);
    host->hold_play();
    auto first = std::async(std::launch::async, [&] { return capture->start_recording(); });
    ASSERT_TRUE(host->wait_for_held_play(2000ms));
    // The first start has claimed the take but its stream is not up yet. The claim alone turns the
    // second away, which keeps two callers from sharing one take.
    auto second = capture->start_recording();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Already recording");
    host->release_play();
    ASSERT_TRUE(eventually([&] { return playing() == 1; }));
    push(d, 480);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(capture->recording());
    auto stopped = capture->stop_recording();
    ASSERT_TRUE(stopped);
    auto again = capture->stop_recording();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Not recording");
}

// A take has two stages. It is claimed as soon as start_recording() begins, which blocks other
// starts and keeps the stream open, and it records once the stream is up and has delivered.
// Callers that show or time a take must read recording(), not the claim.
TEST_F(AudioTest, AColdStartReportsRecordingOnlyOnceTheStreamIsUp) {
    const auto d = host->add_input(mic("Built-in"));
    auto start = start_take_while_the_stream_is_held(d);

    // What the pill, the watchdog and the speaker mute read: no take yet.
    EXPECT_FALSE(capture->recording());
    EXPECT_FALSE(capture->recording_elapsed().has_value());
    // The claim still holds the stream and turns a second start away.
    EXPECT_TRUE(capture->take_claimed());
    EXPECT_EQ(capture->start_recording().error(), "Already recording");
    capture->close_stream_if_idle();
    EXPECT_TRUE(logs.contains("[audio] stream kept open: a take is recording"));
    EXPECT_FALSE(capture->release_stream_after_meeting(false));

    release_the_stream(d);
    ASSERT_TRUE(start.get());
    EXPECT_TRUE(capture->recording());
    EXPECT_TRUE(capture->recording_elapsed().has_value());
    EXPECT_TRUE(capture->stream_started());
}

TEST_F(AudioTest, ATakesStartWakesWhoWaitsForItAndAStopRequestEndsTheWait) {
    std::stop_source stopped;
    auto gives_up = std::async(std::launch::async, [&] { return capture->wait_until_recording(stopped.get_token()); });
    // The request may come before the other thread has begun to wait or while it waits; both must
    // give false and neither may hang.
    stopped.request_stop();
    EXPECT_FALSE(gives_up.get());

    const auto d = host->add_input(mic("Built-in"));
    std::stop_source never;
    auto waiter = std::async(std::launch::async, [&] { return capture->wait_until_recording(never.get_token()); });
    auto start = start_take_while_the_stream_is_held(d);
    // Claimed but not yet recording: the waiter still waits.
    EXPECT_EQ(waiter.wait_for(0ms), std::future_status::timeout);
    release_the_stream(d);
    ASSERT_TRUE(start.get());
    EXPECT_TRUE(waiter.get());
    // With a take running the answer comes at once.
    EXPECT_TRUE(capture->wait_until_recording(never.get_token()));
}

TEST_F(AudioTest, AStopDuringAColdStartEndsTheTakeBeforeItRecords) {
    const auto d = host->add_input(mic("Built-in"));
    auto start = start_take_while_the_stream_is_held(d);
    // Stopping a claimed take succeeds with no samples and releases the claim. The start that is
    // still waiting then finds its claim gone: it returns success as well, but must not begin to
    // record.
    auto stopped = capture->stop_recording();
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->empty());
    EXPECT_FALSE(capture->take_claimed());

    release_the_stream(d);
    EXPECT_TRUE(start.get());
    EXPECT_FALSE(capture->recording()) << "nobody would stop a take that started after its stop";
    EXPECT_EQ(capture->stop_recording().error(), "Not recording");
}

TEST_F(AudioTest, AMicrophoneChosenWhileTheStreamStartsIsOpenedWhenItIsUp) {
    host->set_default_input(host->add_input(mic("Built-in")));
    host->add_input(mic("USB Mic", 16000));
    host->hold_play();
    auto start = std::async(std::launch::async, [&] { return capture->ensure_stream(); });
    // The first pass has read the choice and is opening the default.
    ASSERT_TRUE(host->wait_for_held_play(2000ms));
    capture->set_chosen_device("USB Mic");
    host->release_play();
    EXPECT_TRUE(start.get());
    // The change is noticed after the first stream is up, so the default microphone is opened for
    // a moment and then replaced. The test polls because the switch happens on the stream's
    // thread.
    ASSERT_TRUE(eventually([&] { return capture->device_choice().active == "USB Mic"; }));
    EXPECT_EQ(capture->device_choice(), (capture::DeviceChoice{"USB Mic", "USB Mic", false}));
    EXPECT_EQ(capture->sample_rate(), 16000u);
    EXPECT_TRUE(eventually([&] { return live() == 1; }));
}

TEST_F(AudioTest, TakeIsPreRollThenEveryLaterBlock) {
    auto d = host->add_input(mic("Built-in", 48000));
    host->set_default_input(d);
    ASSERT_TRUE(capture->ensure_stream());
    // 100 blocks of 480 are one second at 48000 Hz, of which the ring keeps the newest 0.6
    // seconds, 28800 samples.
    for (int i = 0; i < 100; ++i) push(d, 480, 0.1f);
    EXPECT_EQ(capture->pre_roll_size(), 28800u);
    EXPECT_GT(capture->level(), 0u);
    // take_peak() returns the peak and sets it back to zero, so it has to be read before peak(),
    // which then finds 0.
    EXPECT_NEAR(capture->take_peak(), 0.1f, 1e-6f);
    EXPECT_FLOAT_EQ(capture->peak(), 0.0f) << "the watchdog's exchange resets it";

    ASSERT_TRUE(capture->start_recording());
    EXPECT_TRUE(logs.contains("[audio] start_recording (pre-roll = 28800 samples ≈ 600ms)"));
    EXPECT_TRUE(capture->recording_elapsed().has_value());
    push(d, 480, 0.5f);
    push(d, 0);  // an empty block changes nothing
    auto take = capture->stop_recording();
    ASSERT_TRUE(take);
    // The take is the whole pre-roll plus the one block pushed after the start, 29280 samples. Its
    // first value comes from before the start, its last from after it.
    ASSERT_EQ(take->size(), 28800u + 480u);
    EXPECT_FLOAT_EQ(take->front(), 0.1f);
    EXPECT_FLOAT_EQ(take->back(), 0.5f);
    EXPECT_EQ(capture->level(), 0u);
    EXPECT_FALSE(capture->recording_elapsed().has_value());
    EXPECT_TRUE(logs.contains("[audio] stop_recording: 29280 samples captured"));
}

TEST_F(AudioTest, TakeWithoutFirstBlockStartsAfterOneSecond) {
    use_manual_clock();
    host->set_default_input(host->add_input(mic("Built-in")));
    // Longer than the start can wait on the clock (the stream's limits, then
    // the second for a block), so a test that gives up never leaves the
    // start asleep on a clock nobody moves.
    std::atomic<std::thread::id> id;
    const std::int64_t t0 = manual->monotonic_ms();
    auto start = aside([&] { return capture->start_recording(); }, id);
    ASSERT_TRUE(advance_until([&] { return start.wait_for(0ms) == std::future_status::ready; }, 12000ms, &id));
    EXPECT_TRUE(start.get());
    EXPECT_GE(manual->monotonic_ms() - t0, 1000) << "it waited a second for the first block";
    EXPECT_TRUE(logs.contains("[audio] timed out waiting for first sample ("));
    bool recorded = false;
    for (auto& e : diag()) recorded = recorded || e.title == "no first sample from the microphone within 1 s";
    EXPECT_TRUE(recorded);
    // No block ever came, yet the take counts as started: stopping it succeeds with an empty list
    // and not with "Not recording".
    EXPECT_EQ(capture->stop_recording()->size(), 0u);
}

TEST_F(AudioTest, ChosenMicrophoneFallsBackAndComesBack) {
    use_manual_clock();
    host->set_default_input(host->add_input(mic("Built-in")));
    std::atomic<int> listener_calls{0};  // called from the stream thread
    capture->set_device_listener([&] { ++listener_calls; });
    capture->set_chosen_device("USB Mic");
    ASSERT_TRUE(on_manual([&] { return capture->ensure_stream(); }));
    EXPECT_EQ(capture->device_choice(), (capture::DeviceChoice{"USB Mic", "Built-in", true}));
    EXPECT_EQ(capture::serialize_device_choice(capture->device_choice()).dump(),
              R"({"chosen":"USB Mic","active":"Built-in","fell_back":true})");
    EXPECT_EQ(listener_calls, 1);

    // Nobody asks for the switch. The supervisor looks for the chosen microphone by itself while
    // another one is active, and it must find it within 4 seconds of test time.
    host->add_input(mic("USB Mic"));
    // The listener hears of the switch just after the choice is updated.
    ASSERT_TRUE(advance_until(
        [&] { return capture->device_choice().active == "USB Mic" && listener_calls.load() == 2; }, 4000ms));
    EXPECT_FALSE(capture->device_choice().fell_back);
    EXPECT_EQ(listener_calls.load(), 2);

    // The empty text means the system default again.
    capture->set_chosen_device("");
    ASSERT_TRUE(advance_until([&] { return capture->device_choice().active == "Built-in"; }, 2000ms));
    EXPECT_EQ(capture->device_choice(), (capture::DeviceChoice{std::nullopt, "Built-in", false}));
    EXPECT_EQ(capture::serialize_device_choice({}).dump(), R"({"chosen":null,"active":null,"fell_back":false})");
}

// Keeps the size of every live block but the full content of the earlier samples, since the tests
// check how often a live block comes and exactly which part of the pre-roll is handed over.
struct RecordingMeetingSink final : MeetingSink {
    struct Earlier {
        std::vector<float> samples;
        std::int64_t end_ms = 0;
    };
    std::mutex mutex;
    std::vector<std::size_t> blocks;
    std::vector<std::uint32_t> rates;
    std::vector<Earlier> earlier;
    void send_samples(std::vector<float> samples) override {
        std::lock_guard lock(mutex);
        blocks.push_back(samples.size());
    }
    void send_earlier_samples(std::vector<float> samples, std::int64_t end_ms) override {
        std::lock_guard lock(mutex);
        earlier.push_back({std::move(samples), end_ms});
    }
    void send_source_rate(std::uint32_t rate) override {
        std::lock_guard lock(mutex);
        rates.push_back(rate);
    }
};

// ---------------------------------------------------------------- fragment

using Fragments = std::vector<std::chrono::milliseconds>;
constexpr auto k_idle = capture::k_idle_fragment;
constexpr auto k_small = capture::k_recording_fragment;

TEST_F(AudioTest, ANewStreamIsAskedForTheFragmentOfWhatRecordsThen) {
    struct Case {
        const char* name;
        bool take;    // a take runs when the stream comes up
        bool reopen;  // the stream is a reopen of an idle one
        Fragments expected;
    };
    const Case cases[] = {
        {"opened idle", false, false, {k_idle}},
        {"opened by a take", true, false, {k_small}},
        {"reopened while idle", false, true, {k_idle}},
        {"reopened during a take", true, true, {k_small}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs a capture with no stream, because the fragment asked for at opening is
        // what is tested.
        capture = capture::new_audio_capture();
        const auto d = host->add_input(mic(c.name));
        host->set_default_input(d);
        if (c.reopen) {
            ASSERT_TRUE(capture->ensure_stream());
            push(d, 480);
        }
        if (c.take && c.reopen) {
            ASSERT_TRUE(capture->start_recording());
        } else if (c.take) {
            auto start = start_take_while_the_stream_is_held(d);
            release_the_stream(d);
            ASSERT_TRUE(start.get());
        } else if (!c.reopen) {
            ASSERT_TRUE(capture->ensure_stream());
        }
        // Remembers the stream from before the error. After a reopen the test waits for a
        // different stream that has asked for its fragment; otherwise it would check the old one.
        const auto first = *host->last_stream(FakeStreamDirection::Input);
        if (c.reopen) host->raise_error(first, "the device changed its format");
        ASSERT_TRUE(eventually([&] {
            const auto last = *host->last_stream(FakeStreamDirection::Input);
            return (!c.reopen || last != first) && !host->stream(last)->fragments.empty();
        }));
        // The list holds the whole history of that stream. One entry means that the right fragment
        // was asked for at once, with no wrong one corrected later.
        EXPECT_EQ(host->stream(*host->last_stream(FakeStreamDirection::Input))->fragments, c.expected);
        // The take has to end first, since a claimed take keeps the stream open and the close
        // would be refused.
        if (c.take) ASSERT_TRUE(capture->stop_recording());
        capture->close_stream_if_idle();
        ASSERT_TRUE(eventually([&] { return live() == 0; }));
    }
}

TEST_F(AudioTest, TheFragmentIsLargeOnlyWhileNothingRecords) {
    const auto d = host->add_input(mic("Built-in", 48000));
    host->set_default_input(d);
    ASSERT_TRUE(capture->ensure_stream());
    // Returns every fragment the newest stream was asked for, oldest first, so each check below
    // also shows that no extra request was made.
    auto fragments = [&] { return host->stream(*host->last_stream(FakeStreamDirection::Input))->fragments; };
    ASSERT_TRUE(eventually([&] { return fragments() == Fragments{k_idle}; }));
    // Idle blocks of 200 ms: the pre-roll keeps the newest three of them.
    for (float v : {0.1f, 0.2f, 0.3f, 0.4f}) push(d, 9600, v);

    ASSERT_TRUE(capture->start_recording());
    EXPECT_EQ(fragments(), (Fragments{k_idle, k_small})) << "asked for by the time the take has started";
    push(d, 960, 0.9f);
    auto take = capture->stop_recording();
    ASSERT_TRUE(take);
    EXPECT_EQ(fragments(), (Fragments{k_idle, k_small, k_idle}));
    // Four idle blocks of 9600 are 38400 samples and the ring keeps 28800 of them, so the block of
    // 0.1 has dropped out and the take begins with 0.2. The 960 samples recorded after the start
    // follow.
    ASSERT_EQ(take->size(), 28800u + 960u);
    EXPECT_FLOAT_EQ(take->front(), 0.2f);
    EXPECT_FLOAT_EQ((*take)[28799], 0.4f);
    EXPECT_FLOAT_EQ(take->back(), 0.9f);

    // A meeting records too; the meeting side ends it by detaching its tap,
    // which the supervisor notices at its next watch step.
    auto slot = capture->attach_meeting_tap(std::make_shared<RecordingMeetingSink>(), clock::now_ms());
    ASSERT_TRUE(slot);
    EXPECT_EQ(fragments(), (Fragments{k_idle, k_small, k_idle, k_small}));
    ASSERT_TRUE(capture->start_recording());
    ASSERT_TRUE(capture->stop_recording());
    EXPECT_EQ(fragments().back(), k_small) << "the meeting still records after the take";
    capture::detach_meeting_tap(*slot);
    // The history grew by one entry only. The take that ran during the meeting added none, since
    // the fragment was already small when it started and had to stay small when it ended.
    EXPECT_TRUE(eventually([&] { return fragments() == Fragments{k_idle, k_small, k_idle, k_small, k_idle}; }));

    // A released take does not wait for the sound server: the supervisor is
    // asked to change the fragment, and the stream is back at the idle one.
    ASSERT_TRUE(capture->start_recording());
    push(d, 960, 0.5f);
    // stop_recording() above had the idle fragment back by the time it returned. stop_take()
    // leaves that to the supervisor, so here the test has to poll.
    auto released = capture->stop_take();
    ASSERT_TRUE(released);
    EXPECT_FALSE(released->empty());
    EXPECT_TRUE(eventually(
        [&] { return fragments() == Fragments{k_idle, k_small, k_idle, k_small, k_idle, k_small, k_idle}; }));
}

TEST_F(AudioTest, MeetingTapGetsEveryBlockAndHoldsTheStreamOpen) {
    auto d = host->add_input(mic("Built-in", 48000, 2));
    host->set_default_input(d);
    auto sink = std::make_shared<RecordingMeetingSink>();
    auto slot = capture->attach_meeting_tap(sink, clock::now_ms());
    ASSERT_TRUE(slot);
    push(d, 960);
    push(d, 0);
    // The 960 interleaved values of the stereo device arrive as 480 mono samples. An empty block
    // is passed on too, so a sink must accept zero samples.
    EXPECT_EQ(sink->blocks, (std::vector<std::size_t>{480, 0}));
    EXPECT_EQ(sink->rates.front(), 48000u);

    ASSERT_TRUE(capture->start_recording());
    capture->close_stream_if_idle();
    // With both a meeting and a take active the log names the meeting, and the missing second line
    // shows that just one reason is given.
    EXPECT_TRUE(logs.contains("[audio] stream kept open: a meeting is recording"));
    EXPECT_FALSE(logs.contains("a take is recording"));
    EXPECT_FALSE(capture->release_stream_after_meeting(false));
    ASSERT_TRUE(capture->stop_recording());
    capture::detach_meeting_tap(*slot);
    // The argument decides what happens once no tap is left: true keeps the stream running, false
    // stops it. The answer tells whether this call stopped it, so a repeated call returns false.
    EXPECT_FALSE(capture->release_stream_after_meeting(true));
    EXPECT_TRUE(capture->stream_started());
    EXPECT_TRUE(capture->release_stream_after_meeting(false));
    EXPECT_FALSE(capture->stream_started());
    // The pre-roll is emptied with the stream, so a later take cannot begin with sound from before
    // the stop.
    EXPECT_EQ(capture->pre_roll_size(), 0u);
    EXPECT_FALSE(capture->release_stream_after_meeting(false));
    EXPECT_TRUE(eventually([&] { return live() == 0; }));
}

// A meeting that attaches some time after its start gets what the
// microphone heard since the start from the pre-roll, then each later block
// once.
TEST_F(AudioTest, AMeetingTapBeginsWithThePreRollHeardSinceTheMeetingStarted) {
    struct Case {
        const char* name;
        std::int64_t since;            // ms after the third block arrived
        std::vector<float> expected;   // the earlier samples, 10 per ms
    };
    // Blocks of 10 ms at 10 kHz, one every 10 ms: 0.1, 0.2, then 0.3.
    auto values = [](std::initializer_list<std::pair<float, std::size_t>> runs) {
        std::vector<float> out;
        for (auto [v, n] : runs) out.insert(out.end(), n, v);
        return out;
    };
    const Case cases[] = {
        {"started halfway through the second block", -15, values({{0.2f, 50}, {0.3f, 100}})},
        {"started before the first block", -40, values({{0.1f, 100}, {0.2f, 100}, {0.3f, 100}})},
        {"started after the newest block", 5, {}},
    };
    use_manual_clock();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture = capture::new_audio_capture();
        const auto d = host->add_input(mic(c.name, 10000));
        host->set_default_input(d);
        ASSERT_TRUE(on_manual([&] { return capture->ensure_stream(); }));
        for (float v : {0.1f, 0.2f, 0.3f}) {
            // The clock moves before the push, so a block's arrival time marks the end of the 10
            // ms of sound it holds.
            manual->advance(10ms);
            push(d, 100, v);
        }
        const std::int64_t third_ms = clock::now_ms();
        // The tap attaches 7 ms after the third block, so an end time taken from the attach would
        // differ from the expected one. The start at +5 also lies before the attach and still
        // finds nothing newer than itself.
        manual->advance(7ms);

        auto sink = std::make_shared<RecordingMeetingSink>();
        auto guard = capture->attach_meeting_tap(sink, third_ms + c.since);
        ASSERT_TRUE(guard);
        push(d, 100, 0.4f);
        if (c.expected.empty()) {
            // With nothing to hand over the sink is not called at all; it does not get an empty
            // list.
            EXPECT_TRUE(sink->earlier.empty());
        } else {
            ASSERT_EQ(sink->earlier.size(), 1u);
            EXPECT_EQ(sink->earlier[0].samples, c.expected);
            EXPECT_EQ(sink->earlier[0].end_ms, third_ms) << "the newest of them was heard with the third block";
        }
        EXPECT_EQ(sink->blocks, (std::vector<std::size_t>{100})) << "the block after the attach, once";
        capture::detach_meeting_tap(*guard);
        capture->close_stream_if_idle();
    }
}

// A meeting's start readies the microphone: the stream runs on the small
// fragment while the start holds it and has delivered a block at that
// fragment; without a device the start's error is the answer.
TEST_F(AudioTest, AMeetingWarmUpHoldsTheSmallFragmentAndWaitsForABlock) {
    use_manual_clock();
    // The warm-up opens the stream itself when none runs, so without a device it fails with the
    // same text as any other start.
    EXPECT_EQ(on_manual([&] { return capture->warm_up_for_meeting(3000ms); }).error(),
              std::string(inputs::k_no_input_device));

    const auto d = host->add_input(mic("Built-in"));
    host->set_default_input(d);
    ASSERT_TRUE(on_manual([&] { return capture->ensure_stream(); }));
    auto fragments = [&] { return host->stream(*host->last_stream(FakeStreamDirection::Input))->fragments; };
    ASSERT_TRUE(eventually([&] { return fragments() == Fragments{k_idle}; }));
    push(d, 9600);  // an idle block, before the warm-up

    auto nothing = on_manual([&] { return capture->warm_up_for_meeting(3000ms); });
    ASSERT_TRUE(nothing);
    // Running out of time is not an error: the result still holds the stream, and `delivered`
    // tells that the microphone stayed quiet. The large block pushed earlier does not count.
    EXPECT_FALSE(nothing->delivered) << "no block came within the limit";
    // The small fragment lasts as long as the hold. Dropping the hold asks for the idle fragment
    // before reset() returns, so it can be checked at once.
    nothing.value().hold.reset();
    EXPECT_EQ(fragments(), (Fragments{k_idle, k_small, k_idle})) << "small while held, idle again after";

    std::atomic<std::thread::id> id;
    auto warming = aside([&] { return capture->warm_up_for_meeting(3000ms); }, id);
    // The block comes once the warm-up waits for it, not before it counted the blocks so far.
    ASSERT_TRUE(eventually([&] { return manual->waits_for_advance(id.load()); }));
    EXPECT_EQ(fragments().back(), k_small);
    push(d, 480);
    ASSERT_TRUE(advance_until([&] { return warming.wait_for(0ms) == std::future_status::ready; }, 1000ms, &id));
    auto warm = warming.get();
    ASSERT_TRUE(warm);
    EXPECT_TRUE(warm->delivered);
    // The warm-up has ended but its result still carries the hold, which bridges the time until
    // the meeting attaches its tap.
    EXPECT_EQ(fragments().back(), k_small) << "still held";
    warm->hold.reset();
    EXPECT_EQ(fragments().back(), k_idle);
}

// Meeting A stopped by itself and its clean-up releases A's tap only after
// meeting B attached its own: B must go on hearing the microphone.
TEST_F(AudioTest, AGuardDetachesOnlyItsOwnMeetingTap) {
    auto d = host->add_input(mic("Built-in", 48000));
    host->set_default_input(d);
    auto a = std::make_shared<RecordingMeetingSink>();
    auto b = std::make_shared<RecordingMeetingSink>();
    auto guard_a = capture->attach_meeting_tap(a, clock::now_ms());
    ASSERT_TRUE(guard_a);
    auto guard_b = capture->attach_meeting_tap(b, clock::now_ms());
    ASSERT_TRUE(guard_b);
    // The first guard is released after the second meeting took over. Releasing by "whatever is
    // attached now" would cut off the second, so a guard must act only on the tap it came with.
    capture::detach_meeting_tap(*guard_a);
    push(d, 960);
    EXPECT_TRUE(a->blocks.empty());
    EXPECT_EQ(b->blocks, (std::vector<std::size_t>{960}));
    EXPECT_FALSE(capture->release_stream_after_meeting(false)) << "B still holds the stream open";

    capture::detach_meeting_tap(*guard_b);
    push(d, 960);
    // The second block is not counted, so a detached sink gets nothing more even though the stream
    // still runs.
    EXPECT_EQ(b->blocks.size(), 1u);
    EXPECT_TRUE(capture->release_stream_after_meeting(false));
}

// ---- Takes encoded while they are recorded ----

// Counts the sinks the capture opened, and which of them are still open.
struct SinkCounts {
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
};

// Stands in for the place a live encoded take is written to. It drops the bytes and counts its own
// life: opened on construction, closed on destruction, so opened minus closed is the number of
// sinks in use.
class CountedSink final : public capture::TakeSink {
public:
    explicit CountedSink(std::shared_ptr<SinkCounts> counts) : m_counts(std::move(counts)) { ++m_counts->opened; }
    ~CountedSink() override { ++m_counts->closed; }
    Status write(std::span<const std::uint8_t>) override { return {}; }
    Result<std::filesystem::path> keep() override { return std::filesystem::path("kept.ogg"); }

private:
    std::shared_ptr<SinkCounts> m_counts;
};

class LiveTakeCaptureTest : public AudioTest {
protected:
    void SetUp() override {
        AudioTest::SetUp();
        // The opener holds its own reference to the counters, so a sink that is made or destroyed
        // late does not depend on the fixture.
        capture->set_take_sink_opener([c = counts] { return std::make_unique<CountedSink>(c); });
    }
    // Blocks of changing sizes and values, so that the stream depends on every one.
    void speak(FakeAudioHost::DeviceId d, int blocks) {
        for (int i = 0; i < blocks; ++i) {
            // The sizes run through 300, 337, 374, 411 and 448, so block edges fall at changing
            // places in the encoder's input. The offset of 131 per block shifts the wave, so a
            // lost, repeated or swapped block changes the encoded result.
            std::vector<float> block(300 + 37 * (i % 5));
            for (std::size_t k = 0; k < block.size(); ++k) block[k] = 0.2f * std::sin(0.05f * float(k + 131 * i));
            host->push_f32_to_device(d, block);
        }
    }
    // A microphone at `rate` as the default input, and a take of `blocks` recording from it.
    FakeAudioHost::DeviceId record_take(std::uint32_t rate, int blocks) {
        auto d = host->add_input(mic("Built-in", rate));
        host->set_default_input(d);
        EXPECT_TRUE(capture->ensure_stream());
        speak(d, 1);  // the first block, which a start waits for
        EXPECT_TRUE(capture->start_recording());
        speak(d, blocks);
        return d;
    }
    std::shared_ptr<SinkCounts> counts = std::make_shared<SinkCounts>();
};

TEST_F(LiveTakeCaptureTest, AStoppedTakeHandsItsRunTheStreamOfExactlyItsSamples) {
    auto d = host->add_input(mic("Built-in", 44100));
    host->set_default_input(d);
    ASSERT_TRUE(capture->ensure_stream());
    // Ten blocks are 3740 samples, well under the 26460 the ring holds at this rate, so all of
    // them belong to the take. With the 200 blocks recorded next it has 78540 samples.
    speak(d, 10);  // the pre-roll

    ASSERT_TRUE(capture->start_recording());
    speak(d, 200);
    auto take = capture->stop_take();
    ASSERT_TRUE(take);
    // A copy of the samples is not the take handed over.
    const std::vector<float> copy = *take;
    // The stream is claimed with the very list that stop_take() returned, not with equal values.
    // This keeps a caller from pairing the encoded stream with samples from somewhere else, and a
    // failed claim leaves it available.
    EXPECT_EQ(capture->claim_take_stream(copy), nullptr);
    auto live = capture->claim_take_stream(*take);
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(capture->claim_take_stream(*take), nullptr) << "claimed once";

    auto done = live->finish();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->samples, take->size());
    // The stream built up block by block must equal, byte for byte, the one made from the finished
    // take in a single pass, so it makes no difference to a reader which of the two was used.
    EXPECT_TRUE(done->stream == *capture::encode_ogg_opus(*take, 44100, 1));
    EXPECT_EQ(counts->opened.load(), 1);
}

TEST_F(LiveTakeCaptureTest, ACancelledTakeDropsItsStreamAndItsSink) {
    record_take(48000, 20);
    // Waits until the sink is open; otherwise the take could end before there was anything to
    // close, and the count below would say nothing.
    ASSERT_TRUE(eventually([&] { return counts->opened.load() == 1; }));
    auto take = capture->stop_recording();
    ASSERT_TRUE(take);
    // stop_recording() throws the live stream away, while stop_take() keeps it for a claim. The
    // sink is already destroyed when the call returns, so no polling is needed.
    EXPECT_EQ(counts->closed.load(), 1);
    EXPECT_EQ(capture->claim_take_stream(*take), nullptr);
}

TEST_F(LiveTakeCaptureTest, ATakeResampledByARateChangeIsNotEncodedLive) {
    const auto d = record_take(44100, 20);
    host->set_config(d, {.sample_rate = 48000, .channels = 1, .format = SampleFormat::F32});
    host->raise_error(*host->last_stream(FakeStreamDirection::Input), "format changed");
    ASSERT_TRUE(eventually([&] { return logs.contains("samples of the take resampled"); }));
    // The new stream must be playing before more blocks are pushed, so that the take really
    // continues at the new rate.
    ASSERT_TRUE(eventually([&] { return playing() == 1; }));
    speak(d, 5);

    auto take = capture->stop_take();
    ASSERT_TRUE(take);
    auto live = capture->claim_take_stream(*take);
    // The claim still succeeds, so a caller cannot tell from it that the live stream is unusable.
    // Only finish() reports that, and it has to be checked before its result is used.
    ASSERT_NE(live, nullptr);
    EXPECT_FALSE(live->finish()) << "its caller encodes the resampled samples instead";
}

}  // namespace
