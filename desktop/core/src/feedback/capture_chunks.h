#pragma once
// The plain frame average of feedback voice notes: no energy rule, and a short
// last chunk is still divided by the full divisor.
//
// Threading: pure, safe from any thread.

#include <cstddef>
#include <span>
#include <vector>

namespace vesk_lib::feedback_capture {

// One value per chunk of `chunk_length` samples (the last may be shorter):
// the chunk's sum divided by `divisor`. Both must be at least 1.
std::vector<float> collect_sample_chunks(std::span<const float> samples, std::size_t chunk_length,
                                         std::size_t divisor);

}  // namespace vesk_lib::feedback_capture
