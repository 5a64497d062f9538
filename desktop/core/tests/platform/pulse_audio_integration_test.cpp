// The PulseAudio device layer against a real, private server: what is
// listed, what a microphone stream hears, what an output stream plays, the
// default output's mute, a device or the server going away mid-stream, and
// the recording programs as call detection names them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fake/fake_audio.h"
#include "meetings/call_detection.h"
#include "platform/linux/pulse_audio.h"
#include "platform/processes.h"
#include "support/eventually.h"
#include "support/pulse_server.h"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;
using vesk_test::PulseServer;

// What one input stream delivered: the first channel as floats, plus faults
// that the layer must never show.
struct Recording {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<float> first_channel;
    std::size_t blocks = 0;
    bool partial_frame = false;
    std::vector<std::string> errors;
    std::atomic<bool> destroyed{false};
    std::atomic<int> calls_after_destroy{0};

    InputData data(StreamConfig config) {
        return [this, config](const void* block, std::size_t samples) {
            if (destroyed) ++calls_after_destroy;
            auto floats = fake_decode_f32(
                std::span(static_cast<const std::byte*>(block), samples * sample_format_bytes(config.format)),
                config.format);
            std::lock_guard lock(mutex);
            ++blocks;
            if (samples % config.channels != 0) partial_frame = true;
            for (std::size_t i = 0; i < floats.size(); i += config.channels) first_channel.push_back(floats[i]);
            changed.notify_all();
        };
    }
    StreamErrorHandler on_error() {
        return [this](const std::string& error) {
            if (destroyed) ++calls_after_destroy;
            std::lock_guard lock(mutex);
            errors.push_back(error);
            changed.notify_all();
        };
    }
    bool wait_for_error(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return !errors.empty(); });
    }
};

struct Tone {
    double frequency_hz = 0;
    double seconds = 0;
};

// The tone in a signal: its frequency from the distances between zero
// crossings, leaving out those far from the median, and its length as the sum
// of the loud half periods. A gap (the player starved on a busy machine) then
// moves neither, while audio the stream lost or delivered twice shortens or
// lengthens the tone.
Tone find_tone(const std::vector<float>& samples, double rate) {
    float peak = 0;
    for (float s : samples) peak = std::max(peak, std::abs(s));
    if (peak < 0.01f) return {};
    struct HalfPeriod {
        std::size_t length;
        float loudest;
    };
    std::vector<HalfPeriod> halves;
    std::size_t previous = 0;
    float loudest = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        loudest = std::max(loudest, std::abs(samples[i - 1]));
        if ((samples[i - 1] < 0) == (samples[i] < 0)) continue;
        if (previous) halves.push_back({i - previous, loudest});
        previous = i;
        loudest = 0;
    }
    std::vector<std::size_t> lengths;
    for (const auto& h : halves)
        if (h.loudest > peak / 2) lengths.push_back(h.length);
    if (lengths.empty()) return {};
    std::nth_element(lengths.begin(), lengths.begin() + lengths.size() / 2, lengths.end());
    const double median = static_cast<double>(lengths[lengths.size() / 2]);
    double sum = 0;
    std::size_t n = 0;
    for (auto h : lengths)
        if (h > median * 0.5 && h < median * 1.5) {
            sum += static_cast<double>(h);
            ++n;
        }
    const double half = sum / static_cast<double>(n);
    return {.frequency_hz = rate / (2 * half), .seconds = sum / rate};
}

std::vector<std::string> names_of(const std::vector<std::shared_ptr<AudioDevice>>& devices) {
    std::vector<std::string> names;
    for (const auto& d : devices) names.push_back(d->name().value_or("<unreadable>"));
    return names;
}

class PulseAudioIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PulseServer::installed()) GTEST_SKIP() << "pulseaudio is not installed";
        auto started = PulseServer::start();
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
        auto connected = PulseAudioHost::connect();
        ASSERT_TRUE(connected) << connected.error();
        host = *connected;
    }

    std::shared_ptr<AudioDevice> input_named(const std::string& name) {
        auto devices = host->input_devices();
        if (!devices) return nullptr;
        for (auto& d : *devices)
            if (d->name() == name) return d;
        return nullptr;
    }

    std::unique_ptr<PulseServer> server;
    std::shared_ptr<PulseAudioHost> host;
};

TEST_F(PulseAudioIntegration, ListsMicrophonesButNotMonitorsAndNamesTheDefault) {
    auto devices = host->input_devices();
    ASSERT_TRUE(devices) << devices.error();
    EXPECT_EQ(names_of(*devices), std::vector<std::string>{vesk_test::k_pulse_mic_name});

    auto mic = host->default_input_device();
    ASSERT_TRUE(mic);
    EXPECT_EQ(mic->name(), vesk_test::k_pulse_mic_name);
    // The server's own default format for the null sinks.
    EXPECT_EQ(mic->default_input_config(),
              (StreamConfig{.sample_rate = 44100, .channels = 2, .format = SampleFormat::I16}));
    EXPECT_FALSE(mic->default_output_config());

    auto speakers = host->default_output_device();
    ASSERT_TRUE(speakers);
    EXPECT_EQ(speakers->name(), vesk_test::k_pulse_speakers_name);
    EXPECT_EQ(speakers->default_output_config(),
              (StreamConfig{.sample_rate = 44100, .channels = 2, .format = SampleFormat::I16}));

    // A twin with the same description keeps both listed, the later one
    // told apart, and a default on it is named the same way.
    ASSERT_TRUE(server->pactl({"load-module", "module-remap-source", "master=micfeed.monitor", "source_name=mic2",
                               "source_properties=device.description=Microphone", "rate=16000", "channels=1"}));
    devices = host->input_devices();
    ASSERT_TRUE(devices) << devices.error();
    EXPECT_EQ(names_of(*devices), (std::vector<std::string>{"Microphone", "Microphone (mic2)"}));
    ASSERT_TRUE(server->pactl({"set-default-source", "mic2"}));
    mic = host->default_input_device();
    ASSERT_TRUE(mic);
    EXPECT_EQ(mic->name(), "Microphone (mic2)");
    EXPECT_EQ(mic->default_input_config(),
              (StreamConfig{.sample_rate = 16000, .channels = 1, .format = SampleFormat::I16}));

    // A monitor as the server's default is no microphone.
    ASSERT_TRUE(server->pactl({"set-default-source", "speakers.monitor"}));
    EXPECT_EQ(host->default_input_device(), nullptr);
}

TEST_F(PulseAudioIntegration, TheMicrophoneStreamHearsWhatIsPlayedIntoIt) {
    const StreamConfig configs[] = {
        {.sample_rate = 44100, .channels = 2, .format = SampleFormat::I16},
        {.sample_rate = 16000, .channels = 1, .format = SampleFormat::F32},
        {.sample_rate = 48000, .channels = 1, .format = SampleFormat::I32},
        {.sample_rate = 22050, .channels = 2, .format = SampleFormat::U8},
    };
    auto tone = server->dir() / "tone.wav";
    vesk_test::write_tone_wav(tone, 1000.0, 0.6, 48000, 0.5);
    auto mic = input_named(vesk_test::k_pulse_mic_name);
    ASSERT_TRUE(mic);

    // One tone heard by a stream of every format at once, each converted by
    // the server from the device's own format.
    std::vector<std::unique_ptr<Recording>> recordings;
    std::vector<std::unique_ptr<AudioStream>> streams;
    for (const auto& config : configs) {
        recordings.push_back(std::make_unique<Recording>());
        auto stream = host->build_input_stream(*mic, config, recordings.back()->data(config),
                                               recordings.back()->on_error());
        ASSERT_TRUE(stream) << stream.error();
        ASSERT_TRUE((*stream)->play());
        streams.push_back(std::move(*stream));
    }
    auto player = server->spawn(
        {"paplay", "--latency-msec=100", "--device=" + std::string(vesk_test::k_pulse_mic_feed), tone.string()});
    ASSERT_TRUE(player);
    EXPECT_EQ(player->wait(10000), 0);
    std::this_thread::sleep_for(300ms);
    for (std::size_t i = 0; i < streams.size(); ++i) {
        EXPECT_TRUE(streams[i]->pause());
        streams[i].reset();
        recordings[i]->destroyed = true;
    }
    std::this_thread::sleep_for(100ms);

    for (std::size_t i = 0; i < streams.size(); ++i) {
        const auto& config = configs[i];
        SCOPED_TRACE(std::string(sample_format_name(config.format)) + " " + std::to_string(config.sample_rate) +
                     " Hz " + std::to_string(config.channels) + " ch");
        auto& recording = *recordings[i];
        std::lock_guard lock(recording.mutex);
        EXPECT_TRUE(recording.errors.empty());
        EXPECT_FALSE(recording.partial_frame);
        EXPECT_GT(recording.blocks, 10u);
        auto heard = find_tone(recording.first_channel, config.sample_rate);
        EXPECT_NEAR(heard.frequency_hz, 1000.0, 30.0);
        EXPECT_NEAR(heard.seconds, 0.6, 0.1);
        EXPECT_EQ(recording.calls_after_destroy, 0);
    }
}

