#pragma once
// An in-memory clipboard for tests. It holds any mix of formats, as a
// desktop clipboard does when another program offers several; a write of
// ours replaces them with the one format. Reads and writes can be made to
// fail, and every write is logged. Content set by the test stands for
// another program's copy: a later put_back() that is UnlessTaken skips.
// There is no process to outlive, so hand_over() only counts its calls.
//
// Threading: every member is safe from any thread.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.h"

namespace vesk::platform {

inline constexpr const char* k_fake_clipboard_no_format =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";

// What the clipboard holds; each format may be absent.
struct FakeClipboardContent {
    std::optional<std::vector<std::string>> files;
    std::optional<std::string> text;
    std::optional<ClipboardImage> image;
    // A format the clipboard facility does not read (say, rich text).
    bool other_format = false;
    bool operator==(const FakeClipboardContent&) const = default;
};

class FakeClipboard final : public Clipboard {
public:
    ClipboardResult<std::vector<std::string>> read_files() override;
    ClipboardResult<std::string> read_text() override;
    ClipboardResult<ClipboardImage> read_image() override;
    ClipboardResult<void> write_files(const std::vector<std::string>& paths) override;
    ClipboardResult<void> write_text(const std::string& text) override;
    ClipboardResult<void> write_image(const ClipboardImage& image) override;
    ClipboardResult<PutBackOutcome> put_back(const std::optional<ClipboardContent>& content, PutBack when) override;
    void hand_over() override;

    // What another program put on the clipboard.
    void set_content(FakeClipboardContent content);
    FakeClipboardContent content() const;

    // Every later read (or write) fails with the text, until heal().
    void fail_reads(std::string error);
    void fail_writes(std::string error);
    void heal();

    // The contents after each successful write, in order.
    std::vector<FakeClipboardContent> writes() const;
    // How often hand_over() was called.
    int hand_overs() const;

private:
    ClipboardResult<void> write(FakeClipboardContent content);
    void write_locked(FakeClipboardContent content);

    mutable std::mutex m_mutex;
    FakeClipboardContent m_content;
    std::optional<std::string> m_read_error;
    std::optional<std::string> m_write_error;
    std::vector<FakeClipboardContent> m_writes;
    // Whether the content is our latest write rather than another program's.
    bool m_ours = false;
    int m_hand_overs = 0;
};

}  // namespace vesk::platform
