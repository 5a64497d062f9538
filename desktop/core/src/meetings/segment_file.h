#pragma once
// A meeting's segment files: each a whole Ogg Opus stream of one track, so
// every segment can be played, uploaded and transcribed on its own.
//
// Usage:
//   auto file = meetings::segment::SegmentFile::create(folder / segment_file_name(ch, seq), seq);
//   for each 20 ms packet: if (auto s = file->add_packet(packet); !s) return s;
//   if (auto s = file->finish(); !s) return s;
//
// Threading: a SegmentFile belongs to one thread at a time; measure_segment
// is safe from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/encoder.h"
#include "audio/ogg_stream.h"
#include "meetings/journal.h"
#include "util/result.h"

namespace vesk_lib::meetings::segment {

// Mixed into the sequence number to give each segment its stream serial;
// the same "vesk" the take's stream carries.
inline constexpr std::uint32_t k_serial_key = audio::capture::k_take_serial;
// A page is ended after every 25th packet, half a second of audio, so a
// crash loses at most that much of an open segment.
inline constexpr std::uint64_t k_packets_per_page = 25;
inline constexpr std::uint64_t k_packet_ms = 20;

inline constexpr const char* k_segment_create_error = "segment create: {}";
// The header pages fail with the take's texts, audio::capture::k_ogg_head_error
// and k_ogg_tags_error.
inline constexpr const char* k_ogg_write_error = "ogg write: {}";

// "me-000001.ogg": the channel's text and the sequence number in at least six digits.
std::string segment_file_name(store::Channel channel, std::uint32_t seq);
// The stream serial of segment `seq`: the same on both tracks.
std::uint32_t segment_serial(std::uint32_t seq);

// One segment being written. Each page reaches the file as soon as it is
// complete; the newest packet is held back until the next one comes or the
// segment is finished, so that the last packet can carry the end of the
// stream. A file is never rewritten or seeked in.
class SegmentFile {
public:
    // Creates (or truncates) the file and writes the two header pages.
    static Result<SegmentFile> create(const std::filesystem::path& path, std::uint32_t seq);

    SegmentFile(SegmentFile&& other) noexcept;
    SegmentFile& operator=(SegmentFile&& other) noexcept;
    SegmentFile(const SegmentFile&) = delete;
    SegmentFile& operator=(const SegmentFile&) = delete;
    // Closes the file without finishing it, as a crash would leave it.
    ~SegmentFile();

    // Adds the next 20 ms Opus packet. After a failure every later call fails alike.
    Status add_packet(std::span<const std::uint8_t> packet);
    // Writes the held packet on an end-of-stream page, flushes the file to
    // the disk and closes it. A segment without packets ends with an empty
    // end-of-stream page.
    Status finish();

    // Packets added so far, and the audio they hold (the close entry's dur_ms).
    std::uint64_t packets() const { return m_packets; }
    std::uint64_t duration_ms() const { return m_packets * k_packet_ms; }

private:
    SegmentFile(int fd, std::uint32_t seq);
    Status write_packet(std::span<const std::uint8_t> packet, std::int64_t granule,
                        audio::capture::OggPageWriter::End end, const char* error);
    void close_file();

    int m_fd = -1;
    audio::capture::OggPageWriter m_writer;
    Status m_status;
    std::vector<std::uint8_t> m_held;
    bool m_holding = false;
    std::uint64_t m_packets = 0;
    bool m_finished = false;
};

// The audio length in ms of a segment file, finished or not: the largest
// granule position of a page on which a packet ends, among the whole pages
// before the first torn or damaged one. Never fails: a file that cannot be
// opened, or holds no whole audio page, gives 0. The file is not changed.
std::uint64_t measure_segment(const std::filesystem::path& path);

}  // namespace vesk_lib::meetings::segment
