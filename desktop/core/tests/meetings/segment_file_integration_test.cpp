/*
 * Encodes a 440 Hz tone into Opus packets, writes them through SegmentFile into a temporary folder
 * and checks the Ogg bytes that come out. The tests share one path: tone_packets makes the input,
 * write_segment creates the file, adds the packets and finishes it if asked, and file_bytes hands
 * the result to an Ogg parser. measure_segment is tried against such files whole, cut, damaged and
 * missing. A packet stands for 20 ms, so the expected lengths, page counts and granule positions
 * follow from the packet count.
 */
#include "meetings/segment_file.h"

#include <opus.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/ogg_pages.h"
#include "support/command_output.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vesk_lib::meetings::segment::measure_segment;
using vesk_lib::meetings::segment::segment_file_name;
using vesk_lib::meetings::segment::segment_serial;
using vesk_lib::meetings::segment::SegmentFile;
using vesk_lib::meetings::store::Channel;
using vesk_test::TempDir;

// Samples in one packet: 320 at 16 kHz are 20 ms. The same 20 ms count as 960 in granule
// positions, which Ogg Opus keeps at 48 kHz whatever the input rate.
constexpr int k_frame = 320;

// Real Opus packets of a tone, encoded as the recorder's tracks are.
std::vector<std::vector<std::uint8_t>> tone_packets(int count) {
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
    EXPECT_EQ(err, OPUS_OK);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(24000));
    opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(5));
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<opus_int16> pcm(k_frame);
    for (int f = 0; f < count; ++f) {
        // The sample index runs on across frames (frame 2 starts at 640), so the sine has no jump
        // where packets meet.
        for (int i = 0; i < k_frame; ++i)
            pcm[i] = static_cast<opus_int16>(8000 * std::sin(2 * std::numbers::pi * 440 * (f * k_frame + i) / 16000.0));
        std::array<std::uint8_t, 4000> out{};
        const int n = opus_encode(enc, pcm.data(), k_frame, out.data(), static_cast<opus_int32>(out.size()));
        EXPECT_GT(n, 0);
        // An encoder error is negative. Clamped to 0 it gives an empty packet instead of a range
        // that ends before it begins.
        packets.emplace_back(out.begin(), out.begin() + std::max(n, 0));
    }
    opus_encoder_destroy(enc);
    return packets;
}

// Writes the packets to a segment of the them channel and returns its path, even when creation
// failed and the failure is recorded. With finish false the file object just goes out of scope,
// which leaves the file as an interrupted recording would.
fs::path write_segment(const TempDir& dir, std::uint32_t seq, const std::vector<std::vector<std::uint8_t>>& packets,
                       bool finish) {
    const fs::path path = dir / segment_file_name(Channel::them, seq);
    auto file = SegmentFile::create(path, seq);
    if (!file) {
        ADD_FAILURE() << file.error();
        return path;
    }
    for (const auto& p : packets) EXPECT_TRUE(file->add_packet(p));
    // The duration counts accepted packets, also those not yet written as a page: 60 packets give
    // 1200 ms here while the file holds 1000.
    EXPECT_EQ(file->duration_ms(), packets.size() * 20);
    if (finish) {
        EXPECT_TRUE(file->finish());
    }
    return path;
}

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SegmentFile, NamesAndSerials) {
    EXPECT_EQ(segment_file_name(Channel::me, 1), "me-000001.ogg");
    EXPECT_EQ(segment_file_name(Channel::them, 42), "them-000042.ogg");
    // Six digits are the minimum width; a longer number is written whole, not cut.
    EXPECT_EQ(segment_file_name(Channel::me, 1234567), "me-1234567.ogg");
    EXPECT_EQ(segment_serial(1), 0x7665736Bu ^ 1u);
}

