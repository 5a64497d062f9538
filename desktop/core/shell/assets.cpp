/*
 * Answers a page request from a table of compressed files held in memory. The constructor indexes
 * the table by path; each lookup then cleans the URL path, refuses unsuitable ones, tries a fixed
 * series of names and decompresses the entry found. Nothing is cached, so every request pays for
 * its own decompression and gets its own copy of the bytes.
 */
#include "shell/assets.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include <brotli/decode.h>

#include "util/percent.h"

namespace vesk::shell {

namespace {

constexpr std::string_view k_default_content_type = "application/octet-stream";

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> k_content_types{{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".woff2", "font/woff2"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".json", "application/json"},
    {".png", "image/png"},
}};

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) {
                          auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
                          return lower(a) == lower(b);
                      });
}

// No entry holds either, but a decoded path must not reach the lookup with them:
// they are what a request would use to name something outside the table.
bool refused(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return true;
    std::size_t start = 0;
    // The bound is inclusive so that an empty last segment still ends the loop normally. Whole
    // segments are compared: "/a/.." yields "", "a" and "..", and is refused, while "/a..b"
    // passes.
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

std::optional<std::string> decompress(const EmbeddedAsset& asset) {
    if (asset.data == nullptr) return std::nullopt;
    std::string bytes(asset.original_size, '\0');
    std::size_t decoded = bytes.size();
    // An empty file has no buffer to write to, so the decoder gets the address of this spare byte
    // with a capacity of zero.
    std::uint8_t empty = 0;
    auto* out = bytes.empty() ? &empty : reinterpret_cast<std::uint8_t*>(bytes.data());
    if (BrotliDecoderDecompress(asset.size, asset.data, &decoded, out) != BROTLI_DECODER_RESULT_SUCCESS) {
        return std::nullopt;
    }
    // A stream shorter than the recorded size also counts as failure; otherwise the result would
    // end in zero bytes.
    if (decoded != asset.original_size) return std::nullopt;
    return bytes;
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
    for (const auto& [extension, type] : k_content_types) {
        if (ends_with_ignoring_case(path, extension)) return type;
    }
    return k_default_content_type;
}

AssetProvider::AssetProvider(std::span<const EmbeddedAsset> assets) {
    m_by_path.reserve(assets.size());
    // The map's keys and pointers refer into the caller's table, which must outlive the provider.
    // When a path occurs twice, the first entry stays.
    for (const auto& asset : assets) m_by_path.emplace(asset.path, &asset);
}

const EmbeddedAsset* AssetProvider::find(std::string_view path) const {
    auto it = m_by_path.find(path);
    return it == m_by_path.end() ? nullptr : it->second;
}

std::optional<Asset> AssetProvider::get(std::string_view request_url_path) const {
    // Cutting before decoding keeps an encoded "%3F" as part of the path instead of starting a
    // query.
    std::string_view raw = request_url_path.substr(0, request_url_path.find_first_of("?#"));
    if (raw.ends_with('/')) raw.remove_suffix(1);
    std::string path = vesk_lib::text::percent_decode(raw);
    if (refused(path)) return std::nullopt;
    if (path.empty()) path = k_document_shell;

    // "/docs/" has become "/docs" here, so it tries "/docs", "/docs.html", then
    // "/docs/index.html".
    const EmbeddedAsset* entry = find(path);
    if (entry == nullptr) entry = find(path + ".html");
    if (entry == nullptr) entry = find(path + "/index.html");
    if (entry == nullptr) entry = find(k_document_shell);
    if (entry == nullptr) return std::nullopt;

    auto bytes = decompress(*entry);
    if (!bytes) return std::nullopt;
    // The type follows the entry that answered, so a route without an extension is still served as
    // HTML.
    return Asset{std::string(entry->path), std::move(*bytes), std::string(content_type_for(entry->path))};
}

}  // namespace vesk::shell
