// Takes from our encoder, read back by the reference tools of the format
// (opusinfo and opusdec), which share no code with it.
#include "audio/encoder.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "support/temp_dir.h"

using namespace vesk_lib::audio::capture;

namespace {

// The exit code starts at -1, so a command that could not be started is never taken for one that
// succeeded with 0.
struct Run {
    int exit_code = -1;
    std::string output;
};

// Runs the command through the shell and gathers stdout and stderr into one text, so a tool's
// warnings can be searched along with its report. The redirection is appended to the end of the
// string, and paths in it must already be quoted.
Run run(const std::string& command) {
    Run r;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return r;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) r.output.append(buf, n);
    // The pipe has been read to its end by now, so the child is not cut off while writing. pclose
    // gives a wait status, not an exit code; a child ended by a signal has no exit code and is
    // reported as -1.
    const int status = pclose(pipe);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Single quotes keep spaces and shell characters in a temporary path literal. The path itself must
// not contain a single quote.
std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// Reads raw floats in the host's byte order. Trailing bytes that do not make a whole float are
// dropped, and a file that cannot be opened gives an empty result, just like an empty file, so
// callers check the tool's exit code first.
std::vector<float> read_floats(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out(raw.size() / sizeof(float));
    if (!out.empty()) std::memcpy(out.data(), raw.data(), out.size() * sizeof(float));
    return out;
}

// Warnings that the take format earns by design: its pre-skip is 0, and an
// audio page holds up to 255 packets (5.1 s).
constexpr const char* k_low_preskip_warning = "Implausibly low preskip";
constexpr const char* k_muxing_delay_warning = "has high muxing delay";

// Picks out the lines that contain WARNING. A last line without a newline still counts: its end is
// set to the text's size, and the step past it ends the loop.
std::vector<std::string> warning_lines(const std::string& output) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < output.size()) {
        std::size_t end = output.find('\n', pos);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(pos, end - pos);
        if (line.find("WARNING") != std::string::npos) lines.push_back(std::move(line));
        pos = end + 1;
    }
    return lines;
}

// opusinfo's form, minutes and seconds to the millisecond.
std::string playback_length(std::size_t samples16k) {
    // At 16 kHz a millisecond is 16 samples: 24000 samples are 1500 ms, printed as 0m:01.500s.
    const std::size_t ms = samples16k / 16;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zum:%02zu.%03zus", ms / 60000, ms / 1000 % 60, ms % 1000);
    return buf;
}

}  // namespace

