/*
 * Tests the take encoder at three levels: whole encodings from samples, the page layout of packets
 * with chosen sizes, and the sample conversion, mixdown and resampling steps on their own.
 * Structural checks go through check_take_stream, which parses the bytes with the independent page
 * reader, compares both header pages byte for byte, follows packets across page breaks and hands
 * back the audio pages. Tests that care about payloads then rebuild the packets from those pages.
 * The tests share only constants, so they can run in any order.
 */
#include "audio/encoder.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/ogg_pages.h"

using namespace vesk_lib::audio::capture;
using vesk_test::OggPage;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Makes a sine of count samples in total, not per channel. Rate 0 is read as 16000, which avoids
// dividing by zero and agrees with how the encoder is expected to treat that rate.
std::vector<float> tone(std::size_t count, std::uint32_t rate, float hz = 300.0f, float amp = 0.3f) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = amp * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) /
                                                   static_cast<double>(rate ? rate : 16000)));
    return out;
}

// Frame duration of an Opus TOC configuration, in tenths of a millisecond.
int toc_frame_tenths_ms(int config) {
    // Within each mode the durations repeat in a fixed cycle, so the remainder picks the entry:
    // configuration 9 is SILK with 9 % 4 = 1, giving 200 tenths, which is 20 ms.
    if (config < 12) return std::array{100, 200, 400, 600}[config % 4];  // SILK
    if (config < 16) return std::array{100, 200}[config % 2];            // hybrid
    return std::array{25, 50, 100, 200}[config % 4];                     // CELT
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes repeat(std::uint8_t value, std::size_t count) { return Bytes(count, value); }

// A header page as the format fixes it, with the reference CRC filled in.
Bytes expected_header_page(std::uint8_t type, std::uint8_t sequence, const Bytes& packet) {
    // The pieces are, in order, the capture pattern, version and flags, granule position, serial,
    // sequence number, checksum, segment count and the one lacing value. The serial's bytes read
    // as 0x7665736B in little-endian order. With a single lacing value the packet must stay under
    // 255 bytes, and the sequence must fit one byte.
    Bytes page = concat({bytes_of("OggS"), {0, type}, repeat(0, 8), bytes_of("ksev"),
                         {sequence, 0, 0, 0}, repeat(0, 4),
                         {1, static_cast<std::uint8_t>(packet.size())}, packet});
    // The checksum has to be taken while its own four bytes, at offset 22, are still zero; it is
    // then stored there lowest byte first.
    const std::uint32_t crc = vesk_test::reference_ogg_crc(page);
    for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    return page;
}

// After the magic come version 1, one channel, a pre-skip of 0, the input rate 0x3E80 = 16000 in
// little-endian order, no gain and mapping family 0: 19 bytes in all.
const Bytes k_opus_head = concat({bytes_of("OpusHead"), {1, 1, 0, 0, 0x80, 0x3E, 0, 0, 0, 0, 0}});
// A vendor string of length 4 followed by a comment count of 0: 20 bytes in all.
const Bytes k_opus_tags = concat({bytes_of("OpusTags"), {4, 0, 0, 0}, bytes_of("vesk"), {0, 0, 0, 0}});

// Everything about a take stream that follows from its lacing alone; returns
// the audio pages (after the two header pages) for further checks, none for
// a stream without audio.
std::vector<OggPage> check_take_stream(const Bytes& stream, std::size_t packets) {
    const auto parsed = vesk_test::parse_ogg(stream);
    EXPECT_EQ(parsed.error, "");
    const auto& pages = parsed.pages;
    // The function returns a value, so gtest's ASSERT macros, which need a void function, cannot
    // be used here. The failure is recorded by hand and the function leaves before it would index
    // a page that is not there.
    if (pages.size() < 2) {
        ADD_FAILURE() << "fewer than two pages";
        return {};
    }
    EXPECT_EQ(pages[0].raw, expected_header_page(0x02, 0, k_opus_head));
    EXPECT_EQ(pages[1].raw, expected_header_page(0x00, 1, k_opus_tags));
    // Handled apart and left early, because the loop below expects at least one lacing value on a
    // page and this closing page has none.
    if (packets == 0) {
        // Without audio an empty page still ends the stream, at position 0.
        EXPECT_EQ(pages.size(), 3u);
        const auto& end = pages.back();
        EXPECT_EQ(end.sequence, pages.size() - 1);
        EXPECT_EQ(end.type, 0x04);
        EXPECT_EQ(end.granule, 0);
        EXPECT_EQ(end.serial, 0x7665736Bu);
        EXPECT_TRUE(end.lacing.empty());
        EXPECT_EQ(end.stored_crc, end.computed_crc);
        return {};
    }

    // Both values carry over from page to page: the number of packets finished so far, and whether
    // the previous page stopped in the middle of one.
    std::size_t ended = 0;
    bool open_packet = false;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const auto& p = pages[i];
        SCOPED_TRACE("page " + std::to_string(i));
        EXPECT_EQ(p.version, 0);
        EXPECT_EQ(p.serial, 0x7665736Bu);
        EXPECT_EQ(p.sequence, i);
        EXPECT_EQ(p.stored_crc, p.computed_crc);
        EXPECT_GE(p.lacing.size(), 1u);
        // Header packets are not counted in ended, so granule positions start from the first audio
        // packet.
        if (i < 2) continue;

        const bool last = i + 1 == pages.size();
        // Flag 0x01 marks a page that continues a packet, 0x02 the first page of the stream and
        // 0x04 the last. The continuation flag must agree with how the page before it ended.
        EXPECT_EQ((p.type & 0x01) != 0, open_packet);
        EXPECT_EQ((p.type & 0x02) != 0, false);
        EXPECT_EQ((p.type & 0x04) != 0, last);
        EXPECT_EQ(p.type & ~0x07, 0);
        if (!last) {
            EXPECT_EQ(p.lacing.size(), 255u) << "a page closes only when full";
        }

        bool ended_here = false;
        for (auto v : p.lacing) {
            // A lacing value below 255 closes a packet, and 255 means that more follows. A packet
            // of exactly 255 bytes therefore needs a closing 0.
            if (v < 255) {
                ++ended;
                ended_here = true;
            }
        }
        open_packet = p.lacing.back() == 255;
        // The position counts samples at 48 kHz, 960 for each 20 ms packet, up to the last packet
        // that ends on the page: 255 packets give 244800. A page on which no packet ends carries
        // -1.
        EXPECT_EQ(p.granule, ended_here ? static_cast<std::int64_t>(ended) * 960 : -1);
    }
    // The last lacing value of the stream must close its packet.
    EXPECT_FALSE(open_packet);
    EXPECT_EQ(ended, packets);
    return {pages.begin() + 2, pages.end()};
}

}  // namespace

