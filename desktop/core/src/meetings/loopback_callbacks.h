#pragma once
// The data and error closures of a meeting's loopback (Them) stream. The
// loopback thread owns the buffer and the failed flag and builds one pair of
// closures per stream it opens.
//
// Threading: the closures run on the device layer's thread of their stream;
// the buffer is shared with the loopback thread under its mutex, the flag is
// a plain atomic.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/audio.h"

namespace vesk_lib::meetings::capture_win {

inline constexpr std::string_view k_log_target = "vesk_lib::meetings::capture_win";
inline constexpr std::string_view k_loopback_error_line = "[meetings] them: loopback stream error: {}";

// Mono floats at the output device's rate, emptied by the loopback thread every 100 ms.
struct LoopbackBuffer {
    std::mutex mutex;
    std::vector<float> samples;
};

// Converts each block, downmixes it and appends it while the buffer holds
// fewer than `cap` samples (so it may end above the cap by one block); other
// blocks are dropped silently. Absent for a refused format.
std::optional<vesk::platform::InputData> on_loopback_samples(vesk::platform::SampleFormat format,
                                                             std::shared_ptr<LoopbackBuffer> buffer, std::size_t cap,
                                                             std::uint16_t channels);

// Logs each stream error and raises the flag; the loopback thread reopens.
vesk::platform::StreamErrorHandler on_loopback_error(std::shared_ptr<std::atomic<bool>> stream_failed);

}  // namespace vesk_lib::meetings::capture_win
