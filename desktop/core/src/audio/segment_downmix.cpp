#include "audio/segment_downmix.h"

namespace vesk_lib::meetings::segment {

namespace {
// Enough for any device the layer reports; wider layouts fall back to the heap.
constexpr std::size_t k_inline_channels = 32;
}  // namespace

void downmix_with_energy_into(std::span<const float> samples, std::uint16_t channels, std::vector<float>& out) {
    if (channels <= 1) {
        out.assign(samples.begin(), samples.end());
        return;
    }
    const std::size_t frames = samples.size() / channels;
    out.resize(frames);

    double inline_energy[k_inline_channels] = {};
    std::vector<double> heap_energy;
    double* energy = inline_energy;
    if (channels > k_inline_channels) {
        heap_energy.assign(channels, 0.0);
        energy = heap_energy.data();
    }
    double mix_energy = 0.0;
    const float divisor = static_cast<float>(channels);
    std::size_t f = 0;
    if (channels == 2) {
        // Stereo, the usual microphone, eight frames at a time with sums of
        // their own: one running sum per channel is a chain of additions
        // that each wait on the last, run over every block of an open
        // microphone. The lanes' sums go into the totals every few hundred
        // frames, before single precision loses what a long segment adds.
        constexpr std::size_t k_lanes = 8;
        constexpr std::size_t k_run = 32 * k_lanes;
        const float* s = samples.data();
        while (f + k_lanes <= frames) {
            float left[k_lanes] = {}, right[k_lanes] = {}, mixed[k_lanes] = {};
            const std::size_t end = f + std::min(k_run, (frames - f) / k_lanes * k_lanes);
            for (; f < end; f += k_lanes) {
#pragma GCC unroll 8
                for (std::size_t k = 0; k < k_lanes; ++k) {
                    const float l = s[2 * (f + k)];
                    const float r = s[2 * (f + k) + 1];
                    const float mean = (l + r) / divisor;
                    out[f + k] = mean;
                    left[k] += l * l;
                    right[k] += r * r;
                    mixed[k] += mean * mean;
                }
            }
            for (std::size_t k = 0; k < k_lanes; ++k) {
                energy[0] += left[k];
                energy[1] += right[k];
                mix_energy += mixed[k];
            }
        }
    }
    // The frames left over, and every frame of other layouts.
    for (; f < frames; ++f) {
        const float* frame = samples.data() + f * channels;
        float sum = 0.0f;
        for (std::uint16_t c = 0; c < channels; ++c) {
            const double x = frame[c];
            energy[c] += x * x;
            sum += frame[c];
        }
        const float mean = sum / divisor;
        out[f] = mean;
        mix_energy += static_cast<double>(mean) * static_cast<double>(mean);
    }

    std::uint16_t loudest = 0;
    for (std::uint16_t c = 1; c < channels; ++c)
        if (energy[c] > energy[loudest]) loudest = c;
    if (energy[loudest] > 2.0 * mix_energy)
        for (std::size_t f = 0; f < frames; ++f) out[f] = samples[f * channels + loudest];
}

std::vector<float> downmix_with_energy(std::span<const float> samples, std::uint16_t channels) {
    std::vector<float> out;
    downmix_with_energy_into(samples, channels, out);
    return out;
}

}  // namespace vesk_lib::meetings::segment
