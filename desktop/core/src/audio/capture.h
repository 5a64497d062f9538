#pragma once
// The one microphone capture of the process. One always-on input stream,
// owned by a supervisor thread, feeds it: every block is metered (level,
// peak), kept in a pre-roll ring of up to 0.6 s, appended to the running
// take and copied to a recording meeting's microphone track. Takes are cut
// out of it with their pre-roll; the stream is started on demand and closed
// when nothing needs it.
//
// Threading: every AudioCapture member is safe from any thread. The input
// callback runs on the device layer's stream thread; the supervisor on its
// own thread, one per started stream. ensure_stream, warm_up_for_meeting and
// start_recording block their caller (up to 5 s for the stream, then up to
// their limit, about 1 s for a take, for a first block).
//
// Locks: each member has its own. The nestings are: the take's lock, then the
// pre-roll's; the take's lock, then a live take's queue (LiveTake::feed);
// the stream lifecycle's lock, then the pre-roll's (a close empties the ring
// while it retires the stream); the meeting tap's lock, then the pre-roll's
// (an attach reads the ring for the meeting); and the fragment's lock, then
// the take's or the meeting tap's, one at a time, then the device layer's
// (the fragment follows what records). No code holds the pre-roll's lock
// while it takes another, nor any other lock of the capture while it takes
// the fragment's. Nothing calls out (listener, device queries) while holding
// a lock of the capture; the meeting sink, which never waits for room, is
// called under the tap's, so its samples keep their order.
//
// Usage:
//   auto capture = new_audio_capture();
//   if (auto started = capture->start_recording(); !started) report(started.error());
//   ...                                   // capture->level(), capture->take_peak()
//   auto samples = capture->stop_recording();   // mono floats at capture->sample_rate()
//   if (!mic_always_on) capture->close_stream_if_idle();

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "audio/inputs.h"
#include "audio/live_take.h"
#include "audio/meeting_tap.h"
#include "util/json.h"
#include "util/result.h"

