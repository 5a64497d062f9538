// The scripted audio layer: other tests trust it to behave as a device does,
// so these check the parts where a slip would hide a fault elsewhere.
#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fake/fake_audio.h"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;
using Dir = FakeStreamDirection;

// Pairs the owned stream with the host's id for it. The id stays usable after the stream is
// destroyed, which lets a test ask the host what became of it.
struct Built {
    std::unique_ptr<AudioStream> stream;
    FakeAudioHost::StreamId id = 0;
};

// Builds an input stream on the device with the given id. The listed device objects are not
// matched by id directly: a stream is built on one, and the host is then asked which device its
// newest stream belongs to. A stream on another device is destroyed at the end of its turn of the
// loop.
Built build_input(FakeAudioHost& host, FakeAudioHost::DeviceId device_id, StreamConfig config, InputData data,
                  StreamErrorHandler on_error = [](const std::string&) {}) {
    auto devices = host.input_devices();
    EXPECT_TRUE(devices);
    for (auto& d : *devices) {
        auto built = host.build_input_stream(*d, config, std::move(data), std::move(on_error));
        auto last = host.last_stream(Dir::Input);
        auto info = last ? host.stream(*last) : std::nullopt;
        if (built && info && info->device == device_id) return {std::move(*built), *last};
    }
    // The ASSERT macros work only in functions returning void, so the failure is recorded here and
    // a Built with a null stream is returned.
    ADD_FAILURE() << "device not listed";
    return {};
}

TEST(FakeAudioConversion, FloatsBecomeEachFormatsOwnSamples) {
    struct Case {
        SampleFormat format;
        float in;
        long double expected;  // the stored value, read back in its own type
    };
    // Signed formats scale by half their range and clip at the top: for I16, 0.5 gives 16384 and
    // 1.0 would give 32768, so it is stored as 32767. Unsigned formats add the midpoint, so
    // silence is 32768 in U16 and 128 in U8. The 64-bit expectations are powers of two, which a
    // long double holds exactly even where it is no wider than a double.
    const Case cases[] = {
        {SampleFormat::I16, 0.5f, 16384},          {SampleFormat::I16, -1.0f, -32768},
        {SampleFormat::I16, 1.0f, 32767},          {SampleFormat::I16, 3.0f / 32768, 3},
        {SampleFormat::U16, 0.0f, 32768},          {SampleFormat::U16, -1.0f, 0},
        {SampleFormat::U16, 1.0f, 65535},          {SampleFormat::I8, -0.5f, -64},
        {SampleFormat::U8, 0.0f, 128},             {SampleFormat::U8, 2.0f, 255},
        {SampleFormat::I32, 0.5f, 1073741824},     {SampleFormat::I32, 1.0f, 2147483647},
        {SampleFormat::U32, -1.0f, 0},             {SampleFormat::I64, -1.0f, -9223372036854775807.0L - 1},
        {SampleFormat::U64, 0.0f, 9223372036854775808.0L},
        {SampleFormat::F32, -0.25f, -0.25L},       {SampleFormat::F64, 0.75f, 0.75L},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(sample_format_name(c.format)) + " from " + std::to_string(c.in));
        auto bytes = fake_encode_f32(std::span(&c.in, 1), c.format);
        // This must stop the test on a mismatch, because the copy below reads as many bytes as the
        // stored type has.
        ASSERT_EQ(bytes.size(), sample_format_bytes(c.format));
        long double stored = 0;
        // The argument only selects the type T. Copying the bytes avoids reading them through a
        // pointer of another type.
        auto read = [&]<class T>(T) {
            T v;
            std::memcpy(&v, bytes.data(), sizeof v);
            stored = static_cast<long double>(v);
        };
        switch (c.format) {
            case SampleFormat::I8: read(std::int8_t{}); break;
            case SampleFormat::I16: read(std::int16_t{}); break;
            case SampleFormat::I32: read(std::int32_t{}); break;
            case SampleFormat::I64: read(std::int64_t{}); break;
            case SampleFormat::U8: read(std::uint8_t{}); break;
            case SampleFormat::U16: read(std::uint16_t{}); break;
            case SampleFormat::U32: read(std::uint32_t{}); break;
            case SampleFormat::U64: read(std::uint64_t{}); break;
            case SampleFormat::F32: read(float{}); break;
            case SampleFormat::F64: read(double{}); break;
        }
        EXPECT_EQ(stored, c.expected);
        // Decoding gives the float back wherever the format can hold it.
        if (std::abs(c.in) <= 1.0f && c.in != 1.0f) {
            // Full scale and beyond are left out because clipping loses them: 2.0 is stored in U8
            // as 255, which reads back as 127/128.
            EXPECT_FLOAT_EQ(fake_decode_f32(bytes, c.format)[0], c.in);
        }
    }
}

