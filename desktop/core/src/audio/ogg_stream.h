#pragma once
// Ogg pages (RFC 3533) of the program's Opus voice streams: the page writer
// and the two Opus header packets that the take and the meeting segments
// share, and a page reader that stops at the first damaged page.
//
// Threading: each writer and reader is used by one thread at a time; the
// free functions are pure.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "util/result.h"

namespace vesk_lib::audio::capture {

// Ogg pages into memory. A page closes as soon as it holds 255 lacing values,
// and after a packet that ends the page or the stream.
class OggPageWriter {
public:
    enum class End { when_full, page, stream };

    explicit OggPageWriter(std::uint32_t serial) : m_serial(serial) {}

    Status write_packet(std::span<const std::uint8_t> packet, std::int64_t granule, End end);

    // Ends a stream that no packet has ended: an empty page with the end
    // flag, at the granule position the stream has reached.
    void end_stream(std::int64_t granule);

    // The complete pages written since the last take, which leaves none.
    std::vector<std::uint8_t> take_bytes() { return std::exchange(m_out, {}); }
    // The complete pages written so far.
    std::span<const std::uint8_t> bytes() const { return m_out; }

private:
    static constexpr std::size_t k_max_lacing = 255;

    void flush(bool last);

    std::uint32_t m_serial;
    std::uint32_t m_sequence = 0;
    std::vector<std::uint8_t> m_out;
    std::vector<std::uint8_t> m_lacing;
    std::vector<std::uint8_t> m_body;
    std::int64_t m_page_granule = -1;
    bool m_next_continued = false;
    bool m_ended = false;
};

// The identification header of a 16 kHz mono stream with no pre-skip, and
// the comment header with the vendor "vesk" and no comments.
std::vector<std::uint8_t> opus_head_packet();
std::vector<std::uint8_t> opus_tags_packet();

// One page as read back.
struct OggPageInfo {
    std::uint8_t type = 0;
    std::int64_t granule = 0;
    std::uint32_t serial = 0;
    std::uint32_t sequence = 0;
    // Whether some packet ends on this page, so its granule position counts.
    bool ends_packet = false;
};

// Pages of one logical stream from bytes given in pieces of any size. A page
// is returned once it is whole; the reader stops for good at the first page
// that is not a valid continuation of the stream (no capture pattern, an
// unknown version, a bad checksum, another serial number, a missing page).
class OggPageReader {
public:
    void feed(std::span<const std::uint8_t> bytes);
    // The next whole page; nothing while the bytes fed so far end inside a
    // page, and nothing ever again after damage.
    std::optional<OggPageInfo> next_page();
    bool damaged() const { return m_damaged; }

private:
    std::vector<std::uint8_t> m_pending;
    std::size_t m_pos = 0;
    std::optional<std::uint32_t> m_serial;
    std::uint32_t m_next_sequence = 0;
    bool m_damaged = false;
};

}  // namespace vesk_lib::audio::capture
