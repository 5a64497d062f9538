#pragma once
// Voice-like input for the encoder's tests and benchmarks: harmonics of a
// gliding fundamental in syllables with short pauses, over a little noise,
// so that the codec and the speech gate work as they do on speech.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace vesk_test {

inline std::vector<float> speech_like(double seconds, std::uint32_t rate) {
    std::vector<float> out(static_cast<std::size_t>(seconds * rate));
    std::uint32_t x = 99;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        const double f0 = 120.0 + 35.0 * std::sin(2.0 * std::numbers::pi * 0.4 * t);
        const double syllable = std::fmod(t, 0.25);
        const double envelope = syllable < 0.2 ? std::sin(std::numbers::pi * syllable / 0.2) : 0.0;
        double v = 0.0;
        for (int h = 1; h <= 6; ++h) v += std::sin(2.0 * std::numbers::pi * f0 * h * t) / h;
        x = x * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(x >> 8) / (1u << 24) - 0.5) * 0.01;
        out[i] = static_cast<float>(0.25 * envelope * v + noise);
    }
    return out;
}

}  // namespace vesk_test
