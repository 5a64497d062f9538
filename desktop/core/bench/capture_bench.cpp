// The always-on input callback on 10 ms blocks, as a device delivers them.
#include <atomic>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/capture.h"

namespace {

using namespace vesk_lib::audio;

void BM_InputCallback(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    const auto channels = static_cast<std::uint16_t>(state.range(1));
    auto capture = capture::new_audio_capture();
    auto last_block = std::make_shared<std::atomic<std::int64_t>>(0);
    auto feeding = std::make_shared<std::atomic<bool>>(true);
    auto callback = capture::make_input_callback(capture::capture_state(*capture), last_block, feeding, rate, channels);
    std::vector<float> block(rate / 100 * channels);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i % 200) / 200.0f - 0.5f;
    // Fill the ring first, so the steady state is measured.
    for (int i = 0; i < 100; ++i) callback(block);
    for (auto _ : state) callback(block);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(block.size()));
}
BENCHMARK(BM_InputCallback)->Args({16000, 1})->Args({48000, 1})->Args({48000, 2})->Args({44100, 2});

}  // namespace
