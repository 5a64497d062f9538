/*
 * Feeds detect_speech hand-built sample buffers and compares the frame counts and the speech
 * verdict it returns with expected ones. The helpers build the input: tones, joined pieces and
 * single frames with a known number of sign changes; stats derives a whole expected result from
 * two counts. The expectations pin down the rules: a frame is rate * 30 / 1000 samples, rounded
 * down; it is voiced from an RMS of 0.008 with at most 80 sign changes; and 150 ms of voiced
 * frames make speech.
 */
#include "audio/vad.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using vesk_lib::audio::vad::detect_speech;
using vesk_lib::audio::vad::SpeechStats;

namespace {

constexpr std::size_t k_frame16 = 480;  // 30 ms at 16 kHz

// The phase is worked out in double from the index, so no error builds up over a long take. At 16
// kHz a 480-sample frame of 200 Hz holds 6 periods, or about 12 sign changes; 1 kHz gives about 60
// and 2 kHz about 120, on either side of the limit of 80.
std::vector<float> sine(std::size_t count, float hz, float amp, std::uint32_t rate = 16000) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = amp * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) /
                                                   static_cast<double>(rate)));
    return out;
}

std::vector<float> join_samples(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One 16 kHz frame at amplitude 0.1 whose sign changes exactly `changes`
// times: alternating at the start, then holding the last sign.
std::vector<float> frame_with_changes(std::size_t changes, bool start_positive = true) {
    std::vector<float> f(k_frame16);
    float v = start_positive ? 0.1f : -0.1f;
    for (std::size_t i = 0; i < f.size(); ++i) {
        f[i] = v;
        // The flip comes after the store, so f[0] to f[changes] alternate and the rest repeat the
        // last sign. An even count ends on the starting sign. The count is exact up to 479, the
        // number of neighbouring pairs in a frame.
        if (i < changes) v = -v;
    }
    return f;
}

SpeechStats stats(std::uint64_t frames, std::uint64_t voiced) {
    const auto ms = static_cast<std::uint32_t>(voiced * 30);
    // Five voiced frames give 150 ms and pass; four give 120 ms and do not.
    return {frames, voiced, ms, ms >= 150};
}

}  // namespace

