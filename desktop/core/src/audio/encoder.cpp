/*
 * Turns float samples into an Ogg stream of Opus packets by two routes that have to give the same
 * bytes. encode_ogg_opus has the whole take at hand: it mixes down, resamples, converts to 16
 * bits, encodes frame by frame and passes the packets to write_take_stream for paging.
 * TakeStreamEncoder does this piecemeal for mono input, carrying unread input, a partly filled
 * frame and one unpaged packet from call to call. Both share the encoder setup, the headers and
 * the 16-bit conversion, but the interpolation and the granule arithmetic stand in each, so a
 * change to one copy must be made in the other.
 */
#include "audio/encoder.h"

#include <opus.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "audio/ogg_stream.h"

namespace vesk_lib::audio::capture {

namespace {

// Float to an index or a length: truncation toward zero, with NaN and
// negatives at 0 and overflow saturated, since the plain cast is undefined
// for those.
std::size_t float_to_size(float x) {
    // Written as a negated comparison because NaN compares false with everything and so lands here
    // too.
    if (!(x > 0.0f)) return 0;
    // The largest size_t has no exact float, but 2^64 has; with a 64-bit size_t each float below
    // it fits the cast.
    constexpr float k_limit = 18446744073709551616.0f;  // 2^64
    if (x >= k_limit) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(x);
}

std::string opus_failure(const char* call, int code) {
    return fmt::format("{}: {}", call, opus_strerror(code));
}

struct EncoderDeleter {
    void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};
using EncoderHandle = std::unique_ptr<OpusEncoder, EncoderDeleter>;

// The handle owns the encoder from the moment it is created, so the error returns below release it
// as well.
Result<EncoderHandle> make_take_encoder() {
    int err = OPUS_OK;
    EncoderHandle encoder(opus_encoder_create(static_cast<opus_int32>(k_take_sample_rate), k_take_channels,
                                              OPUS_APPLICATION_VOIP, &err));
    // A null encoder with an OPUS_OK code is reported as an allocation failure, so the error text
    // never says success.
    if (err != OPUS_OK || !encoder)
        return fail(fmt::format(k_encoder_init_error,
                                opus_failure("opus_encoder_create", err != OPUS_OK ? err : OPUS_ALLOC_FAIL)));
    if (int rc = opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(k_take_bitrate)); rc != OPUS_OK)
        return fail(fmt::format(k_set_bitrate_error, opus_failure("opus_encoder_ctl", rc)));
    return encoder;
}

// Each header closes its own page: Ogg Opus wants the head alone on the first page and audio to
// start on a fresh page after the tags.
Status write_headers(OggPageWriter& writer) {
    if (auto s = writer.write_packet(opus_head_packet(), 0, OggPageWriter::End::page); !s)
        return fail(fmt::format(k_ogg_head_error, s.error()));
    if (auto s = writer.write_packet(opus_tags_packet(), 0, OggPageWriter::End::page); !s)
        return fail(fmt::format(k_ogg_tags_error, s.error()));
    return {};
}

}  // namespace

std::vector<float> mixdown(std::span<const float> samples, std::uint16_t channels) {
    if (channels <= 1) return {samples.begin(), samples.end()};
    // Integer division drops the partial frame: 7 samples in 2 channels give 3 frames, and the
    // seventh is not read.
    const std::size_t frames = samples.size() / channels;
    const float divisor = static_cast<float>(channels);
    std::vector<float> mono(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) sum += samples[f * channels + c];
        mono[f] = sum / divisor;
    }
    return mono;
}

std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t from_rate,
                                   std::uint32_t to_rate) {
    if (from_rate == 0 || from_rate == to_rate) return {samples.begin(), samples.end()};
    // Output samples per input sample. From 8000 to 16000 Hz it is 2, so 4 input samples give 8
    // outputs, and output 3 sits at position 1.5, halfway between samples 1 and 2.
    const float ratio = static_cast<float>(to_rate) / static_cast<float>(from_rate);
    const std::size_t out_len = float_to_size(static_cast<float>(samples.size()) * ratio);
    const std::size_t n = samples.size();
    std::vector<float> out(out_len);
    for (std::size_t i = 0; i < out_len; ++i) {
        const float p = static_cast<float>(i) / ratio;
        const std::size_t j = float_to_size(std::floor(p));
        // Past the input the value is 0. At the last sample there is no right neighbour, so b
        // equals a and the sample is held: in the 8000 Hz example, output 7 at position 3.5
        // repeats sample 3.
        const float a = j < n ? samples[j] : 0.0f;
        const float b = (j < n && j + 1 < n) ? samples[j + 1] : a;
        out[i] = (b - a) * (p - static_cast<float>(j)) + a;
    }
    return out;
}

std::int16_t to_pcm16(float sample) {
    // std::clamp would let NaN through, and casting it to an integer is undefined.
    if (std::isnan(sample)) return 0;
    // 0.5 becomes 16383.5 and is cut to 16383; -1.0 becomes -32767.
    float v = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
    v = std::clamp(v, -32768.0f, 32767.0f);
    return static_cast<std::int16_t>(v);  // in range, so the cast truncates toward zero
}

