/*
 * Feeds AssetProvider a small table of Brotli-compressed files and checks which file a request
 * gets, with which bytes and content type. front_end() fills an AssetTable, entries() turns it
 * into records that point into that table, and a provider is built over those records. The table
 * has to outlive the records, so the tests hold table, records and provider as locals, declared in
 * that order. The uncompressed originals stay in the table, so that a served file can be compared
 * with what went in.
 */
#include "shell/assets.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace vesk::shell {
namespace {

std::vector<unsigned char> brotli(const std::string& text) {
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
    // A bound of zero is replaced by 16, so that the encoder gets a real buffer to write to.
    std::vector<unsigned char> out(size == 0 ? 16 : size);
    // The size works both ways: the encoder reads it as the room in the buffer and overwrites it
    // with the length written, to which the vector is then cut.
    size = out.size();
    bool ok = BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
    // This is an EXPECT because an ASSERT returns without a value, which does not compile in a
    // function returning a vector.
    EXPECT_TRUE(ok);
    out.resize(size);
    return out;
}

// A small front end, compressed the way the build embeds it. The vectors are
// reserved up front because the table points into them.
class AssetTable {
public:
    AssetTable& add(std::string path, std::string content) {
        m_paths.reserve(k_capacity);
        m_compressed.reserve(k_capacity);
        m_originals.reserve(k_capacity);
        m_paths.push_back(std::move(path));
        m_compressed.push_back(brotli(content));
        // The content is moved only now, since brotli() still had to read it on the line before.
        m_originals.push_back(std::move(content));
        return *this;
    }

    std::vector<EmbeddedAsset> entries() const {
        std::vector<EmbeddedAsset> entries;
        for (std::size_t i = 0; i < m_paths.size(); ++i) {
            entries.push_back({m_paths[i], m_compressed[i].data(), m_compressed[i].size(), m_originals[i].size()});
        }
        return entries;
    }

    // An unknown path gives a reference to a static empty string, so the result stays valid. It
    // looks the same as an empty file, which is why the caller compares paths as well as bytes.
    const std::string& original(std::string_view path) const {
        for (std::size_t i = 0; i < m_paths.size(); ++i) {
            if (m_paths[i] == path) return m_originals[i];
        }
        static const std::string none;
        return none;
    }

private:
    // Adding more entries than this would move the strings, and views into short ones taken
    // earlier would dangle. Raise it before the table grows past 32 files.
    static constexpr std::size_t k_capacity = 32;
    std::vector<std::string> m_paths;
    std::vector<std::vector<unsigned char>> m_compressed;
    std::vector<std::string> m_originals;
};

// /about.html and /guide/index.html serve the requests without an extension, /empty.txt is a file
// of zero bytes, and big.js decodes to far more than its compressed size.
AssetTable front_end() {
    AssetTable table;
    table.add("/index.html", "<!doctype html><html lang=\"en\"><div id=\"root\"></div></html>")
        .add("/assets/x.css", ":root { --bg: #f4efe7; }")
        .add("/assets/index-AB12CD34.js", "import{a}from\"./shared-EF56GH78.js\";a();")
        .add("/about.html", "<p>about</p>")
        .add("/guide/index.html", "<p>guide</p>")
        .add("/licenses/OFL-inter.txt", "SIL OPEN FONT LICENSE Version 1.1")
        .add("/empty.txt", "")
        .add("/assets/big.js", std::string(300'000, 'v') + "end");
    return table;
}

struct LookupCase {
    const char* request;
    std::optional<std::string> answered_by;  // nullopt: nothing is served
};

TEST(AssetProviderTest, FindsTheEntryOrFallsBackToTheDocumentShell) {
    // A raw ? or # ends the path before escapes are decoded. So %3F becomes a ? inside the path,
    // and "/assets/x.css?v=3" matches no entry and gets the shell. In "/assets/%78%2ecss" the
    // escapes give x and a dot, which makes it /assets/x.css. The ".." in the ?next= case is
    // harmless because it sits in the query.
    const LookupCase cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"index.html#overlay", "/index.html"},
        {"/index.html#overlay", "/index.html"},
        {"/settings", "/index.html"},
        {"/settings/", "/index.html"},
        {"/settings?tab=account", "/index.html"},
        {"/assets/x.css", "/assets/x.css"},
        {"/assets/x.css?v=3", "/assets/x.css"},
        {"/assets/x.css#top", "/assets/x.css"},
        {"/assets/x.css/", "/assets/x.css"},
        {"/assets/x.css?next=/../secret", "/assets/x.css"},
        {"%2Fassets%2Fx.css", "/assets/x.css"},
        {"/assets/%78%2ecss", "/assets/x.css"},
        {"/about", "/about.html"},
        {"/guide", "/guide/index.html"},
        {"/guide/", "/guide/index.html"},
        // Paths compare exactly; a query decoded from an escape is part of the path.
        {"/ASSETS/x.css", "/index.html"},
        {"/assets/x.css%3Fv=3", "/index.html"},
        {"/assets/x%zz.css", "/index.html"},
        {"/assets/x.css%", "/index.html"},
        {"/...", "/index.html"},
        // Escapes that would name something outside the table answer nothing at all.
        {"/assets/../index.html", std::nullopt},
        {"/assets/..%2Fassets%2Fx.css", std::nullopt},
        {"/%2e%2e/etc/passwd", std::nullopt},
        {"/..", std::nullopt},
        {"/assets\\..\\x.css", std::nullopt},
        {"/assets/x.css%00.png", std::nullopt},
    };
    const AssetTable table = front_end();
    const auto entries = table.entries();
    const AssetProvider provider(entries);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto asset = provider.get(c.request);
        // Stops the test on a mismatch, since the lines below read both optionals.
        ASSERT_EQ(asset.has_value(), c.answered_by.has_value());
        if (!asset) continue;
        EXPECT_EQ(asset->path, *c.answered_by);
        EXPECT_EQ(asset->bytes, table.original(*c.answered_by));
    }
}

