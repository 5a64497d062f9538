#include "feedback/capture_chunks.h"

#include <algorithm>

namespace vesk_lib::feedback_capture {

std::vector<float> collect_sample_chunks(std::span<const float> samples, std::size_t chunk_length,
                                         std::size_t divisor) {
    // A zero would loop forever or divide by zero; callers raise it to 1, and so does this.
    chunk_length = std::max<std::size_t>(chunk_length, 1);
    const float d = static_cast<float>(std::max<std::size_t>(divisor, 1));
    std::vector<float> out;
    out.reserve((samples.size() + chunk_length - 1) / chunk_length);
    for (std::size_t start = 0; start < samples.size(); start += chunk_length) {
        const std::size_t end = std::min(samples.size(), start + chunk_length);
        float sum = 0.0f;
        for (std::size_t i = start; i < end; ++i) sum += samples[i];
        out.push_back(sum / d);
    }
    return out;
}

}  // namespace vesk_lib::feedback_capture