namespace vesk_lib::audio::capture {

inline constexpr std::string_view k_log_target = "vesk_lib::audio::capture";

// Error texts.
inline constexpr std::string_view k_start_timed_out = "Timed out starting audio stream";
inline constexpr std::string_view k_already_recording = "Already recording";
inline constexpr std::string_view k_not_recording = "Not recording";

// Log lines.
inline constexpr std::string_view k_chosen_unavailable_line =
    "[audio] the chosen microphone is unavailable ({}); using the system default";
inline constexpr std::string_view k_no_input_line = "[audio] no input device: {}";
inline constexpr std::string_view k_stream_up_line = "[audio] Always-on stream up; pre-roll buffer = {:.2f}s";
inline constexpr std::string_view k_reopening_line = "[audio] reopening the input";
inline constexpr std::string_view k_stream_stopped_line = "[audio] Always-on stream stopped";
inline constexpr std::string_view k_silent_line = "[audio] the input delivered nothing for {} ms: reopening";
inline constexpr std::string_view k_default_changed_line =
    "[meetings] me: default input changed {} -> {}, reopening the mic";
inline constexpr std::string_view k_resampled_line = "[audio] {} samples of the take resampled {} -> {} Hz";
inline constexpr std::string_view k_late_stream_line = "[audio] a stream that came up after its start had ended was stopped";
inline constexpr std::string_view k_first_sample_timeout_line = "[audio] timed out waiting for first sample ({} ms)";
inline constexpr std::string_view k_first_sample_line = "[audio] first sample seen after {} ms";
inline constexpr std::string_view k_take_started_line = "[audio] start_recording (pre-roll = {} samples ≈ {}ms)";
inline constexpr std::string_view k_take_stopped_line = "[audio] stop_recording: {} samples captured";
inline constexpr std::string_view k_kept_for_meeting_line = "[audio] stream kept open: a meeting is recording";
inline constexpr std::string_view k_kept_for_take_line = "[audio] stream kept open: a take is recording";

// Diagnostics events.
inline constexpr std::string_view k_diag_kind = "audio";
inline constexpr std::string_view k_diag_frame = "audio::capture";
inline constexpr std::string_view k_silent_title = "the input went silent: reopening";
inline constexpr std::string_view k_silent_message = "nothing for {} ms";
inline constexpr std::string_view k_first_sample_title = "no first sample from the microphone within 1 s";
inline constexpr std::string_view k_first_sample_message = "waited {} ms";

// Tuning.
inline constexpr std::uint32_t k_initial_sample_rate = 16000;
// Enough lead-in to catch the first syllable spoken with the key press.
inline constexpr float k_pre_roll_seconds = 0.6f;
inline constexpr std::chrono::milliseconds k_start_limit{5000};
inline constexpr std::chrono::milliseconds k_watch_step{1000};
// While nothing records a late look costs nothing but a later reopen, and the
// always-on stream's supervisor should not wake a tray program every second.
inline constexpr std::chrono::milliseconds k_idle_watch_step{2500};
// The device list is a costly system query: at most this often.
inline constexpr std::chrono::milliseconds k_device_check_every{2000};
inline constexpr std::int64_t k_silence_limit_ms = 3000;
inline constexpr std::chrono::milliseconds k_device_retry{2000};
inline constexpr std::chrono::milliseconds k_first_sample_limit{1000};
inline constexpr std::chrono::milliseconds k_first_sample_poll{5};
// While a take or a meeting records, blocks of 20 ms keep the level meter
// lively and reach the take and the meeting writer soon.
inline constexpr std::chrono::milliseconds k_recording_fragment{20};
// While nothing records the blocks only fill the pre-roll: ten times larger
// ones wake the process a tenth as often, and the 0.6 s pre-roll still covers
// the block in flight when a take starts, which then arrives in the take.
inline constexpr std::chrono::milliseconds k_idle_fragment{200};
// Windows of 20 ms at 16 kHz, every 10 ms, for the short-window peak.
inline constexpr std::size_t k_peak_window = 320;
inline constexpr std::size_t k_peak_hop = 160;

// The microphone choice as the settings screen and the feedback voice note see it.
struct DeviceChoice {
    std::optional<std::string> chosen;  // absent: the system default
    std::optional<std::string> active;  // what the stream opened last
    bool fell_back = false;
    bool operator==(const DeviceChoice&) const = default;
};

// {"chosen":..,"active":..,"fell_back":..}; absent texts are null.
Json serialize_device_choice(const DeviceChoice& choice);

// The ring limit for a rate: rate x 0.6 in 32-bit floats, truncated.
std::size_t pre_roll_limit(std::uint32_t sample_rate);

// The newest mono samples, oldest first, in storage that grows to the limit
// once and is then reused, so the per-block append does not allocate.
class PreRollRing {
public:
    // Appends and drops the oldest samples down to `limit`.
    void push(std::span<const float> samples, std::size_t limit);
    void drop_oldest(std::size_t count);
    void clear();
    std::size_t size() const { return m_size; }
    std::vector<float> to_vector() const;

private:
    std::vector<float> m_buffer;
    std::size_t m_start = 0;
    std::size_t m_size = 0;
};

// Level and peak of one mono block.
struct BlockMeter {
    std::uint32_t level = 0;  // RMS x 10000, 0 to 10000; NaN gives 0
    float peak = 0.0f;        // largest short-window RMS; a NaN window counts as 0
};
BlockMeter meter_block(std::span<const float> mono);

namespace detail {
struct CaptureState;
}
class AudioCapture;
std::shared_ptr<detail::CaptureState> capture_state(AudioCapture& capture);

using DeviceListener = std::function<void()>;

// A meeting start's hold on the stream (AudioCapture::warm_up_for_meeting).
struct MeetingWarmUp {
    std::shared_ptr<void> hold;  // keeps the recording fragment until released
    bool delivered = false;      // a block came within the limit
};

class AudioCapture {
public:
    AudioCapture();
    ~AudioCapture();
    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;

    // Starts the always-on stream unless it is starting or running; waits up
    // to 5 s for the first open. Texts: the open's error, or k_start_timed_out.
    Status ensure_stream();
    // Whether a stream is starting or running.
    bool stream_started() const;

