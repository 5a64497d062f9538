#pragma once
// Interleaved frames to mono, keeping a lone loud channel intact: when one
// channel carries more than twice the energy of the plain average (a mic on
// one side of a stereo pair, or channels in opposite phase that would cancel),
// that channel is used as it is; otherwise the frames are averaged.
//
// Threading: pure, safe from any thread.

#include <cstdint>
#include <span>
#include <vector>

namespace vesk_lib::meetings::segment {

// One sample per whole frame; a trailing partial frame is ignored. A channel
// count of 0 or 1 gives a copy.
std::vector<float> downmix_with_energy(std::span<const float> samples, std::uint16_t channels);

// The same into `out`, which is resized; lets a caller reuse its storage.
void downmix_with_energy_into(std::span<const float> samples, std::uint16_t channels, std::vector<float>& out);

}  // namespace vesk_lib::meetings::segment
