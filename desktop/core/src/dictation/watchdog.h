#pragma once
// The recording watchdog: while a take is recorded it feeds the recording
// pill (and onboarding's practice step) the live input level, a few ticks
// of it per event, tells the front end when the microphone has heard
// nothing for 2 s (and when sound comes back), plays the "attention" cue
// after 4 s of silence, once per take, and stops a take at 600 s, handing
// it to the transcription like a normal stop.
//
// Threading: recording_watchdog runs on one thread of its own for the rest
// of the process (or until its stop token is asked to stop). Every wait goes
// through the clock seam, so tests drive it on a ManualClock. The capture is
// shared with the input callback; the watchdog only reads it, except for
// the atomic exchange of the peak and the automatic stop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "audio/capture.h"
#include "shell/app.h"
#include "util/result.h"

namespace vesk_lib::lib {

inline constexpr std::string_view k_event_audio_level = "audio-level";
inline constexpr std::string_view k_event_recording_no_audio = "recording-no-audio";
inline constexpr std::string_view k_event_recording_audio_ok = "recording-audio-ok";
inline constexpr std::string_view k_event_recording_auto_stopped = "recording-auto-stopped";
inline constexpr std::string_view k_event_recording_processing = "recording-processing";

inline constexpr std::string_view k_watchdog_log_target = "vesk_lib";
inline constexpr std::string_view k_watchdog_chime_log = "[watchdog] no-sound chime";
inline constexpr std::string_view k_watchdog_no_voice_log = "[watchdog] no voice for {} — warning user";
inline constexpr std::string_view k_auto_stop_log = "[auto-stop] recording hit {}s cap, triggering pipeline";
inline constexpr std::string_view k_auto_stop_no_pipeline_log =
    "[auto-stop] no transcription to hand the take to; it is dropped";
inline constexpr std::string_view k_attention_cue = "attention";

// About 30 level updates a second, enough for a smooth meter.
inline constexpr std::chrono::milliseconds k_watchdog_tick{33};
// The levels go to the pages this many ticks' worth at a time, as an array
// that a page draws one tick apart: the meter moves as often, while the
// messages between the processes, each waking the pages' process and ours,
// are halved.
inline constexpr std::size_t k_levels_per_event = 2;
// A peak (RMS of a short window, full scale 1.0) at or above this is sound.
inline constexpr float k_sound_threshold = 0.005f;
inline constexpr std::int64_t k_no_audio_notice_seconds = 2;
inline constexpr std::string_view k_no_audio_notice_text = "2s";
inline constexpr std::int64_t k_attention_cue_seconds = 4;
// The capture's level runs from 0 to this.
inline constexpr float k_level_full_scale = 10000.0f;
// Ten minutes: longer takes are stopped and transcribed.
inline constexpr std::int64_t k_take_limit_seconds = 600;
// Leaves the dictation flow time to settle after an automatic stop.
inline constexpr std::chrono::milliseconds k_auto_stop_pause{2000};

// What the watchdog reads of the one microphone capture. AudioCapture
// provides it through a thin adapter over its members `recording`, `peak`,
// `level` and its take functions.
class WatchdogCapture {
public:
    virtual ~WatchdogCapture() = default;
    // Whether a take is being recorded.
    virtual bool recording() const = 0;
    // Blocks until a take may be recording; false once a stop is requested.
    // This one looks again after a tick; the capture's own wakes at the
    // take's start.
    virtual bool wait_for_recording(const std::stop_token& stop);
    // Exchanges the peak with 0.0 in one atomic step; answers the old value.
    virtual float take_peak() = 0;
    // The RMS of the last block x 10000, 0 to 10000.
    virtual std::uint32_t level() const = 0;
    // Time since the running take started, on the monotonic clock; absent
    // when no take runs.
    virtual std::optional<std::chrono::milliseconds> recording_elapsed() const = 0;
    // Stops the take: its samples, or "Not recording".
    virtual Result<std::vector<float>> stop_recording() = 0;
};

// Where the watchdog hands a take it stopped: the dictation flow's own
// functions (dictation_watchdog_services), or a test's. An empty function
// is skipped: the error text goes on unchanged, and a take with no
// transcription to go to is dropped with a warning.
struct WatchdogServices {
    // The user's message for a failed stop.
    std::function<std::string(const std::string& error)> transcription_error_message;
    // Hands the stopped take (its samples, or the user's message of a failed
    // stop) to its transcription without waiting for it; called on the
    // watchdog's thread.
    std::function<void(const vesk::shell::AppHandle&, Result<std::vector<float>>)> auto_stop_transcription_task;
};

// The dictation pipeline's message for a failed stop and its transcription
// task after a stop at the length cap.
WatchdogServices dictation_watchdog_services();

// The watchdog's state between ticks and one tick of it. Exposed so the
// decisions can be stepped one tick at a time.
class RecordingWatchdog {
public:
    enum class Tick { Idle, Recorded, AutoStopped };

    RecordingWatchdog(vesk::shell::AppHandle app, std::shared_ptr<WatchdogCapture> capture,
                      WatchdogServices services);

    // One tick at the clock's current monotonic time. AutoStopped asks the
    // caller to pause for k_auto_stop_pause before the next tick.
    Tick tick();

private:
    void auto_stop();

    vesk::shell::AppHandle m_app;
    std::shared_ptr<WatchdogCapture> m_capture;
    WatchdogServices m_services;
    std::optional<std::int64_t> m_last_sound_ms;  // empty while no take is recorded
    std::vector<double> m_levels;                 // read since the last level event
    std::vector<std::string> m_meter_windows;     // the labels whose pages draw the meter, read per take
    bool m_no_audio_reported = false;
    bool m_chime_allowed = false;
};

// Ticks every 33 ms, the first at once, until the token asks to stop (the
// application never does). Ticks that fall due while a tick runs late or
// during the pause after an automatic stop are dropped: each tick reads the
// current shared state, so catching up would only repeat it.
void recording_watchdog(const vesk::shell::AppHandle& app, std::shared_ptr<WatchdogCapture> capture,
                        WatchdogServices services, std::stop_token stop = {});

// The watchdog's view of the one microphone capture.
std::shared_ptr<WatchdogCapture> watchdog_capture(std::shared_ptr<audio::capture::AudioCapture> capture);

}  // namespace vesk_lib::lib