Result<std::vector<std::uint8_t>> write_take_stream(
    std::span<const std::vector<std::uint8_t>> packets) {
    OggPageWriter writer(k_take_serial);
    if (auto s = write_headers(writer); !s) return fail(s.error());
    for (std::size_t k = 0; k < packets.size(); ++k) {
        // The zero padding of the last frame counts as audio: no end trimming.
        const auto granule = static_cast<std::int64_t>(k + 1) * k_granule_step;
        // Only the last packet carries the end of the stream; the others leave it to the writer
        // when a page is complete.
        const auto end = k + 1 == packets.size() ? OggPageWriter::End::stream
                                                 : OggPageWriter::End::when_full;
        if (auto s = writer.write_packet(packets[k], granule, end); !s)
            return fail(fmt::format(k_ogg_packet_error, s.error()));
    }
    // Without audio no packet carried the end flag; readers want it all the same.
    if (packets.empty()) writer.end_stream(0);
    return writer.take_bytes();
}

Result<std::vector<std::uint8_t>> encode_ogg_opus(std::span<const float> samples,
                                                  std::uint32_t sample_rate,
                                                  std::uint16_t channels) {
    // Mixing down comes first because resample_linear treats its input as one channel; on
    // interleaved samples it would blend neighbouring channels.
    const std::vector<float> mono = mixdown(samples, channels);
    const std::vector<float> resampled = resample_linear(mono, sample_rate, k_take_sample_rate);
    std::vector<opus_int16> pcm(resampled.size());
    for (std::size_t i = 0; i < resampled.size(); ++i) pcm[i] = to_pcm16(resampled[i]);

    auto made = make_take_encoder();
    if (!made) return fail(made.error());
    const EncoderHandle encoder = std::move(*made);

    // Rounded up, so 321 samples make 2 frames, the second with 1 sample and 319 zeros. No samples
    // make no frames, and write_take_stream then closes the stream by itself.
    const std::size_t frame_count = (pcm.size() + k_take_frame_samples - 1) / k_take_frame_samples;
    std::vector<std::vector<std::uint8_t>> packets;
    packets.reserve(frame_count);
    std::array<opus_int16, k_take_frame_samples> frame{};
    std::array<unsigned char, k_packet_buffer_bytes> buffer{};
    for (std::size_t f = 0; f < frame_count; ++f) {
        const std::size_t start = f * k_take_frame_samples;
        // The subtraction can't wrap: f is below the rounded-up frame count, so start is below
        // pcm.size().
        const std::size_t len = std::min(k_take_frame_samples, pcm.size() - start);
        // The array is reused, so without this a short last frame would end in samples of the
        // frame before it.
        frame.fill(0);
        std::copy_n(pcm.begin() + static_cast<std::ptrdiff_t>(start), len, frame.begin());
        // The encoder keeps state between calls, so frames must pass through one encoder in order.
        // The result is the packet's length in bytes, or a negative error code.
        const opus_int32 n = opus_encode(encoder.get(), frame.data(), static_cast<int>(frame.size()),
                                         buffer.data(), static_cast<opus_int32>(buffer.size()));
        if (n < 0) return fail(fmt::format(k_encode_error, opus_failure("opus_encode", n)));
        packets.emplace_back(buffer.begin(), buffer.begin() + n);
    }
    return write_take_stream(packets);
}

// ---- The stream built as the samples come ----

struct TakeStreamEncoder::Codec {
    // Stays null if the encoder can't be made; m_status then holds the error, and push() and
    // finish() return before using it.
    EncoderHandle encoder;
    OggPageWriter writer{k_take_serial};
};

// A constructor can't return a Status, so a failure is kept in m_status and comes back from the
// first push() or finish().
TakeStreamEncoder::TakeStreamEncoder(std::uint32_t sample_rate)
    : m_rate(sample_rate), m_codec(std::make_unique<Codec>()) {
    m_resampling = sample_rate != 0 && sample_rate != k_take_sample_rate;
    // Must stay the same single-precision expression as in resample_linear, or positions would
    // round differently and the two streams diverge.
    if (m_resampling) m_ratio = static_cast<float>(k_take_sample_rate) / static_cast<float>(sample_rate);
    m_frame.reserve(k_take_frame_samples);
    auto made = make_take_encoder();
    if (!made) {
        m_status = fail(made.error());
        return;
    }
    m_codec->encoder = std::move(*made);
    // Written at once, so the header pages precede any audio.
    m_status = write_headers(m_codec->writer);
}

// Defaulted here because destroying the unique_ptr needs the complete Codec, which the header only
// declares.
TakeStreamEncoder::~TakeStreamEncoder() = default;

