#pragma once
// The speech gate: does a finished take hold enough voiced sound to be worth
// transcribing? A 30 ms frame is voiced when it is loud enough and changes
// sign rarely enough (low, periodic sound rather than hiss); a take needs
// 150 ms of voiced frames, consecutive or not.
//
// Usage:
//   auto stats = audio::vad::detect_speech(take, rate);
//   if (!stats.has_speech) return end_take("no_speech");
//
// Threading: pure; reads only its arguments. One pass, no allocation.

#include <cstdint>
#include <span>

namespace vesk_lib::audio::vad {

inline constexpr std::uint32_t k_frame_ms = 30;
inline constexpr float k_min_rms = 0.008f;  // about -42 dBFS
inline constexpr std::uint32_t k_max_sign_changes = 80;  // a ~1333 Hz tone reaches 80 in 30 ms
inline constexpr std::uint32_t k_min_voiced_ms = 150;

struct SpeechStats {
    std::uint64_t frames = 0;         // whole 30 ms frames examined
    std::uint64_t voiced_frames = 0;
    std::uint32_t voiced_ms = 0;      // voiced_frames x 30
    bool has_speech = false;          // voiced_ms >= 150

    bool operator==(const SpeechStats&) const = default;
};

// Mono samples at sample_rate Hz. A rate below 34 Hz (no whole sample in
// 30 ms) or a take shorter than one frame gives all zeros.
SpeechStats detect_speech(std::span<const float> samples, std::uint32_t sample_rate);

// The parts of detect_speech, for a gate that sees the take as it is recorded.
// The frame length at a rate: floor(30 x rate / 1000) in unsigned 32-bit.
std::uint32_t frame_length(std::uint32_t sample_rate);
bool frame_is_voiced(std::span<const float> frame);
SpeechStats speech_stats(std::uint64_t frames, std::uint64_t voiced_frames);

}  // namespace vesk_lib::audio::vad
