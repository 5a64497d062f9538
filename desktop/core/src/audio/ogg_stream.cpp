/*
 * Packs packets into Ogg pages in memory, and checks such pages again when they are read back in
 * pieces. When writing, packets gather as lacing values and body bytes until flush turns them into
 * one page with header and checksum, appended to the output. When reading, fed bytes collect in a
 * buffer from which next_page takes one page per call, so a caller repeats it until it answers
 * nothing, then feeds more. Both directions share the checksum function and store numbers low byte
 * first.
 */
#include "audio/ogg_stream.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "audio/encoder.h"

namespace vesk_lib::audio::capture {

namespace {

// Ogg's CRC-32: polynomial 0x04C11DB7, MSB first, initial value 0, no final
// inversion.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        // The byte starts in the top bits because the checksum runs MSB first. For i = 1 the set
        // bit reaches the top after seven shifts and the eighth folds in the polynomial, so
        // table[1] is 0x04C11DB7.
        std::uint32_t r = i << 24;
        for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : (r << 1);
        table[i] = r;
    }
    return table;
}
constexpr auto k_crc_table = make_crc_table();

// Continues `crc` over more bytes, so a page can be checked in pieces.
std::uint32_t ogg_crc(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0) {
    for (std::uint8_t b : bytes) crc = (crc << 8) ^ k_crc_table[((crc >> 24) ^ b) & 0xFF];
    return crc;
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

// Walks from the last byte down, so the first byte ends up lowest: 34 12 reads as 0x1234.
std::uint64_t read_le(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Offsets within a page header.
constexpr std::size_t k_header_bytes = 27;
constexpr std::size_t k_crc_offset = 22;

}  // namespace

// A packet of 300 bytes is laced as 255 and 45, an empty one as a single 0. Unless `end` closes
// the page or its lacing is full, the packet stays queued and is not yet in bytes().
Status OggPageWriter::write_packet(std::span<const std::uint8_t> packet, std::int64_t granule, End end) {
    if (m_ended) return fail("packet after the end of the stream");
    std::size_t offset = 0;
    // A packet is laced as runs of 255 and one value below 255, so one of
    // exactly 255 bytes takes 255 and 0.
    while (true) {
        // Reached only inside a packet, since a page filled exactly at a packet's end is flushed
        // below. The page keeps the granule of the last packet that ended on it, or -1 if none
        // did.
        if (m_lacing.size() == k_max_lacing) flush(false);
        const std::size_t chunk = std::min<std::size_t>(packet.size() - offset, 255);
        m_lacing.push_back(static_cast<std::uint8_t>(chunk));
        m_body.insert(m_body.end(), packet.begin() + static_cast<std::ptrdiff_t>(offset),
                      packet.begin() + static_cast<std::ptrdiff_t>(offset + chunk));
        offset += chunk;
        if (chunk < 255) break;
    }
    // Set only after the loop, so pages flushed in the middle of this packet don't claim its
    // position.
    m_page_granule = granule;
    if (end == End::stream) {
        flush(true);
        m_ended = true;
    } else if (end == End::page || m_lacing.size() == k_max_lacing) {
        flush(false);
        m_next_continued = false;  // the packet is complete: the next page starts afresh
    }
    return {};
}

// Packets still queued go out on this last page; it is empty only when none are. A second call
// does nothing.
void OggPageWriter::end_stream(std::int64_t granule) {
    if (m_ended) return;
    m_page_granule = granule;
    flush(true);
    m_ended = true;
}

void OggPageWriter::flush(bool last) {
    std::uint8_t type = 0;
    if (m_next_continued) type |= k_page_continued;
    if (m_sequence == 0) type |= k_page_first;
    if (last) type |= k_page_last;

    const std::size_t start = m_out.size();
    put_text(m_out, k_ogg_capture_pattern);
    m_out.push_back(0);  // stream structure version
    m_out.push_back(type);
    // A granule of -1 becomes eight 0xFF bytes, Ogg's mark for a page on which no packet ends.
    put_u64(m_out, static_cast<std::uint64_t>(m_page_granule));
    put_u32(m_out, m_serial);
    put_u32(m_out, m_sequence);
    const std::size_t crc_at = m_out.size();
    // Holds the checksum's place as zero, since the sum covers the whole page with this field
    // zeroed.
    put_u32(m_out, 0);
    m_out.push_back(static_cast<std::uint8_t>(m_lacing.size()));
    m_out.insert(m_out.end(), m_lacing.begin(), m_lacing.end());
    m_out.insert(m_out.end(), m_body.begin(), m_body.end());

    // Starts at this page, because m_out may still hold earlier ones.
    const std::uint32_t crc = ogg_crc(std::span(m_out).subspan(start));
    for (int i = 0; i < 4; ++i) m_out[crc_at + i] = static_cast<std::uint8_t>(crc >> (8 * i));

    ++m_sequence;
    m_lacing.clear();
    m_body.clear();
    // Assume the page closed mid-packet; write_packet clears this when it
    // closed the page at a packet's end.
    m_next_continued = true;
    m_page_granule = -1;  // no packet has ended on the next page yet
}

std::vector<std::uint8_t> opus_head_packet() {
    std::vector<std::uint8_t> p;
    put_text(p, k_opus_head_magic);
    p.push_back(1);  // version
    p.push_back(static_cast<std::uint8_t>(k_take_channels));
    put_u16(p, 0);  // pre-skip: deliberately 0, not the encoder's look-ahead
    put_u32(p, k_take_sample_rate);
    put_u16(p, 0);  // output gain
    p.push_back(0);  // channel mapping family
    return p;
}

std::vector<std::uint8_t> opus_tags_packet() {
    std::vector<std::uint8_t> p;
    put_text(p, k_opus_tags_magic);
    put_u32(p, static_cast<std::uint32_t>(k_opus_vendor.size()));
    put_text(p, k_opus_vendor);
    put_u32(p, 0);  // user comment count
    return p;
}

void OggPageReader::feed(std::span<const std::uint8_t> bytes) {
    if (m_damaged) return;
    // Bytes of pages already returned are dropped before the buffer grows.
    if (m_pos > 0) {
        // Erasing here rather than in next_page moves the unread tail once per feed, not once per
        // page.
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(m_pos));
        m_pos = 0;
    }
    m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
}

