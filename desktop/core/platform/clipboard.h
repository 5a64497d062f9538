#pragma once
// The desktop's clipboard (the CLIPBOARD selection on X11): text, images
// and file lists, read from whichever program owns it and written by
// taking ownership until another program does. The same interface serves
// X11's PRIMARY selection (the latest mouse selection, which X11 terminals
// paste on Shift+Insert), installed on its own slot.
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
#include <optional>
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

// One content in one format, as put_back() writes it.
struct ClipboardContent {
    enum class Format : std::uint8_t { Text, Files, Image };
    Format format = Format::Text;
    std::string text;                // Text
    std::vector<std::string> files;  // Files: absolute paths
    ClipboardImage image;            // Image
    bool operator==(const ClipboardContent&) const = default;
};

// Whether put_back() may replace what another program copied meanwhile.
enum class PutBack : std::uint8_t {
    // Only while the selection still holds our latest write: a copy the
    // user made since then is newer than the content we put back.
    UnlessTaken,
    // Whatever the selection holds by now.
    Anyway,
};

enum class PutBackOutcome : std::uint8_t { Written, Skipped };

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

    // Puts back what the selection held before our write; no content leaves
    // it without an owner. Skipped (nothing written) when `when` is
    // UnlessTaken and another program has taken the selection since our
    // latest write. Where the facility can, the content goes to a holder
    // process of its own, so that it outlives this process, a crash included.
    virtual ClipboardResult<PutBackOutcome> put_back(const std::optional<ClipboardContent>& content,
                                                     PutBack when) = 0;

    // Keeps what this process holds on the selection alive after it exits:
    // hands it to the desktop's clipboard manager, or else to a holder
    // process. Does nothing when another program owns the selection. Blocks
    // for a few seconds at most; called once, on the way out.
    virtual void hand_over() = 0;
};

void install_clipboard(std::shared_ptr<Clipboard> clipboard);
std::shared_ptr<Clipboard> clipboard();
// The PRIMARY selection; nothing where the desktop has none.
void install_primary_selection(std::shared_ptr<Clipboard> primary);
std::shared_ptr<Clipboard> primary_selection();

}  // namespace vesk::platform
