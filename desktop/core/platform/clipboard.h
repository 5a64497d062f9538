#pragma once
// The desktop's clipboard (the CLIPBOARD selection on X11): text, images
// and file lists, read from whichever program owns it and written by
// taking ownership until another program does.
//
// Implementations: platform/linux (its own X connection and a hidden window
// whose thread answers other programs' requests while we own the
// selection) and platform/fake (an in-memory clipboard with failure
// injection).
//
// Threading: every member is safe from any thread. Reads block until the
// owner answers or a short time-out passes.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace vesk::platform {

template <class T>
using ClipboardResult = std::expected<T, std::string>;

struct ClipboardImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // width × height × 4 bytes, rows top to bottom
    bool operator==(const ClipboardImage&) const = default;
};

class Clipboard {
public:
    virtual ~Clipboard() = default;

    // Each read answers an error when the clipboard does not hold the format.
    virtual ClipboardResult<std::vector<std::string>> read_files() = 0;  // absolute paths
    virtual ClipboardResult<std::string> read_text() = 0;                 // UTF-8
    virtual ClipboardResult<ClipboardImage> read_image() = 0;

    // Each write replaces the whole clipboard with the one format.
    virtual ClipboardResult<void> write_files(const std::vector<std::string>& paths) = 0;
    virtual ClipboardResult<void> write_text(const std::string& text) = 0;
    virtual ClipboardResult<void> write_image(const ClipboardImage& image) = 0;
};

void install_clipboard(std::shared_ptr<Clipboard> clipboard);
std::shared_ptr<Clipboard> clipboard();

}  // namespace vesk::platform
