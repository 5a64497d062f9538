#pragma once
// The voice note of the feedback view: the chosen microphone (or the
// default one) recorded on a thread and a stream of its own, beside the
// dictation's always-on stream, then judged for silence, encoded as Opus in
// Ogg and added to the feedback draft as "voice-note.ogg".
//
// Threading: one mutex guards the voice-note slot; a start holds it for the
// whole start, the wait for the microphone included. The stream's callbacks
// run on the audio system's thread and take only the locks of the samples
// and of the level, each for one short step. Only the voice-note thread
// stops its stream. Commands run on the main thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/inputs.h"
#include "util/json.h"
#include "util/result.h"

namespace vesk_lib::lib {
struct AppState;
}

namespace vesk_lib::feedback_capture {

inline constexpr std::string_view k_voice_started_log = "[feedback] voice note started ({} Hz)";
inline constexpr std::string_view k_voice_no_microphone_log = "[feedback] voice note: the microphone did not open: {}";
inline constexpr std::string_view k_voice_lost_log = "[feedback] the microphone went away during a voice note";
inline constexpr std::string_view k_voice_thread_failed_log = "[feedback] the voice note thread panicked";
inline constexpr std::string_view k_voice_note_log = "[feedback] voice note {} ms, {} bytes{}";

inline constexpr std::string_view k_already_recording_error = "already_recording";
inline constexpr std::string_view k_microphone_error = "microphone";
inline constexpr std::string_view k_microphone_timeout_error = "microphone_timeout";
inline constexpr std::string_view k_not_recording_error = "not_recording";
inline constexpr std::string_view k_too_short_error = "too_short";

inline constexpr std::string_view k_voice_note_name = "voice-note.ogg";
inline constexpr std::string_view k_voice_note_mime = "audio/ogg";

// How long a start waits for the microphone to open.
inline constexpr std::chrono::milliseconds k_voice_open_wait{5000};
// The longest a voice note records; the stream stops by itself then.
inline constexpr std::chrono::milliseconds k_voice_max_length{185'000};
// Room for the blocks that still arrive while the stream stops at the longest length.
inline constexpr std::chrono::milliseconds k_voice_late_margin{1'000};
inline constexpr std::uint64_t k_voice_min_ms = 300;
// A note whose loudest 20 ms window stays below this is silent.
inline constexpr float k_voice_silence_rms = 0.005f;

// What one running note shares with its stream's callbacks.
struct VoiceBuffers {
    std::mutex samples_mutex;
    std::vector<float> samples;  // mono, at the stream's rate
    std::mutex level_mutex;
    float level = 0.0f;  // root mean square of the latest block
};

// Reserves the samples of the longest note (and the margin) at the rate, so
// that the callback never grows the buffer. Called when the stream opens.
void reserve_voice_samples(VoiceBuffers& buffers, std::uint32_t sample_rate);

// The stream's data callback: folds interleaved frames to mono (a trailing
// partial frame is divided by the full count too), stores the block's level
// and appends the mono samples within the reserved room; samples beyond it
// are dropped. Allocates nothing.
void on_voice_samples(VoiceBuffers& buffers, std::uint16_t channels, std::span<const float> block);

// How many samples the running note's buffer holds room for; 0 when none runs.
std::size_t voice_note_capacity();
audio::inputs::DataCallback make_voice_data_callback(std::shared_ptr<VoiceBuffers> buffers, std::uint16_t channels);
void on_voice_stream_error();

// Whether the loudest 20 ms window of the note is below the silence level.
bool is_silent(std::span<const float> samples, std::uint32_t sample_rate);

// Starts a note on the chosen microphone; null or "already_recording",
// "microphone", "microphone_timeout".
Status start_voice_note(const std::optional<std::string>& device_name);

// {"level", "elapsed_ms", "recording"}, in this order.
Json voice_level();

// Ends a running note and hands over its mono samples and their rate; none
// when no note runs. A cancel drops what it answers.
std::optional<std::pair<std::vector<float>, std::uint32_t>> stop_voice_thread();

// Ends the note and adds it to the draft; answers the new attachment's description.
Result<Json> finish_voice_note();

// Attaches "feedback_voice_start", "feedback_voice_level" and "feedback_voice_stop";
// the cancel ends a note through stop_voice_thread.
void register_voice_commands();

}  // namespace vesk_lib::feedback_capture