// Each test gets a fresh fixture, so streams, counters and scripted failures do not carry over.
// The host must be declared before mic, whose initializer calls it.
class FakeAudio : public ::testing::Test {
protected:
    FakeAudioHost host;
    FakeAudioHost::DeviceId mic = host.add_input({.name = "Mic"});
    const StreamConfig i16_stereo{.sample_rate = 16000, .channels = 2, .format = SampleFormat::I16};
};

TEST_F(FakeAudio, BlocksArriveOnThePushersThreadOnlyWhilePlaying) {
    std::vector<std::int16_t> got;
    std::thread::id ran_on;
    // The count is in samples, not frames: the one stereo frame pushed below arrives as 2.
    auto built = build_input(host, mic, i16_stereo, [&](const void* data, std::size_t samples) {
        ran_on = std::this_thread::get_id();
        auto* s = static_cast<const std::int16_t*>(data);
        got.assign(s, s + samples);
    });
    const float block[] = {0.5f, -0.5f};

    EXPECT_FALSE(host.push_f32(built.id, block)) << "delivered before play()";
    ASSERT_TRUE(built.stream->play());
    std::thread pusher([&] { EXPECT_TRUE(host.push_f32(built.id, block)); });
    // The id has to be read before join(), after which the thread object no longer has it.
    auto pusher_id = pusher.get_id();
    pusher.join();
    EXPECT_EQ(ran_on, pusher_id);
    EXPECT_EQ(got, (std::vector<std::int16_t>{16384, -16384}));

    ASSERT_TRUE(built.stream->pause());
    got.clear();
    EXPECT_FALSE(host.push_f32(built.id, block));
    EXPECT_TRUE(got.empty());
    // Three blocks were pushed, but only the one sent while playing is counted.
    EXPECT_EQ(host.stream(built.id)->blocks, 1u);
}

TEST_F(FakeAudio, DestroyingAStreamWaitsForItsRunningCallbackAndReleasesIt) {
    std::promise<void> entered;
    std::atomic<bool> finished{false};
    // Once the local pointer is reset, the callback holds the only owning reference, so the weak
    // pointer expires exactly when the callback is destroyed.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    auto built = build_input(host, mic, i16_stereo, [&, token](const void*, std::size_t) {
        entered.set_value();
        std::this_thread::sleep_for(100ms);
        finished = true;
    });
    token.reset();
    ASSERT_TRUE(built.stream->play());
    const float block[] = {0.0f, 0.0f};
    std::thread pusher([&] { host.push_f32(built.id, block); });
    // Waits until the callback is running; otherwise the stream could be destroyed before the push
    // began and the test would prove nothing.
    entered.get_future().wait();

    built.stream.reset();
    // Checked before the pusher is joined, since the join would itself wait for the callback and
    // hide a destructor that returned early.
    EXPECT_TRUE(finished) << "the destructor returned while the callback still ran";
    EXPECT_TRUE(watch.expired()) << "the data callback outlived its stream";
    pusher.join();
    EXPECT_FALSE(host.push_f32(built.id, block));
    // The host still knows the id of a destroyed stream: it refuses blocks and errors for it and
    // reports its last state.
    EXPECT_FALSE(host.raise_error(built.id, "late"));
    EXPECT_EQ(host.stream(built.id)->state, FakeStreamState::Destroyed);
}

