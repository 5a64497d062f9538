// A take on a real sound server: a tone played into the microphone's feed
// is what the take holds, for about as long as it played.
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "audio/capture.h"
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
