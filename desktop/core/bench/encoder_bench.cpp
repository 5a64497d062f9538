// Encoding a one-minute take as the dictation pipeline does: 48 kHz mono,
// resampled, encoded and paged in one call.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "audio/encoder.h"

using namespace vesk_lib;

namespace {

constexpr std::uint32_t k_rate = 48000;
constexpr double k_take_seconds = 60.0;

// Voice-like input: a few harmonics under a little noise, so the codec does
// the work of real speech rather than of silence.
std::vector<float> make_take() {
    std::vector<float> out(static_cast<std::size_t>(k_take_seconds * k_rate));
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / k_rate;
        const double f0 = 140.0 + 30.0 * std::sin(2.0 * std::numbers::pi * 0.5 * t);
        double v = 0.0;
        for (int h = 1; h <= 4; ++h) v += std::sin(2.0 * std::numbers::pi * f0 * h * t) / h;
        out[i] = static_cast<float>(0.2 * v) + noise(rng);
    }
    return out;
}

void BM_EncodeOggOpus60s48k(benchmark::State& state) {
    const auto take = make_take();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto stream = audio::capture::encode_ogg_opus(take, k_rate, 1);
        if (!stream) {
            state.SkipWithError(stream.error().c_str());
            return;
        }
        bytes = stream->size();
        benchmark::DoNotOptimize(stream->data());
    }
    // Wall time per second of audio: below 1 is faster than real time.
    state.counters["real_time_factor"] = benchmark::Counter(
        k_take_seconds * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["stream_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeOggOpus60s48k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
