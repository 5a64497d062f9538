#pragma once
// The cue player: the eight built-in sound cues, read from their embedded
// WAV bytes, resampled to the default output's rate with the user's volume,
// and played on a fresh output stream of the audio device layer.
//
// Usage:
//   if (auto played = earcon::play("start", config.sound_volume); !played)
//       log::warn(..., "[sound] {}: {}", "start", played.error());
//
// Threading: every function is safe from any thread. play() blocks for the
// cue's length plus 80 ms; it is meant for a cue thread of its own. The
// data closure returned by earcon_output_callback runs on the layer's
// stream thread and owns its samples; nothing else is shared with it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio.h"
#include "util/result.h"

namespace vesk_lib::earcon {

inline constexpr std::string_view k_log_target = "vesk_lib::earcon";

inline constexpr std::string_view k_no_sound_error = "no sound {}";
inline constexpr std::string_view k_no_output_device_error = "no output device";
inline constexpr std::string_view k_output_format_error = "output format {}";
inline constexpr std::string_view k_output_rate_error = "output rate {}";
inline constexpr std::string_view k_output_error_log = "[sound] output: {}";

// The reader's errors. Header errors come from open_wav, read errors from
// next_wav_sample.
inline constexpr std::string_view k_wav_not_riff_error = "WAV: not a RIFF file";
inline constexpr std::string_view k_wav_not_wave_error = "WAV: not a WAVE file";
inline constexpr std::string_view k_wav_bad_chunk_error = "WAV: chunk {} runs past the end of the file";
inline constexpr std::string_view k_wav_no_fmt_error = "WAV: no fmt chunk before the data";
inline constexpr std::string_view k_wav_short_fmt_error = "WAV: fmt chunk of {} bytes is too short";
inline constexpr std::string_view k_wav_no_data_error = "WAV: no data chunk";
inline constexpr std::string_view k_wav_unsupported_error =
    "WAV: unsupported format (tag {}, {} bits per sample); only 16-bit PCM is read";
inline constexpr std::string_view k_wav_bad_layout_error = "WAV: {} channels at {} Hz";
inline constexpr std::string_view k_wav_truncated_error = "WAV: data ends inside a frame";

// Stream time after the cue's last sample, so the device's buffer drains
// before the stream is released.
inline constexpr std::chrono::milliseconds k_drain_time{80};

// The sound_volume setting at which a cue plays at its recorded level.
inline constexpr int k_unity_volume = 70;
inline constexpr int k_max_volume = 100;

// One built-in cue: its exact, case-sensitive name and its WAV file.
struct CueFile {
    std::string_view name;
    std::span<const std::uint8_t> bytes;
};

// The cue table, generated from assets/cues by assets/cues.cmake.
std::span<const CueFile> builtin_cues();

// The file of the named cue; nothing for a name outside the table.
std::optional<std::span<const std::uint8_t>> find_cue(std::string_view name);

// ---- WAV reading ----

struct WavSpec {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t bits_per_sample = 0;
};

// A reader over WAV bytes that the caller keeps alive: 16-bit PCM, any
// channel count and rate; other encodings are refused when it opens.
class WavReader {
public:
    const WavSpec& desc() const { return m_spec; }
    // Frames the data chunk declares.
    std::size_t frames() const { return m_data_bytes / (2u * m_spec.channels); }

private:
    friend Result<WavReader> open_wav(std::span<const std::uint8_t> bytes);
    friend std::optional<Result<float>> next_wav_sample(WavReader& reader);
    WavSpec m_spec;
    std::span<const std::uint8_t> m_data;  // what the file holds of the data chunk
    std::size_t m_data_bytes = 0;          // what the chunk declares
    std::size_t m_pos = 0;
};

// Parses the RIFF header up to the data chunk, skipping other chunks.
Result<WavReader> open_wav(std::span<const std::uint8_t> bytes);

// The first channel of the next frame as x / 32768; nothing at the end of
// the data; an error when the file ends inside a frame the chunk declares.
std::optional<Result<float>> next_wav_sample(WavReader& reader);

// Every remaining frame's first channel; the first read error is the result.
Result<std::vector<float>> collect_wav_samples(WavReader& reader);

// ---- Level and resampling ----

// 0 for volume 0, else 10^(((min(volume, 100) - 70) * 0.5) / 20) in 32-bit
// floats: half a decibel per step, unity at 70.
float cue_gain(int sound_volume);

// Output frames for `input_frames` at `file_rate` played at `output_rate`,
// rounded down.
std::size_t resampled_length(std::size_t input_frames, std::uint32_t file_rate, std::uint32_t output_rate);

// Linear interpolation at positions i x ratio (ratio = file rate / output
// rate), towards 0.0 past the last input sample, times the gain.
std::vector<float> resample_earcon(std::span<const float> input, double ratio, float gain, std::size_t output_length);

// ---- Output ----

// The data closure for an output stream of the format: it writes each cue
// sample, converted, to every sample of a frame of `channels`, then silence
// after the cue's end. Formats other than I16, I32, U16 and F32 are refused
// with "output format {}".
Result<vesk::platform::OutputData> earcon_output_callback(vesk::platform::SampleFormat format,
                                                          std::vector<float> samples, std::uint16_t channels);

// The output stream's error handler: logs and lets playback go on.
void on_output_error(const std::string& error);

// Plays the named cue to its end on the default output at the volume
// (0 to 100; more counts as 100). Errors: "no sound {}", the reader's
// texts, "no output device", "output format {}", the layer's texts.
Status play(std::string_view name, int sound_volume);

}  // namespace vesk_lib::earcon