    // Starts a take seeded with the pre-roll. "Already recording", or the
    // stream start's error. The take is claimed at once, so an overlapping
    // start is turned away, but it records only once the stream is up.
    Status start_recording();
    // The take's mono samples at sample_rate(), or "Not recording". A stop
    // while a start is still bringing the stream up ends that take with no
    // samples; the start then answers success without recording.
    Result<std::vector<float>> stop_recording();
    // The same stop for a take that goes on to its transcription: the take's
    // live stream, when it has one, is kept for claim_take_stream instead of
    // being dropped (stop_recording drops it and its file, as for a cancel).
    Result<std::vector<float>> stop_take();
    // The live stream of the take whose samples stop_take answered, known by
    // that very buffer (moved, never copied, on its way to the pipeline);
    // null when the take had none or it was given up.
    std::unique_ptr<LiveTake> claim_take_stream(std::span<const float> samples);
    // Takes started from now on are encoded live into sinks this opens.
    // Without an opener they are not, and the stopped samples are all there is.
    void set_take_sink_opener(TakeSinkOpener opener);
    // Whether a take has started: the stream is up and the take is seeded.
    bool recording() const;
    // Blocks until a take has started (at once when one runs); false once a
    // stop is requested.
    bool wait_until_recording(const std::stop_token& stop) const;
    // Whether a take is recording or a start has claimed one.
    bool take_claimed() const;
    // Time since the running take started, on the monotonic clock.
    std::optional<std::chrono::milliseconds> recording_elapsed() const;

    // RMS of the last block x 10000.
    std::uint32_t level() const;
    // Exchanges the peak with 0 and answers the old value (the watchdog's tick).
    float take_peak();
    float peak() const;
    // The rate of the pre-roll and the take: that of the last stream opened.
    std::uint32_t sample_rate() const;
    // Whether a block has arrived since the stream was started.
    bool first_sample() const;
    std::size_t pre_roll_size() const;

    // Stops the stream unless a meeting records or a take runs. A close asked
    // while the stream is still starting is carried out when the start answers.
    void close_stream_if_idle();
    // After a meeting: closes unless kept, a take runs or a meeting still taps;
    // answers whether it closed a started stream.
    bool release_stream_after_meeting(bool keep);
    // Readies the stream for a meeting that starts when this answers: starts
    // it unless it runs, keeps it on the recording fragment while the answer
    // is held and waits up to `limit` for a block at that fragment. The
    // start's error text, or whether a block came.
    Result<MeetingWarmUp> warm_up_for_meeting(std::chrono::milliseconds limit);
    // Starts the stream, announces the rate, hands the sink what the pre-roll
    // holds from `since_ms` (Unix ms) on and then taps every later block to
    // it; the sink replaces any attached before. The meeting side detaches
    // with the answered guard when its source ends.
    Result<MeetingTapGuard> attach_meeting_tap(std::shared_ptr<MeetingSink> sink, std::int64_t since_ms);

    // Absent or empty: the system default. Reopens a running stream; a
    // stream that is still starting reopens on the new choice when it is up.
    void set_chosen_device(const std::optional<std::string>& name);
    // Called on the supervisor's thread after every successful open.
    void set_device_listener(DeviceListener listener);
    DeviceChoice device_choice() const;
    // The opened device's name, or the empty text.
    std::string active_device_name() const;

private:
    friend std::shared_ptr<detail::CaptureState> capture_state(AudioCapture& capture);
    // Ends the take; hands its live stream, if any, to `live`.
    // `fit_now`: the fragment is fitted before the answer; else the
    // supervisor is asked to fit it.
    Result<std::vector<float>> stop(std::unique_ptr<LiveTake>& live, bool fit_now);
    std::shared_ptr<detail::CaptureState> m_state;
};

std::shared_ptr<AudioCapture> new_audio_capture();

// Empties the slot when it still holds the guard's own sink; a sink attached
// since then stays. Afterwards the guard's sink receives nothing more.
void detach_meeting_tap(const MeetingTapGuard& guard);

// The data callback of one always-on stream, for the block format the inputs
// module delivers (interleaved floats). Exposed for the benchmark and tests.
inputs::DataCallback make_input_callback(const std::shared_ptr<detail::CaptureState>& state,
                                         std::shared_ptr<std::atomic<std::int64_t>> last_block_ms,
                                         std::shared_ptr<std::atomic<bool>> feeding, std::uint32_t sample_rate,
                                         std::uint16_t channels);
// A capture's shared members, for make_input_callback.
std::shared_ptr<detail::CaptureState> capture_state(AudioCapture& capture);

}  // namespace vesk_lib::audio::capture