TEST(SpeechGate, FramingAndTotals) {
    const auto voice = sine(5 * k_frame16, 200.0f, 0.1f);
    struct Case {
        const char* name;
        std::vector<float> samples;
        std::uint32_t rate;
        SpeechStats want;
    };
    // 30 * 143165610 is 4294968300, which wraps to 1004 in 32 bits, and 1004 / 1000 leaves one
    // sample per frame. Rate 33 gives 990 / 1000 = 0 samples, which must yield zero frames; rate
    // 34 gives 1020 / 1000 = 1.
    const Case cases[] = {
        {"empty take", {}, 16000, stats(0, 0)},
        {"any take at rate 0", voice, 0, stats(0, 0)},
        {"rate 33 has no whole sample in 30 ms", voice, 33, stats(0, 0)},
        {"479 samples are less than a frame", std::vector<float>(479, 0.5f), 16000, stats(0, 0)},
        {"1000 samples: two frames, the tail ignored",
         join_samples({std::vector<float>(960, 0.0f), std::vector<float>(40, 0.5f)}), 16000, stats(2, 0)},
        {"44.1 kHz frames are 1323 samples", std::vector<float>(2 * 1323 + 1322, 0.5f), 44100,
         stats(2, 2)},
        {"48 kHz frames are 1440 samples", std::vector<float>(1439, 0.5f), 48000, stats(0, 0)},
        {"rate 34: one-sample frames, each loud sample voiced", {0.5f, 0.0f, -0.5f, 0.001f}, 34,
         stats(4, 2)},
        {"30 x rate wraps in 32 bits to a one-sample frame", {0.5f, 0.5f}, 143165610, stats(2, 2)},
        {"five voiced frames are speech", voice, 16000, stats(5, 5)},
        {"four voiced frames are not",
         join_samples({sine(4 * k_frame16, 200.0f, 0.1f), std::vector<float>(6 * k_frame16, 0.0f)}), 16000,
         stats(10, 4)},
        {"voiced frames need not be consecutive",
         join_samples({sine(2 * k_frame16, 200.0f, 0.1f), std::vector<float>(k_frame16, 0.0f),
               sine(3 * k_frame16, 200.0f, 0.1f)}),
         16000, stats(6, 5)},
        {"a 1 kHz tone is voiced", sine(5 * k_frame16, 1000.0f, 0.1f), 16000, stats(5, 5)},
        {"a 2 kHz tone is not", sine(5 * k_frame16, 2000.0f, 0.1f), 16000, stats(5, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detect_speech(c.samples, c.rate), c.want);
    }
}

TEST(SpeechGate, ThresholdEdgesOfOneFrame) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // At rate 34 a frame is one sample, so its RMS is exactly |sample|.
    const float at_edge = 0.008f;
    const float below_edge = std::nextafter(0.008f, 0.0f);

    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    std::vector<float> loud_noise(k_frame16);
    // Noise in this range has an RMS near 0.29, far over the threshold, and changes sign on about
    // half of the 479 pairs, so it is the sign count that must reject it.
    for (auto& s : loud_noise) s = noise(rng);

    auto with = [](std::vector<float> f, std::size_t at, float v) {
        f[at] = v;
        return f;
    };
    std::vector<float> zeros_and_negative_zeros(k_frame16);
    // If -0.0 were read as negative, this frame would have 479 sign changes and be unvoiced.
    for (std::size_t i = 0; i < k_frame16; ++i) zeros_and_negative_zeros[i] = i % 2 ? -0.0f : 0.5f;

    struct Case {
        const char* name;
        std::vector<float> frame;
        std::uint32_t rate;
        bool voiced;
    };
    const Case cases[] = {
        {"RMS exactly 0.008", {at_edge}, 34, true},
        {"RMS exactly 0.008, negative", {-at_edge}, 34, true},
        {"RMS just below 0.008", {below_edge}, 34, false},
        {"constant 0.01", std::vector<float>(k_frame16, 0.01f), 16000, true},
        {"constant 0.005", std::vector<float>(k_frame16, 0.005f), 16000, false},
        {"80 sign changes", frame_with_changes(80), 16000, true},
        {"81 sign changes", frame_with_changes(81), 16000, false},
        {"loud white noise", loud_noise, 16000, false},
        {"-0 counts as non-negative", zeros_and_negative_zeros, 16000, true},
        {"a NaN makes the frame unvoiced", with(std::vector<float>(k_frame16, 0.1f), 100, nan),
         16000, false},
        {"a lone NaN sample", {nan}, 34, false},
        {"an infinite sample is loud and steady",
         with(std::vector<float>(k_frame16, 0.1f), 5, std::numeric_limits<float>::infinity()), 16000,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = detect_speech(c.frame, c.rate);
        EXPECT_EQ(got.frames, 1u);
        EXPECT_EQ(got.voiced_frames, c.voiced ? 1u : 0u);
    }
}

TEST(SpeechGate, SignChangesAcrossAFrameBoundaryAreNotCounted) {
    // Frame one ends negative after 80 changes; frame two starts positive
    // with 80 of its own. Counting the pair between them would push one
    // frame to 81.
    auto first = frame_with_changes(80, false);
    ASSERT_LT(first.back(), 0.0f);
    // The sign flips at the first two joins, from negative to positive and back. One frame lost to
    // a miscount would leave four voiced ones, 120 ms, and the speech verdict would fail as well.
    const auto samples = join_samples({first, frame_with_changes(80, true), first, first, first});
    EXPECT_EQ(detect_speech(samples, 16000), stats(5, 5));
}