TEST_F(PulseAudioIntegration, AMicrophoneStreamDeliversBlocksOfTheFragmentItAsksFor) {
    auto mic = input_named(vesk_test::k_pulse_mic_name);
    ASSERT_TRUE(mic);
    const StreamConfig config{.sample_rate = 48000, .channels = 1, .format = SampleFormat::F32};
    Recording recording;
    auto stream = host->build_input_stream(*mic, config, recording.data(config), recording.on_error());
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->play());
    {
        // Up and delivering at the layer's own 20 ms first.
        std::unique_lock lock(recording.mutex);
        ASSERT_TRUE(recording.changed.wait_for(lock, 5s, [&] { return recording.blocks >= 3; }));
    }
    // How many blocks arrive in a window and how much audio they carry: the
    // server may split a fragment, but a fragment it ignored would bring
    // ten times the blocks, and no audio goes missing in a switch.
    auto in_window = [&](std::chrono::milliseconds window) {
        std::size_t blocks, samples;
        {
            std::lock_guard lock(recording.mutex);
            blocks = recording.blocks;
            samples = recording.first_channel.size();
        }
        std::this_thread::sleep_for(window);
        std::lock_guard lock(recording.mutex);
        return std::pair{recording.blocks - blocks, recording.first_channel.size() - samples};
    };
    const auto window = 600ms;
    for (auto fragment : {200ms, 20ms}) {
        SCOPED_TRACE(fragment.count());
        ASSERT_TRUE((*stream)->set_fragment(fragment));
        std::this_thread::sleep_for(400ms);  // the larger block in flight at the switch
        auto [blocks, samples] = in_window(window);
        const double per_window = static_cast<double>(window.count()) / static_cast<double>(fragment.count());
        EXPECT_LE(static_cast<double>(blocks), 3 * per_window + 2);
        EXPECT_GE(static_cast<double>(blocks), per_window / 2);
        // The window's audio, give or take the blocks in flight at either end.
        const double fragment_samples = 48.0 * static_cast<double>(fragment.count());
        EXPECT_NEAR(static_cast<double>(samples), 48.0 * static_cast<double>(window.count()),
                    2 * fragment_samples + 4800.0);
    }
    EXPECT_FALSE((*stream)->set_fragment(0ms));
    std::lock_guard lock(recording.mutex);
    EXPECT_TRUE(recording.errors.empty());
}

