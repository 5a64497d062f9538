/*
 * Plays a short built-in sound: finds its WAV bytes by name, decodes them to mono floats,
 * resamples them to the output device's rate with the volume applied, and streams them to the
 * default output. The WAV reader is a cursor over the caller's bytes, which therefore have to
 * outlive it. The finished samples move into the output closure, which the device layer calls for
 * each block, while the playing thread sleeps until the sound is over.
 */
#include "audio/earcon.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "audio/convert.h"
#include "logging.h"
#include "util/clock.h"

namespace vesk_lib::earcon {

namespace platform = vesk::platform;

namespace {

constexpr std::uint16_t k_format_pcm = 1;
constexpr std::uint16_t k_format_extensible = 0xFFFE;
constexpr std::size_t k_riff_header_bytes = 12;
constexpr std::size_t k_chunk_header_bytes = 8;
constexpr std::size_t k_min_fmt_bytes = 16;

// WAV numbers are little-endian; putting them together byte by byte works at odd addresses and on
// any host byte order.
std::uint16_t read_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t read_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The cue output closure: the cue's samples, the frame width and the
// position of the next cue sample, kept from one block to the next.
template <class Sample>
struct CueOutput {
    std::shared_ptr<const std::vector<float>> samples;
    std::size_t channels;
    std::size_t position = 0;

    void operator()(void* data, std::size_t count) {
        auto* out = static_cast<Sample*>(data);
        // Taken from the conversion and not written as 0, because the rest level of U16 is 32768.
        const Sample silence = audio::convert::silence<Sample>();
        // One cue sample fills a whole frame, so with 2 channels a block of 960 values uses 480
        // cue samples. A final partial frame is cut at the block's end and still uses up one
        // sample.
        for (std::size_t frame_start = 0; frame_start < count; frame_start += channels) {
            // Once the cue has run out, the blocks are filled with silence for as long as the
            // stream keeps asking.
            const auto value = position < samples->size() ? audio::convert::from_f32<Sample>((*samples)[position]) : silence;
            const std::size_t frame_end = std::min(count, frame_start + channels);
            std::fill(out + frame_start, out + frame_end, value);
            ++position;
        }
    }
};

template <class Sample>
platform::OutputData make_output(std::vector<float> samples, std::uint16_t channels) {
    // OutputData is a copyable std::function; the samples are shared, not
    // copied, when the layer copies the closure.
    return CueOutput<Sample>{std::make_shared<const std::vector<float>>(std::move(samples)),
                                std::max<std::size_t>(channels, 1)};
}

}  // namespace

std::optional<std::span<const std::uint8_t>> find_cue(std::string_view name) {
    for (const auto& cue : builtin_cues())
        if (cue.name == name) return cue.bytes;
    return std::nullopt;
}

// Walks the RIFF chunks until the data chunk and returns a reader placed at its first sample.
// Other chunks are skipped by their size, and fmt has to come before data.
Result<WavReader> open_wav(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < k_riff_header_bytes || std::memcmp(bytes.data(), "RIFF", 4) != 0)
        return fail(std::string(k_wav_not_riff_error));
    if (std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) return fail(std::string(k_wav_not_wave_error));

