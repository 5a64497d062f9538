/*
 * Opus packets pass through an Ogg page writer in memory, and whatever pages it yields are
 * appended to a file descriptor. Creation writes the two header packets, each added packet pushes
 * out the one before it, and finishing writes the last one and syncs. The packet count gives every
 * granule position, and the first failed write is kept in a status that blocks further writing.
 * Measuring goes the other way, reading pages back and turning the largest granule position into
 * milliseconds.
 */
#include "meetings/segment_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "util/file_write.h"

namespace vesk_lib::meetings::segment {
namespace {

using audio::capture::k_granule_step;
using End = audio::capture::OggPageWriter::End;

using files::errno_text;

// The reading buffer of measure_segment.
constexpr std::size_t k_read_chunk = 8192;

}  // namespace

std::string segment_file_name(store::Channel channel, std::uint32_t seq) {
    return fmt::format("{}-{:06}.ogg", store::channel_text(channel), seq);
}

// XOR with a fixed key is one-to-one, so different sequence numbers never share a serial.
std::uint32_t segment_serial(std::uint32_t seq) { return seq ^ k_serial_key; }

// Takes ownership of the descriptor.
SegmentFile::SegmentFile(int fd, std::uint32_t seq) : m_fd(fd), m_writer(segment_serial(seq)) {}

SegmentFile::SegmentFile(SegmentFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)),
      m_writer(std::move(other.m_writer)),
      m_status(std::move(other.m_status)),
      m_held(std::move(other.m_held)),
      m_holding(other.m_holding),
      m_packets(other.m_packets),
      m_finished(other.m_finished) {}

SegmentFile& SegmentFile::operator=(SegmentFile&& other) noexcept {
    if (this != &other) {
        // The replaced segment is closed unfinished, and a packet it still held is dropped
        // unwritten.
        close_file();
        m_fd = std::exchange(other.m_fd, -1);
        m_writer = std::move(other.m_writer);
        m_status = std::move(other.m_status);
        m_held = std::move(other.m_held);
        m_holding = other.m_holding;
        m_packets = other.m_packets;
        m_finished = other.m_finished;
    }
    return *this;
}

SegmentFile::~SegmentFile() { close_file(); }

void SegmentFile::close_file() {
    // The member is cleared along with the close, because a second close could hit an unrelated
    // file that was given the same number.
    if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
}

Result<SegmentFile> SegmentFile::create(const std::filesystem::path& path, std::uint32_t seq) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(fmt::format(k_segment_create_error, errno_text(errno)));
    // From here the object owns the descriptor, so the early returns below close it; the file
    // itself stays on the disk.
    SegmentFile file(fd, seq);
    // Each header ends its own page, as Ogg Opus requires, so audio starts on a fresh page.
    // Headers do not count in m_packets.
    if (auto s = file.write_packet(audio::capture::opus_head_packet(), 0, End::page, audio::capture::k_ogg_head_error); !s)
        return fail(s.error());
    if (auto s = file.write_packet(audio::capture::opus_tags_packet(), 0, End::page, audio::capture::k_ogg_tags_error); !s)
        return fail(s.error());
    return file;
}

Status SegmentFile::write_packet(std::span<const std::uint8_t> packet, std::int64_t granule, End end,
                                 const char* error) {
    // The error text is a format string picked by the caller, hence fmt::runtime. Either failure
    // is stored in m_status, which add_packet and finish check first.
    if (auto s = m_writer.write_packet(packet, granule, end); !s)
        return m_status = fail(fmt::format(fmt::runtime(error), s.error()));
    const std::vector<std::uint8_t> pages = m_writer.take_bytes();
    if (auto s = files::write_all(m_fd, pages); !s) return m_status = fail(fmt::format(fmt::runtime(error), s.error()));
    return {};
}

Status SegmentFile::add_packet(std::span<const std::uint8_t> packet) {
    if (!m_status) return m_status;
    if (m_finished) return fail(fmt::format(k_ogg_write_error, "packet after the end of the stream"));
    // The packet before this one does not end the stream, so it is written now.
    if (m_holding) {
        // m_packets still counts up to the held packet here, not the new one. When the 26th packet
        // arrives, the count is 25, so the 25th is written with End::page at granule 25 *
        // k_granule_step.
        const auto end = m_packets % k_packets_per_page == 0 ? End::page : End::when_full;
        const auto granule = static_cast<std::int64_t>(m_packets) * k_granule_step;
        if (auto s = write_packet(m_held, granule, end, k_ogg_write_error); !s) return s;
    }
    // A copy is kept, so the caller may reuse its buffer after the call.
    m_held.assign(packet.begin(), packet.end());
    m_holding = true;
    ++m_packets;
    return {};
}

Status SegmentFile::finish() {
    if (!m_status) return m_status;
    if (m_finished) return {};
    if (m_holding) {
        // After 60 packets, the 25th and 50th ended pages and the 60th goes out here with
        // End::stream at granule 60 * k_granule_step.
        const auto granule = static_cast<std::int64_t>(m_packets) * k_granule_step;
        if (auto s = write_packet(m_held, granule, End::stream, k_ogg_write_error); !s) return s;
        m_holding = false;
    } else {
        m_writer.end_stream(0);
        if (auto s = files::write_all(m_fd, m_writer.take_bytes()); !s)
            return m_status = fail(fmt::format(k_ogg_write_error, s.error()));
    }
    // The close entry that follows promises this audio, so it must be on the
    // disk before the journal says so.
    if (::fsync(m_fd) != 0) return m_status = fail(fmt::format(k_ogg_write_error, errno_text(errno)));
    // The descriptor is given up before the result of close is known, so the destructor does not
    // close it again after a failure.
    const int fd = std::exchange(m_fd, -1);
    if (::close(fd) != 0) return m_status = fail(fmt::format(k_ogg_write_error, errno_text(errno)));
    m_finished = true;
    return {};
}

std::uint64_t measure_segment(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    audio::capture::OggPageReader reader;
    // Starting at 0 lets the header pages, whose granule is 0, add no length.
    std::int64_t largest = 0;
    std::uint8_t buffer[k_read_chunk];
    while (!reader.damaged()) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the end, or a read error, which ends the measure like damage
        reader.feed(std::span(buffer, static_cast<std::size_t>(n)));
        // One chunk may complete several pages or none, so all that are ready are taken before the
        // next read. In Ogg, a page on which no packet ends has no usable granule position.
        while (auto page = reader.next_page())
            if (page->ends_packet && page->granule > largest) largest = page->granule;
    }
    ::close(fd);
    // The division comes first and rounds down to whole packets: a largest granule of 50 *
    // k_granule_step gives 50 * 20 = 1000 ms, the same scale as duration_ms.
    return static_cast<std::uint64_t>(largest / k_granule_step) * k_packet_ms;
}

}  // namespace vesk_lib::meetings::segment