std::optional<OggPageInfo> OggPageReader::next_page() {
    if (m_damaged) return std::nullopt;
    const std::size_t left = m_pending.size() - m_pos;
    // Too few bytes is not damage: m_pos stays put and the same page is tried again after the next
    // feed.
    if (left < k_header_bytes) return std::nullopt;
    const std::uint8_t* h = m_pending.data() + m_pos;
    if (!std::equal(k_ogg_capture_pattern.begin(), k_ogg_capture_pattern.end(), h) || h[4] != 0) {
        m_damaged = true;
        return std::nullopt;
    }
    const std::size_t segments = h[26];
    if (left < k_header_bytes + segments) return std::nullopt;
    std::size_t size = k_header_bytes + segments;
    bool ends_packet = false;
    for (std::size_t i = 0; i < segments; ++i) {
        // Lacing values 255 and 45 give 27 + 2 + 300 = 329 bytes and an ended packet; a lone 255
        // means the packet runs on into the next page.
        size += h[k_header_bytes + i];
        if (h[k_header_bytes + i] < 255) ends_packet = true;
    }
    if (left < size) return std::nullopt;

    OggPageInfo page;
    page.type = h[5];
    page.granule = static_cast<std::int64_t>(read_le(h + 6, 8));
    page.serial = static_cast<std::uint32_t>(read_le(h + 14, 4));
    page.sequence = static_cast<std::uint32_t>(read_le(h + 18, 4));
    page.ends_packet = ends_packet;
    // The checksum is computed with its own field read as zero.
    constexpr std::array<std::uint8_t, 4> k_zero_crc{};
    // Summing in three pieces leaves the buffered page untouched.
    std::uint32_t crc = ogg_crc({h, k_crc_offset});
    crc = ogg_crc(k_zero_crc, crc);
    crc = ogg_crc({h + k_crc_offset + 4, size - k_crc_offset - 4}, crc);
    const bool crc_ok = crc == static_cast<std::uint32_t>(read_le(h + k_crc_offset, 4));
    // The first page may carry any serial and sequence number; it sets what the following pages
    // must match.
    const bool in_order = !m_serial || (page.serial == *m_serial && page.sequence == m_next_sequence);
    if (!crc_ok || !in_order) {
        m_damaged = true;
        return std::nullopt;
    }
    m_serial = page.serial;
    m_next_sequence = page.sequence + 1;
    m_pos += size;
    return page;
}

}  // namespace vesk_lib::audio::capture