Status TakeStreamEncoder::push(std::span<const float> mono) {
    if (!m_status) return m_status;
    if (m_finished) return fail("samples after the end of the stream");
    // Counts all input ever pushed, including samples already dropped from m_in. It must be raised
    // before emit_resampled, which derives the output length from it.
    m_received += mono.size();
    if (!m_resampling) {
        for (float s : mono)
            if (auto added = add_pcm(s); !added) return added;
        return {};
    }
    m_in.insert(m_in.end(), mono.begin(), mono.end());
    return emit_resampled(false);
}

// Output i of resample_linear reads input samples j = floor(i / ratio) and
// j + 1 and exists while i is below the output length of all the input. That
// length, computed for the input so far, only grows as input comes, so an
// output below it whose two inputs have arrived is final. The rest waits for
// the end, where the missing neighbours are handled as resample_linear does.
Status TakeStreamEncoder::emit_resampled(bool at_end) {
    const std::size_t n = m_received;
    const std::size_t out_len = float_to_size(static_cast<float>(n) * m_ratio);
    while (m_next_out < out_len) {
        const float p = static_cast<float>(m_next_out) / m_ratio;
        const std::size_t j = float_to_size(std::floor(p));
        // With 8000 Hz input and 4 samples received, outputs 0 to 5 are final. Output 6 sits at
        // position 3.0 and waits for sample 4; if none comes, finish() emits outputs 6 and 7 from
        // sample 3 alone.
        if (!at_end && !(j < n && j + 1 < n)) break;
        const float a = j < n ? m_in[j - m_in_base] : 0.0f;
        const float b = (j < n && j + 1 < n) ? m_in[j + 1 - m_in_base] : a;
        if (auto added = add_pcm((b - a) * (p - static_cast<float>(j)) + a); !added) return added;
        ++m_next_out;
    }
    // Positions never go back, so input before the next one's is not read again.
    const std::size_t keep_from = float_to_size(std::floor(static_cast<float>(m_next_out) / m_ratio));
    if (keep_from > m_in_base) {
        // In that example the next output is 6, so samples 0 to 2 go and m_in_base becomes 3. The
        // minimum keeps the erase inside m_in should rounding put the position past the input
        // received.
        const std::size_t drop = std::min(keep_from - m_in_base, m_in.size());
        m_in.erase(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(drop));
        m_in_base += drop;
    }
    return {};
}

Status TakeStreamEncoder::add_pcm(float sample) {
    m_frame.push_back(to_pcm16(sample));
    // Encoding as soon as the frame is full keeps m_frame below 320 samples between calls.
    if (m_frame.size() == k_take_frame_samples) return encode_frame();
    return {};
}

Status TakeStreamEncoder::encode_frame() {
    m_frame.resize(k_take_frame_samples, 0);  // the last frame is filled up with zeros
    std::array<unsigned char, k_packet_buffer_bytes> buffer{};
    const opus_int32 n = opus_encode(m_codec->encoder.get(), m_frame.data(), static_cast<int>(m_frame.size()),
                                     buffer.data(), static_cast<opus_int32>(buffer.size()));
    m_frame.clear();
    // Storing the error in m_status makes it permanent: later calls to push() and finish() return
    // it without touching the codec.
    if (n < 0) return m_status = fail(fmt::format(k_encode_error, opus_failure("opus_encode", n)));
    // The packet before this one does not end the stream: it can be paged now.
    if (m_holding)
        if (auto written = write_held(false); !written) return written;
    // Overwrites the held packet, so write_held must have paged the previous one by now.
    m_held.assign(buffer.begin(), buffer.begin() + n);
    m_holding = true;
    ++m_packets;
    return {};
}

Status TakeStreamEncoder::write_held(bool ends_stream) {
    const auto end = ends_stream ? OggPageWriter::End::stream : OggPageWriter::End::when_full;
    // m_packets still ends at the held packet here, since encode_frame raises it only after this
    // call. When the third packet arrives, the second is written with 2 x 960 = 1920.
    if (auto s = m_codec->writer.write_packet(m_held, m_packets * k_granule_step, end); !s)
        return m_status = fail(fmt::format(k_ogg_packet_error, s.error()));
    m_holding = false;
    return {};
}

// The order matters: the last resampled outputs may add to the frame, the frame becomes the newest
// packet, and only then is the held packet known to be the last. A second call after success does
// nothing.
Status TakeStreamEncoder::finish() {
    if (!m_status) return m_status;
    if (m_finished) return {};
    if (m_resampling)
        if (auto done = emit_resampled(true); !done) return done;
    if (!m_frame.empty())
        if (auto done = encode_frame(); !done) return done;
    if (m_holding) {
        if (auto done = write_held(true); !done) return done;
    } else {
        m_codec->writer.end_stream(0);  // no audio: the headers and an empty closing page
    }
    m_finished = true;
    return {};
}

// Until finish() has run, the held packet and the samples of a partly filled frame are missing
// from these bytes.
std::span<const std::uint8_t> TakeStreamEncoder::stream() const { return m_codec->writer.bytes(); }

std::vector<std::uint8_t> TakeStreamEncoder::take_stream() { return m_codec->writer.take_bytes(); }

}  // namespace vesk_lib::audio::capture