TEST_F(FakeAudio, UnpluggingStopsTheDevicesStreams) {
    auto other = host.add_input({.name = "Other"});
    host.set_default_input(mic);
    std::vector<std::string> errors;
    auto loud = build_input(
        host, mic, i16_stereo, [](const void*, std::size_t) {},
        [&](const std::string& e) { errors.push_back(e); });
    auto quiet_errors = 0;
    auto on_other = build_input(
        host, other, i16_stereo, [](const void*, std::size_t) {}, [&](const std::string&) { ++quiet_errors; });
    ASSERT_TRUE(loud.stream->play());
    ASSERT_TRUE(on_other.stream->play());
    // Taken before the unplug, because afterwards the host has no default input to hand out.
    auto device = host.default_input_device();

    host.remove_device(mic);
    host.remove_device(other, FakeUnplug::Silent);

    EXPECT_EQ(errors, std::vector<std::string>{k_fake_unplugged});
    EXPECT_EQ(quiet_errors, 0);
    const float block[] = {0.1f, 0.1f};
    // This stream was playing when its device went silently, so the refused block shows that it
    // stopped.
    EXPECT_FALSE(host.push_f32(on_other.id, block));
    EXPECT_FALSE(loud.stream->pause());
    EXPECT_EQ(host.input_devices()->size(), 0u);
    EXPECT_EQ(host.default_input_device(), nullptr);
    EXPECT_EQ(device->default_input_config().error(), k_fake_not_connected);
    // The handlers can be null because no stream is expected to come of this call.
    EXPECT_FALSE(host.build_input_stream(*device, i16_stereo, nullptr, nullptr));
    EXPECT_EQ(device->name(), "Mic") << "a device object keeps its name after the unplug";
}

TEST_F(FakeAudio, AHeldPlayReturnsOnlyAfterRelease) {
    auto built = build_input(host, mic, i16_stereo, [](const void*, std::size_t) {});
    host.hold_play();
    // The play() call blocks while held, so it needs its own thread. Without the async policy it
    // could be deferred until get(), and the wait for the held call would run out.
    auto play = std::async(std::launch::async, [&] { return built.stream->play(); });
    ASSERT_TRUE(host.wait_for_held_play(2s));
    EXPECT_EQ(play.wait_for(50ms), std::future_status::timeout);
    // A held stream does not count as playing until the release lets its play() finish.
    EXPECT_EQ(host.playing_streams(Dir::Input), 0u);
    host.release_play();
    EXPECT_TRUE(play.get());
    EXPECT_EQ(host.playing_streams(Dir::Input), 1u);
}

TEST_F(FakeAudio, PeaksCountStreamsThatOverlapped) {
    {
        // The inner scope destroys this stream before the second is built, so two streams have
        // played but never together, and the peak stays 1.
        auto first = build_input(host, mic, i16_stereo, [](const void*, std::size_t) {});
        ASSERT_TRUE(first.stream->play());
    }
    auto second = build_input(host, mic, i16_stereo, [](const void*, std::size_t) {});
    ASSERT_TRUE(second.stream->play());
    EXPECT_EQ(host.peak_playing_streams(Dir::Input), 1u);
    auto third = build_input(host, mic, i16_stereo, [](const void*, std::size_t) {});
    // The third stream is built but not yet started, so it raises the live peak to 2 and leaves
    // the playing peak at 1.
    EXPECT_EQ(host.peak_live_streams(Dir::Input), 2u);
    EXPECT_EQ(host.peak_playing_streams(Dir::Input), 1u);
    ASSERT_TRUE(third.stream->play());
    EXPECT_EQ(host.peak_playing_streams(Dir::Input), 2u);
}