    WavReader reader;
    bool have_fmt = false;
    std::size_t pos = k_riff_header_bytes;
    // Fewer than 8 bytes left cannot hold a chunk header and end the walk. The padding step may
    // put pos one past the end, which this test also covers.
    while (pos + k_chunk_header_bytes <= bytes.size()) {
        const std::string id(reinterpret_cast<const char*>(bytes.data() + pos), 4);
        const std::size_t size = read_u32(bytes.data() + pos + 4);
        const std::size_t body = pos + k_chunk_header_bytes;
        const std::size_t available = bytes.size() - body;
        if (id == "data") {
            if (!have_fmt) return fail(std::string(k_wav_no_fmt_error));
            // A data chunk cut short is read up to the cut; the reader
            // reports it where the samples run out.
            reader.m_data = bytes.subspan(body, std::min(size, available));
            // The declared size is kept beside the shorter span, so that the reader can tell a cut
            // file from a regular end.
            reader.m_data_bytes = size;
            return reader;
        }
        // Checked before the body is read: with size within the available bytes, the fmt fields
        // below stay inside the file.
        if (size > available) return fail(fmt::format(fmt::runtime(k_wav_bad_chunk_error), id));
        if (id == "fmt ") {
            // 16 bytes reach just past the bit depth at offset 14, the last plain field read.
            if (size < k_min_fmt_bytes) return fail(fmt::format(fmt::runtime(k_wav_short_fmt_error), size));
            const auto* f = bytes.data() + body;
            std::uint16_t tag = read_u16(f);
            const std::uint16_t channels = read_u16(f + 2);
            const std::uint32_t rate = read_u32(f + 4);
            const std::uint16_t bits = read_u16(f + 14);
            // WAVE_FORMAT_EXTENSIBLE carries the real tag in its sub-format.
            if (tag == k_format_extensible && size >= 40) tag = read_u16(f + 24);
            if (tag != k_format_pcm || bits != 16)
                return fail(fmt::format(fmt::runtime(k_wav_unsupported_error), tag, bits));
            // A zero channel count would make the frame size 0, and the reader would never
            // advance.
            if (channels == 0 || rate == 0)
                return fail(fmt::format(fmt::runtime(k_wav_bad_layout_error), channels, rate));
            reader.m_spec = WavSpec{channels, rate, bits};
            have_fmt = true;
        }
        // Chunks are padded to an even length.
        pos = body + size + (size & 1);
    }
    return fail(std::string(have_fmt ? k_wav_no_data_error : k_wav_no_fmt_error));
}

// Takes the first channel of each frame and skips the others. An absent answer is the end of the
// data. For a mono chunk that declares 8 bytes but holds 6, the calls give three samples, one
// error, then the end.
std::optional<Result<float>> next_wav_sample(WavReader& reader) {
    const std::size_t frame_bytes = 2u * reader.m_spec.channels;
    if (reader.m_pos + frame_bytes > reader.m_data_bytes) return std::nullopt;
    if (reader.m_pos + frame_bytes > reader.m_data.size()) {
        reader.m_pos = reader.m_data_bytes;  // one error, then the end
        return Result<float>(fail(std::string(k_wav_truncated_error)));
    }
    const auto raw = static_cast<std::int16_t>(read_u16(reader.m_data.data() + reader.m_pos));
    reader.m_pos += frame_bytes;
    return Result<float>(static_cast<float>(raw) / 32768.0f);
}

// A truncated file fails as a whole; the samples read before the cut are dropped.
Result<std::vector<float>> collect_wav_samples(WavReader& reader) {
    std::vector<float> out;
    out.reserve(reader.frames());
    while (auto sample = next_wav_sample(reader)) {
        if (!*sample) return fail(sample->error());
        out.push_back(**sample);
    }
    return out;
}

// Each volume step is half a decibel around the unity volume, where the gain is 1: 40 steps below
// it is -20 dB, a gain of 0.1. Zero and negative volumes are handled apart, since the formula
// alone would leave them faintly audible.
float cue_gain(int sound_volume) {
    if (sound_volume <= 0) return 0.0f;
    const float v = static_cast<float>(std::min(sound_volume, k_max_volume));
    const float db = (v - static_cast<float>(k_unity_volume)) * 0.5f;
    return std::pow(10.0f, db / 20.0f);
}

std::size_t resampled_length(std::size_t input_frames, std::uint32_t file_rate, std::uint32_t output_rate) {
    if (file_rate == 0) return 0;
    // Multiplied in 64 bits before dividing, so the product does not wrap where size_t is 32 bits.
    // 4410 frames at 44100 Hz become 4800 at 48000 Hz.
    return static_cast<std::size_t>(static_cast<std::uint64_t>(input_frames) * output_rate / file_rate);
}