TEST_F(PulseAudioIntegration, AnOutputStreamPlaysToTheDefaultOutput) {
    auto captured = server->dir() / "speakers.raw";
    auto recorder = server->spawn({"parec", "--device=speakers.monitor", "--format=float32le", "--rate=48000",
                                   "--channels=1", "--latency-msec=20"},
                                  captured);
    ASSERT_TRUE(recorder);
    // The recorder must be listening before the sound starts. An idle null
    // sink renders two seconds at a time; only once the recorder's first
    // data arrives does it run at the recorder's short latency.
    for (int i = 0; i < 250 && !(std::filesystem::exists(captured) && std::filesystem::file_size(captured) > 0); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_GT(std::filesystem::file_size(captured), 0u) << "the recorder heard nothing";

    auto speakers = host->default_output_device();
    ASSERT_TRUE(speakers);
    const StreamConfig config{.sample_rate = 48000, .channels = 2, .format = SampleFormat::F32};
    std::atomic<std::size_t> position{0};
    std::atomic<bool> partial_frame{false};
    const std::size_t tone_frames = 24000;  // 0.5 s
    auto stream = host->build_output_stream(
        *speakers, config,
        [&](void* data, std::size_t samples) {
            if (samples % config.channels != 0) partial_frame = true;
            auto* out = static_cast<float*>(data);
            for (std::size_t i = 0; i + 1 < samples; i += 2) {
                std::size_t n = position++;
                float v = n < tone_frames ? 0.5f * std::sin(2.0 * M_PI * 660.0 * n / 48000.0) : 0.0f;
                out[i] = out[i + 1] = v;
            }
        },
        [](const std::string&) {});
    ASSERT_TRUE(stream) << stream.error();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(position, 0u) << "pulled before play()";
    ASSERT_TRUE((*stream)->play());
    std::this_thread::sleep_for(900ms);
    stream->reset();
    std::this_thread::sleep_for(100ms);
    recorder->stop();

    EXPECT_FALSE(partial_frame);
    auto bytes = vesk_test::read_file(captured);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    auto heard = find_tone(samples, 48000);
    EXPECT_NEAR(heard.frequency_hz, 660.0, 20.0);
    EXPECT_NEAR(heard.seconds, 0.5, 0.08);
}

TEST_F(PulseAudioIntegration, TheDefaultOutputsMuteIsReadAndWritten) {
    auto volume = host->default_output_volume();
    ASSERT_TRUE(volume) << volume.error();
    EXPECT_EQ((*volume)->mute(), false);

    ASSERT_TRUE((*volume)->set_mute(true));
    EXPECT_EQ((*volume)->mute(), true);
    auto seen = server->pactl({"get-sink-mute", vesk_test::k_pulse_speakers});
    ASSERT_TRUE(seen);
    EXPECT_NE(seen->find("yes"), std::string::npos) << *seen;

    // A change made elsewhere, by the user's mixer, reads back too.
    ASSERT_TRUE(server->pactl({"set-sink-mute", vesk_test::k_pulse_speakers, "0"}));
    EXPECT_EQ((*volume)->mute(), false);
}

TEST_F(PulseAudioIntegration, UnpluggingTheMicrophoneStopsItsStreamWithAnError) {
    auto mic = input_named(vesk_test::k_pulse_mic_name);
    ASSERT_TRUE(mic);
    auto config = mic->default_input_config();
    ASSERT_TRUE(config);
    Recording recording;
    auto stream = host->build_input_stream(*mic, *config, recording.data(*config), recording.on_error());
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->play());
    std::this_thread::sleep_for(200ms);

    // The mic's module, loaded first; with another microphone left, the
    // server could carry the stream over to it, which must not happen
    // silently to a stream opened on a chosen device.
    auto module = server->module_index("module-remap-source");
    ASSERT_TRUE(module);
    ASSERT_TRUE(server->pactl({"load-module", "module-remap-source", "master=micfeed.monitor", "source_name=headset",
                               "source_properties=device.description=Headset"}));
    ASSERT_TRUE(server->pactl({"unload-module", std::to_string(*module)}));
    ASSERT_TRUE(recording.wait_for_error(3s));
    std::this_thread::sleep_for(200ms);
    {
        std::lock_guard lock(recording.mutex);
        EXPECT_EQ(recording.errors.size(), 1u);
        EXPECT_NE(recording.errors.front().find(vesk_test::k_pulse_mic_name), std::string::npos)
            << recording.errors.front();
    }
    EXPECT_FALSE((*stream)->pause());
    EXPECT_FALSE((*stream)->play());

    EXPECT_EQ(input_named(vesk_test::k_pulse_mic_name), nullptr);
    EXPECT_NE(input_named("Headset"), nullptr);
    EXPECT_FALSE(mic->default_input_config());
    EXPECT_FALSE(host->build_input_stream(*mic, *config, recording.data(*config), recording.on_error()));
    stream->reset();
}