// Encodes a sine, then checks what opusinfo says about the container and what opusdec makes of the
// audio. The codec is lossy, so the decoded sound is judged by pitch and level, not sample by
// sample.
TEST(TakeEncoderDecoded, ReferenceToolsReadTheToneBack) {
    struct Case {
        const char* name;
        std::uint32_t rate;
        std::uint16_t channels;
        double seconds;
    };
    // Six seconds make 300 packets, more than the 255 that fit on one page, so the last case also
    // covers a page change.
    const Case cases[] = {
        {"48 kHz mono", 48000, 1, 2.0},
        {"44.1 kHz stereo", 44100, 2, 1.5},
        {"16 kHz mono, over one full page", 16000, 1, 6.0},
    };
    constexpr double k_hz = 440.0;
    constexpr float k_amp = 0.5f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto frames = static_cast<std::size_t>(c.seconds * c.rate);
        std::vector<float> samples;
        for (std::size_t i = 0; i < frames; ++i) {
            const auto v = k_amp * static_cast<float>(std::sin(2.0 * std::numbers::pi * k_hz *
                                                               static_cast<double>(i) / c.rate));
            // Both channels carry the same value, so averaging them to mono leaves the tone's
            // pitch and level as they were.
            for (int ch = 0; ch < c.channels; ++ch) samples.push_back(v);
        }
        const auto stream = encode_ogg_opus(samples, c.rate, c.channels);
        ASSERT_TRUE(stream.has_value()) << stream.error();

        vesk_test::TempDir dir;
        const auto take = dir / "take.ogg";
        vesk_test::write_file(take, std::string(stream->begin(), stream->end()));

        // The stream reports whole 20 ms packets: the last frame's zero
        // padding counts as audio.
        const std::size_t at16k = static_cast<std::size_t>(c.seconds * 16000);
        // Rounds up to whole frames of 320 samples: 24000 stays 24000 (75 frames), while 24001
        // would become 24320.
        const std::size_t expected = (at16k + 319) / 320 * 320;

        const auto info = run("opusinfo " + quoted(take));
        EXPECT_EQ(info.output.find("ERROR"), std::string::npos) << info.output;
        for (const auto& line : warning_lines(info.output)) {
            const bool known = line.find(k_low_preskip_warning) != std::string::npos ||
                               line.find(k_muxing_delay_warning) != std::string::npos;
            EXPECT_TRUE(known) << line;
        }
        EXPECT_NE(info.output.find("Original sample rate: 16000 Hz"), std::string::npos) << info.output;
        // The newline is part of the match, so a longer number that starts with 1 does not pass.
        EXPECT_NE(info.output.find("Channels: 1\n"), std::string::npos) << info.output;
        EXPECT_NE(info.output.find("Packet duration:   20.0ms (max),   20.0ms (avg),   20.0ms (min)"),
                  std::string::npos)
            << info.output;
        EXPECT_NE(info.output.find("Playback length: " + playback_length(expected)), std::string::npos)
            << info.output;

        const auto raw = dir / "take.f32";
        const auto dec = run("opusdec --quiet --rate 16000 --float " + quoted(take) + " " + quoted(raw));
        ASSERT_EQ(dec.exit_code, 0) << dec.output;
        const auto decoded = read_floats(raw);

        EXPECT_EQ(decoded.size(), expected);

        // Judge the middle, away from the codec's start-up and the padding.
        const std::size_t from = 1600, to = at16k - 1600;
        ASSERT_LT(from, to);
        std::size_t crossings = 0;
        double energy = 0.0;
        for (std::size_t i = from; i < to; ++i) {
            if ((decoded[i - 1] >= 0.0f) != (decoded[i] >= 0.0f)) ++crossings;
            energy += static_cast<double>(decoded[i]) * decoded[i];
        }
        const double span_s = static_cast<double>(to - from) / 16000.0;
        const double crossing_rate = static_cast<double>(crossings) / span_s;
        // A sine changes sign twice a period, so 440 Hz gives about 880 crossings a second; 3
        // percent allows 26.4 either way.
        EXPECT_NEAR(crossing_rate, 2.0 * k_hz, 0.03 * 2.0 * k_hz);
        const double rms = std::sqrt(energy / static_cast<double>(to - from));
        // A sine's RMS is its amplitude over the square root of 2, here about 0.354. The wide
        // margin leaves room for the codec's change of level.
        EXPECT_NEAR(rms, k_amp / std::numbers::sqrt2, 0.1);
    }
}

TEST(TakeEncoderDecoded, AnEmptyTakeIsAStreamThatEnds) {
    const auto stream = encode_ogg_opus({}, 48000, 1);
    ASSERT_TRUE(stream.has_value()) << stream.error();
    vesk_test::TempDir dir;
    const auto take = dir / "take.ogg";
    vesk_test::write_file(take, std::string(stream->begin(), stream->end()));

    const auto info = run("opusinfo " + quoted(take));
    EXPECT_EQ(info.output.find("ERROR"), std::string::npos) << info.output;
    // opusinfo prints this once it has seen the stream's end, which here has to come from a page
    // without any packet.
    EXPECT_NE(info.output.find("Logical stream 1 ended"), std::string::npos) << info.output;
    for (const auto& line : warning_lines(info.output)) {
        // Nothing to play is the one thing it has to say about the stream.
        const bool known = line.find(k_low_preskip_warning) != std::string::npos ||
                           line.find("stream 1 is empty") != std::string::npos;
        EXPECT_TRUE(known) << line;
    }

    const auto raw = dir / "take.f32";
    const auto dec = run("opusdec --quiet --rate 16000 --float " + quoted(take) + " " + quoted(raw));
    ASSERT_EQ(dec.exit_code, 0) << dec.output;
    // An absent file would read as empty too, so this means something only after the exit code has
    // been checked.
    EXPECT_TRUE(read_floats(raw).empty());
}
