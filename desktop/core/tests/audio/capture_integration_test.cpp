// A take on a real sound server: a tone played into the microphone's feed
// is what the take holds, for about as long as it played. A cue played to
// the default output is what the speakers carry.
#include <cmath>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "audio/capture.h"
#include "audio/earcon.h"
#include "platform/audio.h"
#include "platform/linux/pulse_audio.h"
#include "support/pulse_server.h"

using namespace vesk_lib;
using namespace std::chrono_literals;

namespace {

// 16-bit mono WAV of a sine tone.
void write_tone(const std::filesystem::path& path, double hz, double seconds, std::uint32_t rate) {
    const std::uint32_t frames = static_cast<std::uint32_t>(seconds * rate);
    std::string data;
    for (std::uint32_t i = 0; i < frames; ++i) {
        auto s = static_cast<std::int16_t>(std::lround(12000.0 * std::sin(2 * M_PI * hz * i / rate)));
        data.append(reinterpret_cast<const char*>(&s), 2);
    }
    auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    std::string wav = "RIFF" + u32(36 + data.size()) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(rate) +
                      u32(rate * 2) + u16(2) + u16(16) + "data" + u32(data.size()) + data;
    vesk_test::write_file(path, wav);
}

// Rising zero crossings per second of the part louder than a whisper.
double pitch_of(const std::vector<float>& s, std::uint32_t rate, std::size_t& loud_samples) {
    std::size_t crossings = 0, first = s.size(), last = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (std::fabs(s[i]) > 0.1f) {
            first = std::min(first, i);
            last = i;
        }
    }
    if (first >= last) return 0;
    loud_samples = last - first;
    for (std::size_t i = first + 1; i <= last; ++i)
        if (s[i - 1] < 0 && s[i] >= 0) ++crossings;
    return crossings * static_cast<double>(rate) / static_cast<double>(loud_samples);
}

}  // namespace

TEST(CaptureOnSoundServer, ATakeRecordsTheToneAtItsLength) {
    if (!vesk_test::PulseServer::installed()) GTEST_SKIP() << "pulseaudio is not installed";
    auto server = vesk_test::PulseServer::start();
    ASSERT_TRUE(server) << server.error();
    auto host = vesk::platform::make_pulse_audio_host();
    ASSERT_TRUE(host);
    vesk::platform::install_audio_host(host);

    auto tone = (*server)->dir() / "tone.wav";
    write_tone(tone, 440, 1.0, 48000);

    auto capture = audio::capture::new_audio_capture();
    ASSERT_TRUE(capture->start_recording());
    std::this_thread::sleep_for(300ms);  // the stream is up and the pre-roll fills with silence
    auto player = (*server)->spawn({"paplay", "--device=" + std::string(vesk_test::k_pulse_mic_feed), tone.string()});
    EXPECT_EQ(player->wait(10000), 0);
    std::this_thread::sleep_for(300ms);
    auto take = capture->stop_recording();
    ASSERT_TRUE(take) << take.error();
    const std::uint32_t rate = capture->sample_rate();
    ASSERT_GT(rate, 0u);

    std::size_t loud = 0;
    const double hz = pitch_of(*take, rate, loud);
    EXPECT_NEAR(hz, 440.0, 15.0);
    // The tone lasted one second; the server may add or drop a little at its edges.
    EXPECT_NEAR(static_cast<double>(loud) / rate, 1.0, 0.15);

    capture.reset();
    vesk::platform::install_audio_host(nullptr);
}

TEST(CueOnSoundServer, TheStartCueReachesTheSpeakersForItsLength) {
    if (!vesk_test::PulseServer::installed()) GTEST_SKIP() << "pulseaudio is not installed";
    auto server = vesk_test::PulseServer::start();
    ASSERT_TRUE(server) << server.error();
    auto host = vesk::platform::make_pulse_audio_host();
    ASSERT_TRUE(host);
    vesk::platform::install_audio_host(host);

    auto captured = (*server)->dir() / "speakers.raw";
    auto recorder = (*server)->spawn({"parec", "--device=speakers.monitor", "--format=float32le", "--rate=48000",
                                      "--channels=1", "--latency-msec=20"},
                                     captured);
    ASSERT_TRUE(recorder);
    // An idle null sink renders in long slices until a recorder listens.
    for (int i = 0; i < 250 && !(std::filesystem::exists(captured) && std::filesystem::file_size(captured) > 0); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_GT(std::filesystem::file_size(captured), 0u) << "the recorder heard nothing";

    auto played = earcon::play("start", earcon::k_unity_volume);
    ASSERT_TRUE(played) << played.error();
    std::this_thread::sleep_for(200ms);
    recorder->stop();

    auto bytes = vesk_test::read_file(captured);
    std::vector<float> heard(bytes.size() / sizeof(float));
    std::memcpy(heard.data(), bytes.data(), heard.size() * sizeof(float));
    // The cues are soft (a peak near -37 dBFS); at unity volume the
    // speakers carry the file's own level.
    auto cue = earcon::find_cue("start");
    ASSERT_TRUE(cue);
    auto reader = earcon::open_wav(*cue);
    ASSERT_TRUE(reader);
    const double cue_seconds = static_cast<double>(reader->frames()) / reader->desc().sample_rate;
    auto samples = earcon::collect_wav_samples(*reader);
    ASSERT_TRUE(samples);
    float cue_peak = 0, peak = 0;
    for (float v : *samples) cue_peak = std::max(cue_peak, std::fabs(v));
    for (float v : heard) peak = std::max(peak, std::fabs(v));
    EXPECT_NEAR(peak, cue_peak, cue_peak * 0.2f) << "the cue did not reach the speakers at its level";

    // The audible part lasts about as long as the cue file; its quiet
    // fade-out may fall below the threshold.
    std::size_t first = heard.size(), last = 0;
    for (std::size_t i = 0; i < heard.size(); ++i)
        if (std::fabs(heard[i]) > peak / 20) {
            first = std::min(first, i);
            last = i;
        }
    ASSERT_LT(first, last);
    const double seconds = static_cast<double>(last - first) / 48000.0;
    EXPECT_GT(seconds, cue_seconds * 0.5);
    EXPECT_LT(seconds, cue_seconds + 0.1);

    vesk::platform::install_audio_host(nullptr);
}
