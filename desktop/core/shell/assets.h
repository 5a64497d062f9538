#pragma once
// The front end's files, compiled into the program Brotli-compressed, and the
// lookup that answers every page, script, style sheet, font and image request
// of the application's windows.
//
//   vesk::shell::AssetProvider assets(vesk::shell::embedded_assets());
//   if (auto asset = assets.get("/index.html#overlay")) serve(asset->bytes, asset->content_type);
//
// Threading: an AssetProvider is immutable once built; get() is safe from any thread.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vesk::shell {

// One file of the table generated from the built front end
// (desktop/web/scripts/embed-assets.mjs). The data is static and outlives every provider.
struct EmbeddedAsset {
    std::string_view path;  // the request path, with its leading "/"
    const unsigned char* data;
    std::size_t size;  // compressed bytes at data
    std::size_t original_size;
};

struct Asset {
    std::string path;  // the entry that answered, after the fallbacks
    std::string bytes;
    std::string content_type;
};

inline constexpr std::string_view k_document_shell = "/index.html";

// The content type of a file, chosen by its extension; application/octet-stream when unknown.
std::string_view content_type_for(std::string_view path);

class AssetProvider {
public:
    explicit AssetProvider(std::span<const EmbeddedAsset> assets);

    // The decompressed asset for a request URL path (query and fragment allowed),
    // or nothing. Paths that are not files of the table answer the document
    // shell, so a page's own routes load the application; a path that decodes
    // to a NUL or a ".." segment answers nothing.
    std::optional<Asset> get(std::string_view request_url_path) const;

private:
    const EmbeddedAsset* find(std::string_view path) const;

    std::unordered_map<std::string_view, const EmbeddedAsset*> m_by_path;
};

// The table of the built front end; defined by the generated source
// (see assets.cmake), so only targets that embed the front end link it.
std::span<const EmbeddedAsset> embedded_assets();

}  // namespace vesk::shell
