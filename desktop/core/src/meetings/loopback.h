#pragma once
// The meeting's Them source: what the computer plays, recorded from the
// default output device's loopback and sent to the writer queue on channel
// them.
//
// start_loopback starts the thread "vesk-them-loopback". It opens a
// loopback stream on the current default output and every 100 ms forwards
// what the stream delivered; after 200 ms without data (nothing plays) each
// pass forwards 100 ms of zeros instead, so the track keeps its time line.
// Every 500 ms it compares the default output with the one it records: a
// changed name gives "output_changed", none gives "output_lost", and a
// stream error gives "output_lost" at the next pass; each ends the stream
// and the thread reopens on whatever is the default then, at once. While no
// stream can be opened it retries every 500 ms and reports the first failure
// of such a run once, as "source unavailable: {}". Every sleep and every
// timer goes through the clock seam (util/clock.h).
//
//   auto handle = capture_win::start_loopback(tap);   // "them_unavailable: ..." without an output
//   ...
//   capture_win::release_loopback(*handle);          // or let the handle go
//
// Threading: the handle is owned by one thread; releasing it waits for the
// loopback thread, at most one pass (100 ms) or one failed attempt's sleep
// (500 ms) plus a stream start under way.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "meetings/recorder_queue.h"
#include "platform/audio.h"
#include "util/result.h"

namespace vesk_lib::meetings::capture_win {

inline constexpr std::string_view k_loopback_thread_name = "vesk-them-loopback";

inline constexpr std::string_view k_output_lost = "output_lost";
inline constexpr std::string_view k_output_changed = "output_changed";
inline constexpr std::string_view k_source_unavailable = "source unavailable: {}";
inline constexpr std::string_view k_no_default_output = "no default output";
inline constexpr std::string_view k_unsupported_format = "unsupported sample format {}";
inline constexpr std::string_view k_them_unavailable = "them_unavailable: {}";

inline constexpr std::string_view k_recording_loopback_line = "[meetings] them: recording the default output's loopback";
inline constexpr std::string_view k_following_output_line = "[meetings] them: {}, following the default output";
inline constexpr std::string_view k_loopback_thread_failed_line = "[meetings] them: the loopback thread failed: {}";

// The default output device and its name.
struct OutputDevice {
    std::shared_ptr<vesk::platform::AudioDevice> device;
    std::string name;
};

// The default output of the installed audio host; nothing without one, or
// when its name cannot be read.
std::optional<OutputDevice> default_output_device();

// The running Them source; letting it go releases it.
class LoopbackHandle {
public:
    LoopbackHandle(std::shared_ptr<std::atomic<bool>> stop, std::thread thread);
    LoopbackHandle(LoopbackHandle&&) noexcept = default;
    LoopbackHandle& operator=(LoopbackHandle&&) = delete;
    LoopbackHandle(const LoopbackHandle&) = delete;
    ~LoopbackHandle();

private:
    friend void release_loopback(LoopbackHandle& handle);
    std::shared_ptr<std::atomic<bool>> m_stop;
    std::thread m_thread;
};

// "them_unavailable: no default output" when there is no default output,
// "them_unavailable: {}" when the thread cannot be started.
Result<LoopbackHandle> start_loopback(recorder::MeetingTap tap);

// Sets the stop flag and waits for the thread; a second release does nothing.
void release_loopback(LoopbackHandle& handle);

// The thread's work, until the stop flag is seen.
void loopback_thread(const recorder::MeetingTap& tap, const std::atomic<bool>& stop);

}  // namespace vesk_lib::meetings::capture_win