// Audio pages end after every 25th packet and after the last, which ends the
// stream; granule positions count 960 per packet.
TEST(SegmentFile, WrittenSegmentHasTheStreamLayoutAndDecodes) {
    struct Case {
        int packets;
        std::vector<std::int64_t> audio_granules;
    };
    std::vector<std::int64_t> thirty_seconds;
    // 1500 packets are 30 s in 60 full pages, so here the last page is a full one too.
    for (int n = 25; n <= 1500; n += 25) thirty_seconds.push_back(n * 960);
    const std::vector<Case> cases = {
        {1, {960}},
        {37, {24000, 35520}},
        {50, {24000, 48000}},
        {1500, thirty_seconds},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packets);
        TempDir dir;
        const auto packets = tone_packets(c.packets);
        const auto bytes = file_bytes(write_segment(dir, 1, packets, true));
        const auto parsed = vesk_test::parse_ogg(bytes);
        ASSERT_TRUE(parsed.error.empty()) << parsed.error;
        const auto& pages = parsed.pages;
        ASSERT_EQ(pages.size(), 2 + c.audio_granules.size());
        for (std::size_t i = 0; i < pages.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(pages[i].serial, 0x7665736Bu ^ 1u);
            EXPECT_EQ(pages[i].sequence, i);
            EXPECT_EQ(pages[i].stored_crc, pages[i].computed_crc);
            // Ogg flags: 0x02 opens the stream and 0x04 ends it. With 50 packets the end flag must
            // sit on the second full page, not on an empty page added after it.
            const std::uint8_t type = i == 0 ? 0x02 : i + 1 == pages.size() ? 0x04 : 0x00;
            EXPECT_EQ(pages[i].type, type);
            EXPECT_EQ(pages[i].granule, i < 2 ? 0 : c.audio_granules[i - 2]);
        }
        // The header pages hold one packet each.
        EXPECT_EQ(vesk_test::packets_of(std::span(pages).first(1)).size(), 1u);
        EXPECT_EQ(vesk_test::packets_of(std::span(pages).subspan(1, 1)).size(), 1u);

        const auto stream_packets = vesk_test::packets_of(pages);
        ASSERT_EQ(stream_packets.size(), packets.size() + 2);
        int err = 0;
        OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
        ASSERT_EQ(err, OPUS_OK);
        // 5760 samples are 120 ms at 48 kHz, the longest an Opus packet can last.
        std::vector<opus_int16> out(5760);
        for (std::size_t k = 0; k < packets.size(); ++k) {
            // Packets 0 and 1 are the headers, so audio packet k sits at k + 2 and must be byte
            // for byte what went in.
            ASSERT_EQ(stream_packets[k + 2], packets[k]);
            EXPECT_EQ(opus_decode(dec, stream_packets[k + 2].data(), static_cast<opus_int32>(stream_packets[k + 2].size()),
                                  out.data(), 5760, 0),
                      960);
        }
        opus_decoder_destroy(dec);
        const fs::path path = dir / segment_file_name(Channel::them, 1);
        EXPECT_EQ(measure_segment(path), c.packets * 20u);
        if (c.packets == 37) {
            // A decoder that shares no code with ours reads the segment to its last sample.
            const fs::path raw = dir / "decoded.raw";
            const std::string out = vesk_test::output_of("opusdec --quiet --rate 16000 --float '" + path.string() +
                                                         "' '" + raw.string() + "' 2>&1; echo exit=$?");
            EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
            // 37 * 320 samples of 4 bytes are 47360 bytes; a pre-skip other than 0 or a wrong
            // final granule position would change the size.
            EXPECT_EQ(fs::file_size(raw), 37u * k_frame * sizeof(float));
        }
    }
}

TEST(SegmentFile, HeaderFields) {
    TempDir dir;
    const auto parsed = vesk_test::parse_ogg(file_bytes(write_segment(dir, 1, tone_packets(1), true)));
    ASSERT_TRUE(parsed.error.empty()) << parsed.error;
    const auto head = parsed.pages.at(0).body;
    const auto tags = parsed.pages.at(1).body;
    ASSERT_EQ(head.size(), 19u);
    // 8 bytes of magic, a 4-byte vendor length, the 4 bytes it counts and a 4-byte comment count
    // make 20.
    ASSERT_EQ(tags.size(), 20u);
    struct Field {
        const char* name;
        const std::vector<std::uint8_t>& packet;
        std::size_t offset;
        int size;
        std::uint64_t value;
    };
    const std::vector<Field> fields = {
        {"version", head, 8, 1, 1},         {"channels", head, 9, 1, 1},   {"pre-skip", head, 10, 2, 0},
        {"input rate", head, 12, 4, 16000}, {"gain", head, 16, 2, 0},      {"mapping", head, 18, 1, 0},
        {"vendor length", tags, 8, 4, 4},   {"comments", tags, 16, 4, 0},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(vesk_test::read_le(f.packet.data() + f.offset, f.size), f.value);
    }
    EXPECT_EQ(std::string(head.begin(), head.begin() + 8), "OpusHead");
    EXPECT_EQ(std::string(tags.begin(), tags.begin() + 8), "OpusTags");
    EXPECT_EQ(std::string(tags.begin() + 12, tags.begin() + 16), "vesk");
}

