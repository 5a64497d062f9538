#include "audio/vad.h"

#include <cmath>
#include <limits>

namespace vesk_lib::audio::vad {

namespace {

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

}  // namespace

SpeechStats detect_speech(std::span<const float> samples, std::uint32_t sample_rate) {
    // Unsigned 32-bit on purpose: the frame length is defined in that arithmetic.
    const std::uint32_t n = (k_frame_ms * sample_rate) / 1000u;
    SpeechStats stats;
    if (n == 0 || samples.size() < n) return stats;

    stats.frames = samples.size() / n;
    for (std::uint64_t f = 0; f < stats.frames; ++f)
        if (frame_is_voiced(samples.subspan(f * n, n))) ++stats.voiced_frames;

    // Saturates instead of wrapping; only a take of over 143 million frames
    // could get there.
    constexpr std::uint64_t k_max_ms = std::numeric_limits<std::uint32_t>::max();
    const std::uint64_t ms = stats.voiced_frames * k_frame_ms;
    stats.voiced_ms = static_cast<std::uint32_t>(ms > k_max_ms ? k_max_ms : ms);
    stats.has_speech = stats.voiced_ms >= k_min_voiced_ms;
    return stats;
}

}  // namespace vesk_lib::audio::vad
