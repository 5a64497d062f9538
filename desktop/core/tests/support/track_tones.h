#pragma once
// What a meeting track holds, heard back: its segments decoded in journal
// order and the loud stretches in them with their pitch and length, for
// tests that play tones into a recording.

#include <cmath>
#include <cstddef>
#include <filesystem>
#include <utility>
#include <variant>
#include <vector>

#include "meetings/journal.h"
#include "support/command_output.h"

namespace vesk_test {

inline constexpr int k_decode_rate = 16000;

// The track's segments decoded one after the other.
inline std::vector<float> track_audio(const std::filesystem::path& folder, vesk_lib::meetings::store::Channel channel) {
    std::vector<float> all;
    auto entries = vesk_lib::meetings::store::read_index(folder);
    if (!entries) return all;
    for (const auto& e : *entries) {
        auto* seg = std::get_if<vesk_lib::meetings::store::Entry::Seg>(&e.value);
        if (!seg || seg->ch != channel) continue;
        const auto pcm = decode_opus(folder / seg->file, k_decode_rate);
        all.insert(all.end(), pcm.begin(), pcm.end());
    }
    return all;
}

struct Tone {
    double hz = 0;
    double seconds = 0;
};

// The loud stretches of a track: 10 ms windows above a whisper, joined
// across gaps shorter than 0.2 s; each with its pitch from the rising zero
// crossings and its length.
inline std::vector<Tone> tones_in(const std::vector<float>& pcm) {
    constexpr std::size_t window = k_decode_rate / 100;
    constexpr std::size_t join = k_decode_rate / 5;
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t w = 0; w + window <= pcm.size(); w += window) {
        double sum = 0;
        for (std::size_t i = w; i < w + window; ++i) sum += pcm[i] * pcm[i];
        if (std::sqrt(sum / window) < 0.05) continue;
        if (!runs.empty() && w - runs.back().second < join)
            runs.back().second = w + window;
        else
            runs.emplace_back(w, w + window);
    }
    std::vector<Tone> tones;
    for (auto [first, last] : runs) {
        std::size_t crossings = 0;
        for (std::size_t i = first + 1; i < last; ++i)
            if (pcm[i - 1] < 0 && pcm[i] >= 0) ++crossings;
        const double seconds = static_cast<double>(last - first) / k_decode_rate;
        tones.push_back({.hz = crossings / seconds, .seconds = seconds});
    }
    return tones;
}

}  // namespace vesk_test