TEST(AssetProviderTest, AnswersTheDecompressedBytesWithTheContentTypeOfTheEntry) {
    const AssetTable table = front_end();
    const auto entries = table.entries();
    const AssetProvider provider(entries);

    // The request has no extension, so the type has to come from /index.html, the entry that
    // answered it.
    auto shell = provider.get("/settings");
    ASSERT_TRUE(shell);
    EXPECT_EQ(shell->content_type, "text/html; charset=utf-8");

    auto big = provider.get("/assets/big.js");
    ASSERT_TRUE(big);
    // That is 300,000 times v plus the three letters of "end"; the "vend" below checks the seam
    // and the tail.
    EXPECT_EQ(big->bytes.size(), 300'003u);
    EXPECT_TRUE(big->bytes.ends_with("vend"));
    EXPECT_EQ(big->content_type, "text/javascript; charset=utf-8");

    // An empty file is still an answer: the optional holds a value whose bytes are empty.
    auto empty = provider.get("/empty.txt");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->bytes, "");
    EXPECT_EQ(empty->content_type, "text/plain; charset=utf-8");
}

TEST(AssetProviderTest, WithoutTheDocumentShellOnlyExistingFilesAreServed) {
    // With no /index.html in the table there is nothing to fall back to, so unknown paths get no
    // answer.
    AssetTable table;
    table.add("/assets/x.css", "body{}");
    const auto entries = table.entries();
    const AssetProvider provider(entries);
    EXPECT_FALSE(provider.get("/"));
    EXPECT_FALSE(provider.get("/index.html"));
    EXPECT_FALSE(provider.get("/settings"));
    ASSERT_TRUE(provider.get("/assets/x.css"));
    EXPECT_EQ(provider.get("/assets/x.css")->bytes, "body{}");
}

TEST(AssetProviderTest, DataThatDoesNotDecodeToItsRecordedSizeIsNotServed) {
    const AssetTable table = front_end();
    auto entries = table.entries();
    for (auto& entry : entries) {
        // The page is 12 bytes long, so the records now claim 13 here and 11 for the guide, while
        // the stylesheet's compressed data is cut in half.
        if (entry.path == "/about.html") entry.original_size += 1;
        if (entry.path == "/guide/index.html") entry.original_size -= 1;
        if (entry.path == "/assets/x.css") entry.size /= 2;
    }
    const AssetProvider provider(entries);
    // The damaged entry is still the one that matches. The lookup must not hide this by answering
    // with the document shell, which is intact in this table.
    EXPECT_FALSE(provider.get("/about"));
    EXPECT_FALSE(provider.get("/guide"));
    EXPECT_FALSE(provider.get("/assets/x.css"));
    // A damaged entry does not affect the others.
    EXPECT_TRUE(provider.get("/licenses/OFL-inter.txt"));
}

TEST(AssetContentTypeTest, ChosenByExtension) {
    // Only the last extension counts, so "/archive.js.map" is not JavaScript, and case is ignored,
    // as "/PAGE.HTML" shows. Unlisted or absent extensions get the general binary type.
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/index-AB12CD34.js", "text/javascript; charset=utf-8"},
        {"/assets/index-AB12CD34.css", "text/css; charset=utf-8"},
        {"/assets/inter-latin-AB12CD34.woff2", "font/woff2"},
        {"/vesk.svg", "image/svg+xml"},
        {"/licenses/OFL-inter.txt", "text/plain; charset=utf-8"},
        {"/data.json", "application/json"},
        {"/icons/32x32.png", "image/png"},
        {"/PAGE.HTML", "text/html; charset=utf-8"},
        {"/fonts/old.woff", "application/octet-stream"},
        {"/archive.js.map", "application/octet-stream"},
        {"/README", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(content_type_for(path), type);
    }
}

}  // namespace
}  // namespace vesk::shell
