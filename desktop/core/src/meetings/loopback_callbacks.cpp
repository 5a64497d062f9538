/*
 * Builds the two closures that a loopback stream calls: one turns raw blocks into mono floats and
 * queues them, the other logs an error and raises a flag. Both hold shared pointers, so the buffer
 * and the flag stay alive as long as a closure does.
 */
#include "meetings/loopback_callbacks.h"

#include "audio/convert.h"
#include "logging.h"
#include "audio/segment_downmix.h"

namespace vesk_lib::meetings::capture_win {

std::optional<vesk::platform::InputData> on_loopback_samples(vesk::platform::SampleFormat format,
                                                             std::shared_ptr<LoopbackBuffer> buffer, std::size_t cap,
                                                             std::uint16_t channels) {
    if (!audio::inputs::is_supported_format(format)) return std::nullopt;
    // The two vectors live in the closure and keep their capacity from block to block.
    return [format, buffer = std::move(buffer), cap, channels, converted = std::vector<float>(),
            mono = std::vector<float>()](const void* data, std::size_t samples) mutable {
        // Converted before the lock, so the loopback thread never waits for it.
        converted.resize(samples);
        audio::inputs::convert_block_to_f32(format, data, samples, converted.data());
        std::lock_guard lock(buffer->mutex);
        // Tested before the append: with a cap of 480000, a buffer holding 479999 still takes a
        // whole block.
        if (buffer->samples.size() >= cap) return;
        segment::downmix_with_energy_into(converted, channels, mono);
        buffer->samples.insert(buffer->samples.end(), mono.begin(), mono.end());
    };
}

vesk::platform::StreamErrorHandler on_loopback_error(std::shared_ptr<std::atomic<bool>> stream_failed) {
    return [stream_failed = std::move(stream_failed)](const std::string& error) {
        log::warn(k_log_target, k_loopback_error_line, error);
        stream_failed->store(true);
    };
}

}  // namespace vesk_lib::meetings::capture_win