// The packet column follows from the steps in order: samples are grouped into frames by channel,
// brought to 16 kHz and cut into blocks of 320, the last one padded. Thus 32001 stereo samples are
// 16000 frames and 50 packets, and 16001 mono samples need a 51st. Pages hold 255 of these
// packets, so 766 take four.
TEST(TakeEncoder, PacketCountsPagesAndGranules) {
    struct Case {
        const char* name;
        std::size_t samples;
        std::uint32_t rate;
        std::uint16_t channels;
        std::size_t packets;
        std::size_t audio_pages;
    };
    const Case cases[] = {
        {"one second at 16 kHz", 16000, 16000, 1, 50, 1},
        {"one sample over a frame boundary", 16001, 16000, 1, 51, 1},
        {"exactly one frame", 320, 16000, 1, 1, 1},
        {"a single sample", 1, 16000, 1, 1, 1},
        {"48 kHz resampled", 48000, 48000, 1, 50, 1},
        {"44.1 kHz resampled", 44100, 44100, 1, 50, 1},
        {"8 kHz upsampled", 8000, 8000, 1, 50, 1},
        {"rate 0 taken as 16 kHz", 16000, 0, 1, 50, 1},
        {"channel count 0 taken as mono", 16000, 16000, 0, 50, 1},
        {"stereo with a trailing half frame", 32001, 16000, 2, 50, 1},
        {"255 packets fill one page exactly", 255 * 320, 16000, 1, 255, 1},
        {"256 packets spill onto a second page", 256 * 320, 16000, 1, 256, 2},
        {"three full pages and one packet", 766 * 320, 16000, 1, 766, 4},
        {"no samples", 0, 16000, 1, 0, 0},
        {"fewer samples than channels", 1, 16000, 2, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto samples = tone(c.samples, c.rate);
        const auto stream = encode_ogg_opus(samples, c.rate, c.channels);
        ASSERT_TRUE(stream.has_value()) << stream.error();
        const auto audio = check_take_stream(*stream, c.packets);
        EXPECT_EQ(audio.size(), c.audio_pages);
        if (!audio.empty()) {
            // The end position counts whole packets, padding included: a single sample still ends
            // at 960.
            EXPECT_EQ(audio.back().granule, static_cast<std::int64_t>(c.packets) * 960);
        }
    }
}

// The headers take sequence numbers 0 and 1, so audio starts at 2. Packet 255 ends exactly with
// its page, which is why the next page is marked as last but not as continued.
TEST(TakeEncoder, SecondAudioPageStartsAfterPacket255) {
    const auto stream = encode_ogg_opus(tone(256 * 320, 16000), 16000, 1);
    ASSERT_TRUE(stream.has_value()) << stream.error();
    const auto audio = check_take_stream(*stream, 256);
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(audio[0].sequence, 2u);
    EXPECT_EQ(audio[0].granule, 244800);
    EXPECT_EQ(audio[0].type, 0);
    EXPECT_EQ(audio[1].sequence, 3u);
    EXPECT_EQ(audio[1].type, 0x04);
}

// Looks inside the packets of a five-second tone. The first byte of each one shows that it is a
// mono packet with a single 20 ms frame, and the sizes are judged only on average, since single
// packets may vary.
TEST(TakeEncoder, PacketsAreTheCodecsOutputAtTheTargetBitrate) {
    const auto stream = encode_ogg_opus(tone(5 * 16000, 16000), 16000, 1);
    ASSERT_TRUE(stream.has_value()) << stream.error();
    const auto audio = check_take_stream(*stream, 250);
    const auto packets = vesk_test::packets_of(audio);
    ASSERT_EQ(packets.size(), 250u);
    std::size_t total = 0;
    for (const auto& p : packets) {
        ASSERT_FALSE(p.empty());
        // The TOC byte: configuration in the top five bits, then the stereo
        // bit, then the frame count code (0 is one frame).
        const int config = p[0] >> 3;
        EXPECT_EQ(toc_frame_tenths_ms(config), 200) << "config " << config;
        EXPECT_EQ(p[0] & 0x04, 0) << "mono";
        EXPECT_EQ(p[0] & 0x03, 0) << "one frame per packet";
        total += p.size();
    }
    // 24000 bit/s over 20 ms is 60 bytes a packet on average.
    const double average = static_cast<double>(total) / 250.0;
    EXPECT_GT(average, 40.0);
    EXPECT_LT(average, 80.0);
}

// Compares whole streams byte for byte, so a step that is skipped, doubled or done in another
// order shows up as a difference without any decoding.
TEST(TakeEncoder, EachStepFeedsTheNextUnchanged) {
    // The codec is deterministic, so equal 16-bit input means equal bytes.
    const auto mono16 = tone(16000, 16000);
    const auto mono48 = tone(48000, 48000);
    std::vector<float> stereo;
    // The right channel differs in pitch and level, so taking one channel instead of the average
    // would change the bytes.
    const auto right = tone(16000, 16000, 500.0f, 0.2f);
    for (std::size_t i = 0; i < mono16.size(); ++i) {
        stereo.push_back(mono16[i]);
        stereo.push_back(right[i]);
    }
    std::vector<float> averaged(mono16.size());
    for (std::size_t i = 0; i < mono16.size(); ++i) averaged[i] = (mono16[i] + right[i]) / 2.0f;

    const auto base = encode_ogg_opus(mono16, 16000, 1);
    ASSERT_TRUE(base.has_value());
    EXPECT_EQ(encode_ogg_opus(mono16, 16000, 1), base) << "same input, same bytes";
    EXPECT_EQ(encode_ogg_opus(mono16, 0, 1), base) << "rate 0 is not resampled";
    EXPECT_EQ(encode_ogg_opus(stereo, 16000, 2), encode_ogg_opus(averaged, 16000, 1));
    // Encoding at 48 kHz has to equal resampling first and then encoding at 16 kHz, where no
    // further resampling takes place.
    EXPECT_EQ(encode_ogg_opus(mono48, 48000, 1),
              encode_ogg_opus(resample_linear(mono48, 48000, 16000), 16000, 1));

    // Clipping happens before the codec: over-range input equals full scale.
    std::vector<float> loud(mono16.size()), full(mono16.size());
    // Both signals take their sign from the same test, zero counting as negative, so they differ
    // only in level: 3.0 has to be clipped to the same value as 1.0.
    for (std::size_t i = 0; i < mono16.size(); ++i) {
        loud[i] = mono16[i] > 0 ? 3.0f : -3.0f;
        full[i] = mono16[i] > 0 ? 1.0f : -1.0f;
    }
    EXPECT_EQ(encode_ogg_opus(loud, 16000, 1), encode_ogg_opus(full, 16000, 1));
}

// Feeds ready-made packets to write_take_stream. The codec would not reliably give sizes such as
// 0, 255 or 76500 bytes, and these are where lacing and page breaks change.
TEST(TakeEncoder, LacingAndPageBreaksOfGivenPackets) {
    struct ExpectedPage {
        std::uint8_t type;
        std::int64_t granule;
        Bytes lacing;
    };
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;
        std::vector<ExpectedPage> pages;  // the audio pages
    };
    // Expands pairs of size and count: {10, 254} and {600, 1} give 254 packets of 10 bytes and
    // then one of 600.
    auto sizes = [](std::initializer_list<std::pair<std::size_t, std::size_t>> runs) {
        std::vector<std::size_t> out;
        for (auto [size, count] : runs) out.insert(out.end(), count, size);
        return out;
    };
    // In the split case 254 small packets use 254 of the 255 lacing slots. The 600-byte packet
    // laces as 255, 255, 90; its first value fills the page, whose position stays at 254 packets,
    // and the other two open the next page, with type 0x05 for continued and last. In the case
    // with no packet end, 255 * 300 bytes lace as 300 values of 255 and a 0: 255 of them fill the
    // first page, and 45 and the 0 go on the second.
    const Case cases[] = {
        {"no packets", {}, {}},
        {"a 255-byte packet laces as 255 and 0", {255}, {{0x04, 960, {255, 0}}}},
        {"a 510-byte packet", {510}, {{0x04, 960, {255, 255, 0}}}},
        {"an empty packet", {0}, {{0x04, 960, {0}}}},
        {"mixed sizes on one page", {100, 255, 7}, {{0x04, 2880, {100, 255, 0, 7}}}},
        {"255 small packets end the stream on a full page",
         sizes({{10, 255}}),
         {{0x04, 244800, repeat(10, 255)}}},
        {"packet 256 starts a fresh page",
         sizes({{10, 256}}),
         {{0x00, 244800, repeat(10, 255)}, {0x04, 245760, {10}}}},
        {"a packet split across pages",
         sizes({{10, 254}, {600, 1}}),
         {{0x00, 254 * 960, concat({repeat(10, 254), {255}})}, {0x05, 255 * 960, {255, 90}}}},
        {"only the closing 0 of a 255-byte packet spills over",
         sizes({{10, 254}, {255, 1}}),
         {{0x00, 254 * 960, concat({repeat(10, 254), {255}})}, {0x05, 255 * 960, {0}}}},
        {"a page on which no packet ends",
         {255 * 300},
         {{0x00, -1, repeat(255, 255)}, {0x05, 960, concat({repeat(255, 45), {0}})}}},
        {"a continued page goes on to hold later packets",
         sizes({{10, 254}, {600, 1}, {20, 2}}),
         {{0x00, 254 * 960, concat({repeat(10, 254), {255}})},
          {0x05, 257 * 960, {255, 90, 20, 20}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> packets;
        for (std::size_t k = 0; k < c.sizes.size(); ++k) {
            Bytes p(c.sizes[k]);
            // The contents depend on both packet and position, so neighbours of equal size differ,
            // and swapped or shifted bytes are noticed when the packets are compared below.
            for (std::size_t b = 0; b < p.size(); ++b) p[b] = static_cast<std::uint8_t>(k * 31 + b);
            packets.push_back(std::move(p));
        }
        const auto stream = write_take_stream(packets);
        ASSERT_TRUE(stream.has_value()) << stream.error();
        const auto audio = check_take_stream(*stream, packets.size());
        ASSERT_EQ(audio.size(), c.pages.size());
        for (std::size_t i = 0; i < audio.size(); ++i) {
            SCOPED_TRACE("audio page " + std::to_string(i));
            EXPECT_EQ(audio[i].type, c.pages[i].type);
            EXPECT_EQ(audio[i].granule, c.pages[i].granule);
            EXPECT_EQ(audio[i].lacing, c.pages[i].lacing);
        }
        EXPECT_EQ(vesk_test::packets_of(audio), packets);
    }
}

// Values are limited to -1 to 1, scaled by 32767 and cut toward zero: 0.5 gives 16383.5 and so
// 16383, and -0.5 gives -16383. Full scale is the same size on both sides, so -32768 is not
// expected even for minus infinity. NaN needs a defined result of its own, here 0.
TEST(TakeEncoder, SampleConversionClampsSymmetrically) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float in;
        std::int16_t out;
    };
    const Case cases[] = {
        {0.0f, 0},          {-0.0f, 0},          {1.0f, 32767},      {-1.0f, -32767},
        {2.0f, 32767},      {-2.0f, -32767},     {inf, 32767},       {-inf, -32767},
        {nan, 0},           {-nan, 0},           {0.5f, 16383},      {-0.5f, -16383},
        {1e-6f, 0},         {-1e-6f, 0},         {0.99999f, 32766},  {1.0f / 32767.0f, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(to_pcm16(c.in), c.out);
    }
}

// Floats are compared exactly, so the three-channel expectation is written as the same sum and
// division instead of a rounded 0.6. Samples that do not fill a last frame are dropped.
TEST(TakeEncoder, MixdownAveragesWholeFrames) {
    struct Case {
        const char* name;
        std::vector<float> in;
        std::uint16_t channels;
        std::vector<float> out;
    };
    const Case cases[] = {
        {"mono as is", {0.1f, -0.2f, 3.0f}, 1, {0.1f, -0.2f, 3.0f}},
        {"channel count 0 as is", {0.1f, -0.2f}, 0, {0.1f, -0.2f}},
        {"stereo", {1.0f, 0.0f, 0.5f, -0.5f, -1.0f, -0.5f}, 2, {0.5f, 0.0f, -0.75f}},
        {"stereo, odd count drops the last", {1.0f, 0.0f, 0.5f}, 2, {0.5f}},
        {"three channels", {0.3f, 0.6f, 0.9f, 3.0f, 0.0f}, 3, {(0.3f + 0.6f + 0.9f) / 3.0f}},
        {"fewer samples than channels", {0.7f}, 2, {}},
        {"empty", {}, 2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mixdown(c.in, c.channels), c.out);
    }
}

// Output i lies at input position i * from / to. For 16000 to 24000 the second output sits at two
// thirds between 0 and 0.75, giving 0.5; the third lies past the last sample and repeats it.
TEST(TakeEncoder, LinearResamplerValues) {
    struct Case {
        const char* name;
        std::vector<float> in;
        std::uint32_t from, to;
        std::vector<float> out;
    };
    const Case cases[] = {
        {"doubling interpolates and repeats the last sample",
         {0.25f, 0.75f, -0.5f}, 8000, 16000, {0.25f, 0.5f, 0.75f, 0.125f, -0.5f, -0.5f}},
        {"equal rates copy", {0.1f, 0.2f}, 44100, 44100, {0.1f, 0.2f}},
        {"rate 0 copies", {0.1f, 0.2f}, 0, 16000, {0.1f, 0.2f}},
        {"target rate 0 gives nothing", {0.1f, 0.2f}, 16000, 0, {}},
        {"empty input", {}, 48000, 16000, {}},
        {"halving picks every other sample", {1, 2, 3, 4, 5, 6}, 32000, 16000, {1, 3, 5}},
        {"too short for one output", {0.5f, 0.5f}, 48000, 16000, {}},
        {"1.5 times interpolates at thirds", {0.0f, 0.75f}, 16000, 24000, {0.0f, 0.5f, 0.75f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = resample_linear(c.in, c.from, c.to);
        // The sizes must agree before the loop indexes both vectors.
        ASSERT_EQ(got.size(), c.out.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.out[i], 1e-6f) << i;
    }
}

// The length is in * to / from rounded down: 44099 samples at 44100 Hz give 15999.6 and so 15999,
// and two samples at 48000 Hz give none.
TEST(TakeEncoder, LinearResamplerLengths) {
    struct Case {
        std::size_t in;
        std::uint32_t from, to;
        std::size_t out;
    };
    const Case cases[] = {
        {48000, 48000, 16000, 16000}, {44100, 44100, 16000, 16000}, {22050, 22050, 16000, 16000},
        {8000, 8000, 16000, 16000},   {96000, 96000, 16000, 16000}, {1, 8000, 16000, 2},
        {2, 48000, 16000, 0},         {3, 48000, 16000, 1},         {44099, 44100, 16000, 15999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.in) + " at " + std::to_string(c.from));
        const std::vector<float> in(c.in, 0.25f);
        const auto got = resample_linear(in, c.from, c.to);
        EXPECT_EQ(got.size(), c.out);
        // Interpolating between equal values must return that value exactly, so weights that do
        // not add up to one, or a stray value from past the input's end, would show here.
        for (float v : got) ASSERT_EQ(v, 0.25f) << "a constant stays constant";
    }
}
