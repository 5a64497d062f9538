/*
 * Converts samples in both directions between the device's number formats and the system's 32-bit
 * floats. For input, the format is looked up once, when a stream's closure is built; the closure
 * then runs one typed loop per block, with no further format test. For output, single floats are
 * scaled, clamped at the ends and truncated to integers.
 */
#include "audio/convert.h"

#include <cmath>
#include <limits>
#include <utility>

namespace vesk_lib::audio::inputs {

using vesk::platform::SampleFormat;

bool is_supported_format(SampleFormat format) {
    switch (format) {
        case SampleFormat::I16: case SampleFormat::U16: case SampleFormat::I32: case SampleFormat::F32: return true;
        default: return false;
    }
}

namespace {

template <class T>
void convert_typed(const void* data, std::size_t samples, float* out) {
    const T* in = static_cast<const T*>(data);
    for (std::size_t i = 0; i < samples; ++i) out[i] = to_f32(in[i]);
}

template <class T>
vesk::platform::InputData make_closure(DataCallback callback) {
    // The converted block is reused from one block to the next: its storage
    // grows to the largest block once, so a steady stream does not allocate.
    return [callback = std::move(callback), buffer = std::vector<float>()](const void* data,
                                                                           std::size_t samples) mutable {
        // An empty block still reaches the callback, as an empty span. The span points into the
        // reused buffer, so the callback must copy what it wants to keep past its return.
        buffer.resize(samples);
        convert_typed<T>(data, samples, buffer.data());
        callback(std::span<const float>(buffer.data(), samples));
    };
}

}  // namespace

bool convert_block_to_f32(SampleFormat format, const void* data, std::size_t samples, float* out) {
    switch (format) {
        case SampleFormat::I16: convert_typed<std::int16_t>(data, samples, out); return true;
        case SampleFormat::U16: convert_typed<std::uint16_t>(data, samples, out); return true;
        case SampleFormat::I32: convert_typed<std::int32_t>(data, samples, out); return true;
        case SampleFormat::F32: convert_typed<float>(data, samples, out); return true;
        default: return false;
    }
}

std::optional<vesk::platform::InputData> input_to_f32_callback(SampleFormat format, DataCallback callback) {
    switch (format) {
        case SampleFormat::I16: return make_closure<std::int16_t>(std::move(callback));
        case SampleFormat::U16: return make_closure<std::uint16_t>(std::move(callback));
        case SampleFormat::I32: return make_closure<std::int32_t>(std::move(callback));
        case SampleFormat::F32: return make_closure<float>(std::move(callback));
        default: return std::nullopt;
    }
}

}  // namespace vesk_lib::audio::inputs

namespace vesk_lib::audio::convert {

// The cast truncates towards zero: 0.5 gives 16384 and -1.0 gives -32768, while 1.0 scales to
// 32768, one past the range, and saturates at 32767.
std::int16_t f32_to_i16(float v) {
    if (std::isnan(v)) return 0;
    // Scaling by a power of two is exact in floats; the clamp keeps the cast defined.
    float scaled = v * 32768.0f;
    if (scaled <= -32768.0f) return std::numeric_limits<std::int16_t>::min();
    if (scaled >= 32767.0f) return std::numeric_limits<std::int16_t>::max();
    return static_cast<std::int16_t>(scaled);
}

std::uint16_t f32_to_u16(float v) {
    // Flipping the top bit moves the signed range up by 32768: -1.0 becomes 0, 0.0 becomes 32768
    // and 1.0 becomes 65535.
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(f32_to_i16(v)) ^ 0x8000u);
}

std::int32_t f32_to_i32(float v) {
    // NaN has to be caught first: it fails both range comparisons below and would reach the cast.
    if (std::isnan(v)) return 0;
    float scaled = v * 2147483648.0f;
    // 2^31 itself does not fit; floats at or beyond the ends saturate.
    if (scaled <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    if (scaled >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(scaled);
}

}  // namespace vesk_lib::audio::convert