// Linear interpolation, where ratio is the distance in input samples between two outputs. At a
// ratio of 0.5, output 3 falls on position 1.5 and is the mean of input 1 and input 2, times the
// gain.
std::vector<float> resample_earcon(std::span<const float> input, double ratio, float gain,
                                   std::size_t output_length) {
    std::vector<float> out(output_length);
    for (std::size_t i = 0; i < output_length; ++i) {
        const double p = static_cast<double>(i) * ratio;
        const auto j = static_cast<std::size_t>(std::floor(p));
        // The rounded-down length keeps j inside; a caller's longer length
        // reads silence rather than past the end.
        const float a = j < input.size() ? input[j] : 0.0f;
        // Past the last input sample the neighbour is 0, so the final stretch slopes down to
        // silence.
        const float b = j + 1 < input.size() ? input[j + 1] : 0.0f;
        const float frac = static_cast<float>(p - static_cast<double>(j));
        out[i] = (frac * (b - a) + a) * gain;
    }
    return out;
}

// The format picks the closure's sample type here, once; a format without a conversion is an
// error, not a silent stream.
Result<platform::OutputData> earcon_output_callback(platform::SampleFormat format, std::vector<float> samples,
                                                    std::uint16_t channels) {
    switch (format) {
        case platform::SampleFormat::I16: return make_output<std::int16_t>(std::move(samples), channels);
        case platform::SampleFormat::I32: return make_output<std::int32_t>(std::move(samples), channels);
        case platform::SampleFormat::U16: return make_output<std::uint16_t>(std::move(samples), channels);
        case platform::SampleFormat::F32: return make_output<float>(std::move(samples), channels);
        default: return fail(fmt::format(fmt::runtime(k_output_format_error), platform::sample_format_name(format)));
    }
}

void on_output_error(const std::string& error) {
    log::warn(k_log_target, fmt::runtime(k_output_error_log), error);
}

// Blocks the caller until the sound has ended. The cue is decoded before the device is looked up,
// so a bad name or file fails without opening any output.
Status play(std::string_view name, int sound_volume) {
    const auto file = find_cue(name);
    if (!file) return fail(fmt::format(fmt::runtime(k_no_sound_error), name));
    auto reader = open_wav(*file);
    if (!reader) return fail(reader.error());
    const std::uint32_t file_rate = reader->desc().sample_rate;
    auto samples = collect_wav_samples(*reader);
    if (!samples) return fail(samples.error());

    auto host = platform::audio_host();
    // A missing host and a missing device end in the same error.
    auto device = host ? host->default_output_device() : nullptr;
    if (!device) return fail(std::string(k_no_output_device_error));
    auto config = device->default_output_config();
    if (!config) return fail(config.error());
    const std::uint32_t output_rate = config->sample_rate;
    // The rate divides in both the ratio and the waiting time, so zero is refused before either is
    // computed.
    if (output_rate == 0) return fail(fmt::format(fmt::runtime(k_output_rate_error), output_rate));

    const float gain = cue_gain(sound_volume);
    const double ratio = static_cast<double>(file_rate) / static_cast<double>(output_rate);
    const std::size_t length = resampled_length(samples->size(), file_rate, output_rate);
    auto output = resample_earcon(*samples, ratio, gain, length);

    auto data = earcon_output_callback(config->format, std::move(output), config->channels);
    if (!data) return fail(data.error());
    // Errors that the device reports through this handler are only logged; they do not change the
    // answer of play.
    auto stream = host->build_output_stream(*device, *config, std::move(*data), on_output_error);
    if (!stream) return fail(stream.error());
    if (auto started = (*stream)->play(); !started) return fail(started.error());

    // Whole milliseconds, rounded up so the last samples are never cut.
    const double cue_ms = std::ceil(static_cast<double>(length) * 1000.0 / static_cast<double>(output_rate));
    // The wait follows the clock, not the closure's progress: 4801 frames at 48000 Hz wait 101 ms
    // plus the drain time. The stream has to stay alive throughout, so it is released only
    // afterwards.
    clock::sleep_for(std::chrono::milliseconds(static_cast<std::int64_t>(cue_ms)) + k_drain_time);
    stream->reset();
    return {};
}

}  // namespace vesk_lib::earcon
