#pragma once
// The take stream: a take's float samples become one Opus voice track at
// 16 kHz, 24000 bit/s in 20 ms packets, inside an Ogg stream whose every byte
// is fixed (dictation uploads, saved takes and voice notes all use it).
//
// Usage:
//   auto bytes = audio::capture::encode_ogg_opus(samples, rate, 1);
//   if (!bytes) return fail(bytes.error());
//
// Threading: every function here is pure; any number may run at once.
// Memory: the whole take is held in memory several times over (mono, 16 kHz,
// 16-bit and the packets), about 12 bytes per input sample for a mono take.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vesk_lib::audio::capture {

inline constexpr std::uint32_t k_take_sample_rate = 16000;
inline constexpr int k_take_channels = 1;
inline constexpr std::int32_t k_take_bitrate = 24000;
inline constexpr std::size_t k_take_frame_samples = 320;  // 20 ms at 16 kHz
inline constexpr std::size_t k_packet_buffer_bytes = 4000;
// Opus in Ogg counts granule positions at 48 kHz whatever the coded rate.
inline constexpr std::int64_t k_granule_step = 960;
// "vesk" read most significant byte first.
inline constexpr std::uint32_t k_take_serial = 0x7665736Bu;

inline constexpr std::string_view k_ogg_capture_pattern = "OggS";
inline constexpr std::string_view k_opus_head_magic = "OpusHead";
inline constexpr std::string_view k_opus_tags_magic = "OpusTags";
inline constexpr std::string_view k_opus_vendor = "vesk";

inline constexpr std::uint8_t k_page_continued = 0x01;
inline constexpr std::uint8_t k_page_first = 0x02;
inline constexpr std::uint8_t k_page_last = 0x04;

inline constexpr const char* k_encoder_init_error = "opus encoder init: {}";
inline constexpr const char* k_set_bitrate_error = "opus set_bitrate: {}";
inline constexpr const char* k_encode_error = "opus encode: {}";
inline constexpr const char* k_ogg_head_error = "ogg head: {}";
inline constexpr const char* k_ogg_tags_error = "ogg tags: {}";
inline constexpr const char* k_ogg_packet_error = "ogg packet: {}";

// Encodes a take: samples interleaved when channels > 1, at sample_rate Hz
// (0 means they are already at 16 kHz). An input that yields no packet gives
// the two header pages and an empty page that ends the stream.
Result<std::vector<std::uint8_t>> encode_ogg_opus(std::span<const float> samples,
                                                  std::uint32_t sample_rate,
                                                  std::uint16_t channels);

// Linear interpolation from from_rate to to_rate, positions in single
// precision. A from_rate of 0, or equal rates, gives a copy. Never fails.
std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t from_rate,
                                   std::uint32_t to_rate);

// The steps of encode_ogg_opus, for callers that need one of them alone.

// Averages each whole frame of `channels` samples; a trailing partial frame
// is dropped. With 0 or 1 channels the samples are returned as they are.
std::vector<float> mixdown(std::span<const float> samples, std::uint16_t channels);

// Clamped to [-1, 1] and scaled by 32767, so full scale is symmetric
// (-32768 never occurs); NaN becomes 0.
std::int16_t to_pcm16(float sample);

// The Ogg stream of a take whose audio packets are given: the OpusHead page,
// the OpusTags page, then the packets with granule positions 960, 1920, ...
// With no packets, an empty end-of-stream page at granule position 0 follows
// the headers.
Result<std::vector<std::uint8_t>> write_take_stream(
    std::span<const std::vector<std::uint8_t>> packets);

// The same stream built as the samples come: mono samples at one rate are
// pushed in blocks of any size, and the stream's complete pages can be read
// while it grows. Its bytes are always those encode_ogg_opus gives for all
// the samples pushed, however they were cut into blocks: the resampler
// computes the very positions resample_linear does, and the last packet is
// held back until finish() tells whether it ends the stream.
//
// Threading: one thread at a time.
class TakeStreamEncoder {
public:
    explicit TakeStreamEncoder(std::uint32_t sample_rate);
    ~TakeStreamEncoder();
    TakeStreamEncoder(const TakeStreamEncoder&) = delete;
    TakeStreamEncoder& operator=(const TakeStreamEncoder&) = delete;

    // Encodes every whole frame the samples complete. After a failure (the
    // codec's error texts of encode_ogg_opus) every later call fails alike.
    Status push(std::span<const float> mono);
    // Encodes the rest and writes the closing pages; nothing may be pushed after.
    Status finish();
    // The complete pages so far; after finish(), the whole stream.
    std::span<const std::uint8_t> stream() const;
    std::vector<std::uint8_t> take_stream();
    std::uint32_t sample_rate() const { return m_rate; }

private:
    struct Codec;
    Status emit_resampled(bool at_end);
    Status add_pcm(float sample);
    Status encode_frame();
    Status write_held(bool ends_stream);

    std::uint32_t m_rate;
    float m_ratio = 1.0f;
    bool m_resampling = false;
    std::unique_ptr<Codec> m_codec;
    Status m_status;
    // Input still needed for outputs not computed yet; m_in[0] is input
    // sample number m_in_base.
    std::vector<float> m_in;
    std::size_t m_in_base = 0;
    std::size_t m_received = 0;
    std::size_t m_next_out = 0;
    std::vector<std::int16_t> m_frame;
    std::vector<std::uint8_t> m_held;  // the newest packet, not yet paged
    bool m_holding = false;
    std::int64_t m_packets = 0;       // packets encoded so far
    bool m_finished = false;
};

}  // namespace vesk_lib::audio::capture