TEST_F(FakeAudio, OutputIsPulledOnPlayAndKeptAfterTheStreamIsGone) {
    auto speaker = host.add_output({.name = "Speaker",
                                    .config = {.sample_rate = 8000, .channels = 2, .format = SampleFormat::U8}});
    host.set_default_output(speaker);
    // The length is in frames: 1500 stereo frames make the 3000 samples expected below.
    host.set_pull_on_play(1500);
    auto device = host.default_output_device();
    ASSERT_TRUE(device);
    auto config = device->default_output_config();
    ASSERT_TRUE(config);
    std::size_t calls = 0;
    bool saw_silence = true;
    auto stream = host.build_output_stream(
        *device, *config,
        [&](void* data, std::size_t samples) {
            ++calls;
            auto* s = static_cast<std::uint8_t*>(data);
            for (std::size_t i = 0; i < samples; ++i) saw_silence = saw_silence && s[i] == 128;
            // Only the first frame of each block is written.
            s[0] = s[1] = 255;
        },
        [](const std::string&) {});
    ASSERT_TRUE(stream);
    // The id is fetched while the stream exists, and the recording is read through it after the
    // stream is gone.
    auto id = *host.last_stream(Dir::Output);
    EXPECT_TRUE(host.recorded_output(id).empty());
    ASSERT_TRUE((*stream)->play());
    stream->reset();

    EXPECT_TRUE(saw_silence) << "the buffer was not silence before the callback";
    EXPECT_EQ(calls, 2u);  // 1024 + 476 frames
    auto pulled = host.recorded_output_f32(id);
    ASSERT_EQ(pulled.size(), 3000u);
    // In U8 the written 255 decodes as (255 - 128) / 128. Sample 2 belongs to the second frame,
    // which the callback left at silence, and sample 2048 opens the second block, 1024 frames of 2
    // channels in.
    EXPECT_FLOAT_EQ(pulled[0], 127.0f / 128);
    EXPECT_FLOAT_EQ(pulled[2], 0.0f);
    EXPECT_FLOAT_EQ(pulled[2048], 127.0f / 128);
}

TEST_F(FakeAudio, AnOutputIsFoundAgainByTheIdentityOfItsControl) {
    auto first = host.add_output({.name = "First"});
    host.set_default_output(first);
    auto taken = host.default_output_volume();
    ASSERT_TRUE(taken);
    EXPECT_EQ((*taken)->identity(), "First");
    // Moving the default away shows that the lookup below goes by identity and not by whichever
    // output is current.
    host.set_default_output(host.add_output({.name = "Second"}));
    auto again = host.output_volume("First");
    ASSERT_TRUE(again);
    ASSERT_TRUE((*again)->set_mute(true));
    EXPECT_TRUE(host.muted(first));

    host.remove_device(first);
    EXPECT_EQ(host.output_volume("First").error(), k_fake_not_connected);
    // The second output is still connected, so this error can only come from the scripted failure.
    host.set_volume_failures({.open = "denied"});
    EXPECT_EQ(host.output_volume("Second").error(), "denied");
}

TEST_F(FakeAudio, TheVolumeControlStaysOnTheOutputItWasTakenFrom) {
    auto first = host.add_output({.name = "First"});
    auto second = host.add_output({.name = "Second"});
    // Adding outputs does not choose a default; one has to be set first.
    EXPECT_EQ(host.default_output_volume().error(), k_fake_no_output);
    host.set_default_output(first);
    auto volume = host.default_output_volume();
    ASSERT_TRUE(volume);
    host.set_default_output(second);
    ASSERT_TRUE((*volume)->set_mute(true));
    EXPECT_TRUE(host.muted(first));
    EXPECT_FALSE(host.muted(second));

    // Only reading is made to fail. The write after it still succeeds, and the host's log for the
    // first output holds both writes in order.
    host.set_volume_failures({.read = "denied"});
    EXPECT_EQ((*volume)->mute().error(), "denied");
    ASSERT_TRUE((*volume)->set_mute(false));
    EXPECT_EQ(host.mute_writes(first), (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace vesk::platform