TEST_F(PulseAudioIntegration, TheHostOutlivesARestartOfTheServer) {
    auto mic = input_named(vesk_test::k_pulse_mic_name);
    ASSERT_TRUE(mic);
    auto config = mic->default_input_config();
    ASSERT_TRUE(config);
    Recording recording;
    auto stream = host->build_input_stream(*mic, *config, recording.data(*config), recording.on_error());
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->play());

    server->stop();
    EXPECT_TRUE(recording.wait_for_error(3s));
    EXPECT_FALSE(host->input_devices());
    EXPECT_EQ(host->default_input_device(), nullptr);
    stream->reset();

    server.reset();
    auto again = PulseServer::start();
    ASSERT_TRUE(again) << again.error();
    server = std::move(*again);
    auto devices = host->input_devices();
    ASSERT_TRUE(devices) << devices.error();
    EXPECT_EQ(names_of(*devices), std::vector<std::string>{vesk_test::k_pulse_mic_name});
    std::lock_guard lock(recording.mutex);
    EXPECT_EQ(recording.errors.size(), 1u);
}

// A program in a sandbox of its own process ids (as a Flatpak is) tells the
// server its id there, which here names another process or none.
TEST_F(PulseAudioIntegration, ARecordingProgramInAProcessSandboxIsStillNamed) {
    if (access("/usr/bin/bwrap", X_OK) != 0) GTEST_SKIP() << "bubblewrap is not installed";
    const std::string monitor = std::string(vesk_test::k_pulse_speakers) + ".monitor";
    auto sandboxed = server->spawn({"/usr/bin/bwrap", "--unshare-pid", "--dev-bind", "/", "/", "parec", "--raw", "-d",
                                    monitor},
                                   "/dev/null");
    auto plain = server->spawn({"parec", "--raw", "-d", monitor}, "/dev/null");
    ASSERT_TRUE(sandboxed && plain);
    std::vector<CaptureSession> sessions;
    ASSERT_TRUE(vesk_test::eventually([&] {
        auto listed = host->capture_sessions();
        if (listed) sessions = *listed;
        // The server's own microphone module records too, as no program.
        return std::ranges::count_if(sessions, [](const auto& s) { return s.pid != 0 && s.active; }) == 2;
    }));
    const auto names = vesk_lib::meetings::capture_win::session_names(
        sessions, own_process_id(), [](std::uint32_t pid) { return process_name(pid); },
        [](std::uint32_t pid, std::string_view binary) { return process_runs(pid, binary); });
    // parec is a link to pacat: the plain one goes by the name it was started
    // as, the sandboxed one by the executable it names.
    EXPECT_EQ(names, (std::vector<std::string>{"pacat", "parec"}));
}

TEST(PulseAudioHost, NoServerMeansNoHost) {
    vesk_test::TempDir dir;
    const char* previous = std::getenv("PULSE_SERVER");
    std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    setenv("PULSE_SERVER", ("unix:" + (dir / "nothing.sock").string()).c_str(), 1);
    EXPECT_EQ(make_pulse_audio_host(), nullptr);
    if (saved) setenv("PULSE_SERVER", saved->c_str(), 1);
    else unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace vesk::platform