// A crash leaves a file cut anywhere: only the whole pages before the cut count.
TEST(SegmentFile, MeasuringACutFileCountsItsWholePages) {
    TempDir dir;
    const auto full = file_bytes(write_segment(dir, 3, tone_packets(80), true));
    const auto pages = vesk_test::parse_ogg(full).pages;
    ASSERT_EQ(pages.size(), 6u);  // two headers, pages ending at packets 25, 50, 75, 80
    std::vector<std::size_t> end_of(pages.size());
    std::size_t at = 0;
    // end_of[i] is the offset of the first byte after page i, so a cut of that length keeps page i
    // whole.
    for (std::size_t i = 0; i < pages.size(); ++i) end_of[i] = at += pages[i].raw.size();

    struct Case {
        const char* name;
        std::size_t length;
        std::uint64_t ms;
    };
    const std::vector<Case> cases = {
        {"empty", 0, 0},
        {"inside the first header", 10, 0},
        {"the two header pages", end_of[1], 0},
        {"inside the first audio page", end_of[2] - 1, 0},
        {"at the end of the first audio page", end_of[2], 500},
        {"inside the third audio page", (end_of[3] + end_of[4]) / 2, 1000},
        {"inside the last page header", end_of[4] + 5, 1500},
        {"whole", full.size(), 1600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path cut = dir / "cut.ogg";
        vesk_test::write_file(cut, std::string(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(c.length)));
        EXPECT_EQ(measure_segment(cut), c.ms);
        EXPECT_EQ(fs::file_size(cut), c.length);  // measuring never changes the file
    }

    // A damaged page ends the measure even when whole pages follow it.
    auto damaged = full;
    // The flipped bits break the checksum of page 3, so only the 25 packets of page 2 count, 500
    // ms, though pages 4 and 5 are intact.
    damaged[end_of[3] - 10] ^= 0xFF;  // in the packets of the second audio page
    vesk_test::write_file(dir / "damaged.ogg", std::string(damaged.begin(), damaged.end()));
    EXPECT_EQ(measure_segment(dir / "damaged.ogg"), 500u);
    EXPECT_EQ(measure_segment(dir / "absent.ogg"), 0u);
}

// An open segment has its pages in the file every half second, so a crash
// loses at most the page still being filled.
TEST(SegmentFile, AnUnfinishedSegmentKeepsItsCompletePages) {
    TempDir dir;
    const fs::path path = write_segment(dir, 2, tone_packets(60), false);
    const auto parsed = vesk_test::parse_ogg(file_bytes(path));
    ASSERT_TRUE(parsed.error.empty()) << parsed.error;
    // Two headers and two audio pages: 60 packets fill pages at 25 and 50, and the last 10 packets
    // never reach the file.
    ASSERT_EQ(parsed.pages.size(), 4u);
    EXPECT_EQ(parsed.pages.back().type & 0x04, 0);
    EXPECT_EQ(measure_segment(path), 1000u);
}

TEST(SegmentFile, CreatingInAMissingFolderFails) {
    TempDir dir;
    // Missing parent folders are not created on the way; the error names the step that failed.
    auto file = SegmentFile::create(dir / "absent" / "me-000001.ogg", 1);
    ASSERT_FALSE(file);
    EXPECT_TRUE(file.error().starts_with("segment create: ")) << file.error();
}

}  // namespace
