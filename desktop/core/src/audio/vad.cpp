#include "audio/vad.h"

#include <cmath>
#include <limits>

namespace vesk_lib::audio::vad {

bool frame_is_voiced(std::span<const float> frame) {
    float energy = 0.0f;
    for (float s : frame) energy += s * s;
    const float rms = std::sqrt(energy / static_cast<float>(frame.size()));
    if (!(rms >= k_min_rms)) return false;  // also rejects NaN

    // Classed by `>= 0`, so -0 counts as non-negative and NaN as negative.
    std::uint32_t changes = 0;
    for (std::size_t i = 1; i < frame.size(); ++i) {
        if ((frame[i - 1] >= 0.0f) != (frame[i] >= 0.0f)) ++changes;
        if (changes > k_max_sign_changes) return false;
    }
    return true;
}

// Unsigned 32-bit on purpose: the frame length is defined in that arithmetic.
std::uint32_t frame_length(std::uint32_t sample_rate) { return (k_frame_ms * sample_rate) / 1000u; }

SpeechStats detect_speech(std::span<const float> samples, std::uint32_t sample_rate) {
    const std::uint32_t n = frame_length(sample_rate);
    if (n == 0 || samples.size() < n) return {};

    const std::uint64_t frames = samples.size() / n;
    std::uint64_t voiced = 0;
    for (std::uint64_t f = 0; f < frames; ++f)
        if (frame_is_voiced(samples.subspan(f * n, n))) ++voiced;
    return speech_stats(frames, voiced);
}

SpeechStats speech_stats(std::uint64_t frames, std::uint64_t voiced_frames) {
    SpeechStats stats;
    stats.frames = frames;
    stats.voiced_frames = voiced_frames;
    // Saturates instead of wrapping; only a take of over 143 million frames
    // could get there.
    constexpr std::uint64_t k_max_ms = std::numeric_limits<std::uint32_t>::max();
    const std::uint64_t ms = stats.voiced_frames * k_frame_ms;
    stats.voiced_ms = static_cast<std::uint32_t>(ms > k_max_ms ? k_max_ms : ms);
    stats.has_speech = stats.voiced_ms >= k_min_voiced_ms;
    return stats;
}

}  // namespace vesk_lib::audio::vad
