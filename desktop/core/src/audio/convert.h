#pragma once
// Sample conversion at the edge of the audio device layer. Inside the system
// audio is 32-bit float, nominally in [-1, 1]; devices speak I16, U16, I32 or
// F32, and every other format is refused where a stream is opened.
//
// Threading: every function is pure and safe from any thread. The closures
// built here run on the device layer's thread of their stream, which never
// enters one closure twice at the same time.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "platform/audio.h"

namespace vesk_lib::audio::inputs {

// Receives every captured block as interleaved floats at the device's rate
// and channel count, not downmixed.
using DataCallback = std::function<void(std::span<const float> block)>;

// Whether the system converts this format at all (I16, U16, I32, F32).
bool is_supported_format(vesk::platform::SampleFormat format);

// Device sample to float: I16 x/32768; U16 (x-32768)/32768; I32 x/2^31; F32 as is.
inline float to_f32(std::int16_t x) { return static_cast<float>(x) * (1.0f / 32768.0f); }
inline float to_f32(std::uint16_t x) {
    // The top bit flipped and read as signed is x - 32768, done in integers.
    return to_f32(static_cast<std::int16_t>(static_cast<std::uint16_t>(x ^ 0x8000u)));
}
inline float to_f32(std::int32_t x) { return static_cast<float>(x) * (1.0f / 2147483648.0f); }
inline float to_f32(float x) { return x; }

// Converts `samples` device samples of the format at `data` into `out`,
// which must hold as many floats. Answers false for a refused format.
bool convert_block_to_f32(vesk::platform::SampleFormat format, const void* data, std::size_t samples, float* out);

// The data closure of an input stream: converts each block to floats and
// hands the whole block to `callback`. Absent for a refused format, in which
// case `callback` is released unused.
std::optional<vesk::platform::InputData> input_to_f32_callback(vesk::platform::SampleFormat format,
                                                               DataCallback callback);

}  // namespace vesk_lib::audio::inputs

namespace vesk_lib::audio::convert {

// Float to device sample for output streams. Out-of-range values saturate and
// a NaN becomes silence, instead of the undefined float-to-integer cast.
std::int16_t f32_to_i16(float v);
std::uint16_t f32_to_u16(float v);  // the I16 value with its top bit flipped
std::int32_t f32_to_i32(float v);
inline float f32_to_f32(float v) { return v; }

// The device sample that one float becomes, by the output type.
template <class T>
T from_f32(float v);
template <> inline std::int16_t from_f32<std::int16_t>(float v) { return f32_to_i16(v); }
template <> inline std::uint16_t from_f32<std::uint16_t>(float v) { return f32_to_u16(v); }
template <> inline std::int32_t from_f32<std::int32_t>(float v) { return f32_to_i32(v); }
template <> inline float from_f32<float>(float v) { return v; }

// Silence in the output type: 0, except 32768 for U16.
template <class T>
T silence() { return from_f32<T>(0.0f); }

}  // namespace vesk_lib::audio::convert
