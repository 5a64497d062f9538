#pragma once
// A reader of Ogg pages for the take encoder's tests, written from the page
// layout alone so it shares nothing with the writer under test.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vesk_test {

// Bit by bit on purpose: the writer uses a table.
inline std::uint32_t reference_ogg_crc(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0) {
    for (std::uint8_t b : bytes) {
        crc ^= static_cast<std::uint32_t>(b) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

struct OggPage {
    std::uint8_t version = 0;
    std::uint8_t type = 0;
    std::int64_t granule = 0;
    std::uint32_t serial = 0;
    std::uint32_t sequence = 0;
    std::uint32_t stored_crc = 0;
    std::uint32_t computed_crc = 0;
    std::vector<std::uint8_t> lacing;
    std::vector<std::uint8_t> body;
    std::vector<std::uint8_t> raw;  // the whole page as stored
};

inline std::uint64_t read_le(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Splits a stream into pages; an error text when the bytes are not a
// sequence of whole pages.
struct ParsedStream {
    std::vector<OggPage> pages;
    std::string error;
};

inline ParsedStream parse_ogg(std::span<const std::uint8_t> bytes) {
    ParsedStream out;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (bytes.size() - pos < 27 || std::memcmp(bytes.data() + pos, "OggS", 4) != 0) {
            out.error = "no page header at " + std::to_string(pos);
            return out;
        }
        const std::uint8_t* h = bytes.data() + pos;
        OggPage page;
        page.version = h[4];
        page.type = h[5];
        page.granule = static_cast<std::int64_t>(read_le(h + 6, 8));
        page.serial = static_cast<std::uint32_t>(read_le(h + 14, 4));
        page.sequence = static_cast<std::uint32_t>(read_le(h + 18, 4));
        page.stored_crc = static_cast<std::uint32_t>(read_le(h + 22, 4));
        const std::size_t segments = h[26];
        if (bytes.size() - pos < 27 + segments) {
            out.error = "truncated lacing at " + std::to_string(pos);
            return out;
        }
        page.lacing.assign(h + 27, h + 27 + segments);
        std::size_t body = 0;
        for (auto v : page.lacing) body += v;
        const std::size_t size = 27 + segments + body;
        if (bytes.size() - pos < size) {
            out.error = "truncated body at " + std::to_string(pos);
            return out;
        }
        page.body.assign(h + 27 + segments, h + size);
        page.raw.assign(h, h + size);
        // The checksum covers the page with its own field read as zero.
        const std::uint8_t zero_field[4] = {0, 0, 0, 0};
        std::uint32_t crc = reference_ogg_crc({h, 22});
        crc = reference_ogg_crc(zero_field, crc);
        page.computed_crc = reference_ogg_crc({h + 26, size - 26}, crc);
        out.pages.push_back(std::move(page));
        pos += size;
    }
    return out;
}

// Packets put back together from the lacing values, across pages.
inline std::vector<std::vector<std::uint8_t>> packets_of(std::span<const OggPage> pages) {
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<std::uint8_t> current;
    for (const auto& page : pages) {
        std::size_t offset = 0;
        for (auto v : page.lacing) {
            current.insert(current.end(), page.body.begin() + static_cast<std::ptrdiff_t>(offset),
                           page.body.begin() + static_cast<std::ptrdiff_t>(offset + v));
            offset += v;
            if (v < 255) packets.push_back(std::exchange(current, {}));
        }
    }
    return packets;
}

}  // namespace vesk_test
