#pragma once
// The system's only way to the microphones: listing the input devices,
// naming the system default input, and opening one input stream on a device
// chosen by name, whose blocks reach the caller's callback as floats. A
// microphone's only identity is its name, matched byte for byte.
//
// Threading: the functions run on their caller's thread and keep no state
// between calls. A stream's data callback and error callback run on the
// device layer's thread of that stream. ControlChannel is safe from any thread.
//
// Usage:
//   auto opened = open_input_stream(std::nullopt,
//       [&](std::uint32_t rate, std::uint16_t channels) { return make_data_callback(rate, channels); },
//       [] { /* the device went away */ });
//   if (!opened) show(opened.error());
//   ...
//   stop_input(*opened->stream);  // then release the OpenedInput

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/convert.h"
#include "platform/audio.h"
#include "util/json.h"
#include "util/result.h"

namespace vesk_lib::audio::inputs {

inline constexpr std::string_view k_log_target = "vesk_lib::audio::inputs";

inline constexpr std::string_view k_no_input_device = "No input device available";
inline constexpr std::string_view k_not_connected = "{} is not connected";
inline constexpr std::string_view k_no_default_config = "No default input config: {}. Check microphone permission in {}.";
inline constexpr std::string_view k_permission_place = "Settings → Privacy & security → Microphone";
inline constexpr std::string_view k_unsupported_format = "Unsupported sample format: {}";
inline constexpr std::string_view k_build_failed = "Failed to build input stream: {}";
inline constexpr std::string_view k_start_failed = "Failed to start stream: {}";
inline constexpr std::string_view k_unknown_device = "<unknown>";

inline constexpr std::string_view k_opened_line = "[audio] input {}: {} Hz, {} ch, {}";
inline constexpr std::string_view k_stream_error_line = "[audio] stream error: {}";
inline constexpr std::string_view k_stop_failed_line = "[audio] stopping the input failed: {}";

inline constexpr std::string_view k_device_lost_kind = "audio";
inline constexpr std::string_view k_device_lost_title = "the input device failed (unplugged or lost)";
inline constexpr std::string_view k_device_lost_frame = "audio::inputs";

// One entry of the microphone list; `id` and `name` are both the device name.
struct InputDevice {
    std::string id;
    std::string name;
    bool is_default = false;
    bool operator==(const InputDevice&) const = default;
};

// {"id":..,"name":..,"default":..} in this order.
Json serialize_input_device(const InputDevice& device);
Json serialize_input_devices(const std::vector<InputDevice>& devices);

struct OpenedInput {
    // The running stream; releasing it ends the capture and its callbacks.
    std::unique_ptr<vesk::platform::AudioStream> stream;
    std::string device;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

// Called once by the open with the stream's rate and channel count.
using CallbackFactory = std::function<DataCallback(std::uint32_t sample_rate, std::uint16_t channels)>;
// Called on the stream's thread after a stream error has been logged.
using ErrorCallback = std::function<void()>;

// Never fails: devices that cannot be listed give an empty list; a device
// whose name cannot be read is left out, a repeated name listed once.
std::vector<InputDevice> list_input_devices();
// Absent when there is no default input or its name cannot be read.
std::optional<std::string> default_input_name();

// Opens and starts a stream on the named device, or on the system default
// when `device_name` is absent. The callback is made before the sample
// format is examined; after a failure nothing of the attempt remains.
Result<OpenedInput> open_input_stream(const std::optional<std::string>& device_name, const CallbackFactory& make_callback,
                                      ErrorCallback on_error);

// Pauses the stream; a failure is logged and otherwise ignored.
void stop_input(vesk::platform::AudioStream& stream);

// The error handler of every stream the open builds: logs, then calls on_error.
vesk::platform::StreamErrorHandler on_stream_error(ErrorCallback on_error);

// The always-on stream's control requests. Refit asks the supervisor to fit
// the fragment to what records now, so a caller that must not wait for the
// server's answer (the release) leaves that round trip to it.
enum class ControlMessage { Stop, Reopen, Refit };

// An unbounded channel with any number of senders and one receiver. Sends
// never wait. Timed receives measure their limit on the clock seam.
class ControlChannel {
public:
    void send(ControlMessage message);
    // The oldest message, or nothing once `limit` has passed.
    std::optional<ControlMessage> receive_for(std::chrono::milliseconds limit);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<ControlMessage> m_queue;
};

// Waits until `ready` holds or `limit` has passed on the clock seam; answers
// `ready()`. On the system clock it sleeps on `cv`, so a notify wakes it at
// once; a test clock cannot wake a condition variable when it is advanced,
// so there the wait sleeps on the clock in short steps instead.
bool wait_on_clock(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::milliseconds limit,
                   const std::function<bool()>& ready);

// The always-on stream's error callback: records a diagnostics event and asks
// the supervisor to reopen, through a sender kept behind a lock of its own.
ErrorCallback on_input_device_lost(std::shared_ptr<ControlChannel> control);

}  // namespace vesk_lib::audio::inputs
