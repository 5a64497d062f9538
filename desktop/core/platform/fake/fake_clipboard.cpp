/*
 * Keeps one set of contents in memory, and every call takes the same mutex. The three typed writes
 * each build contents with a single format and go through write(); put_back() makes its own
 * checks, and both paths end in write_locked(), which replaces the contents, logs them and marks
 * them as ours. set_content() replaces the contents without a log entry and clears that mark, so a
 * later put_back() with UnlessTaken skips.
 */
#include "platform/fake/fake_clipboard.h"

namespace vesk::platform {

namespace {
// A set error wins even when the format is present, and an absent format gets the fixed message.
// The value is copied out while the caller holds the lock, so results stay valid after later
// writes.
template <class T>
ClipboardResult<T> present(const std::optional<T>& value, const std::optional<std::string>& error) {
    if (error) return std::unexpected(*error);
    if (!value) return std::unexpected(std::string(k_fake_clipboard_no_format));
    return *value;
}
}  // namespace

ClipboardResult<std::vector<std::string>> FakeClipboard::read_files() {
    std::lock_guard lock(m_mutex);
    return present(m_content.files, m_read_error);
}

ClipboardResult<std::string> FakeClipboard::read_text() {
    std::lock_guard lock(m_mutex);
    return present(m_content.text, m_read_error);
}

ClipboardResult<ClipboardImage> FakeClipboard::read_image() {
    std::lock_guard lock(m_mutex);
    return present(m_content.image, m_read_error);
}

ClipboardResult<void> FakeClipboard::write(FakeClipboardContent content) {
    std::lock_guard lock(m_mutex);
    // A failed write leaves the contents, the log and the ownership mark as they were.
    if (m_write_error) return std::unexpected(*m_write_error);
    write_locked(std::move(content));
    return {};
}

// The caller must hold m_mutex; it is not recursive, so locking it again here would deadlock.
void FakeClipboard::write_locked(FakeClipboardContent content) {
    m_content = std::move(content);
    // Logs m_content, since the parameter has already been moved from.
    m_writes.push_back(m_content);
    m_ours = true;
}

ClipboardResult<void> FakeClipboard::write_files(const std::vector<std::string>& paths) {
    FakeClipboardContent content;
    content.files = paths;
    return write(std::move(content));
}

ClipboardResult<void> FakeClipboard::write_text(const std::string& text) {
    FakeClipboardContent content;
    content.text = text;
    return write(std::move(content));
}

ClipboardResult<void> FakeClipboard::write_image(const ClipboardImage& image) {
    FakeClipboardContent content;
    content.image = image;
    return write(std::move(content));
}

ClipboardResult<PutBackOutcome> FakeClipboard::put_back(const std::optional<ClipboardContent>& content,
                                                        PutBack when) {
    // Without content this stays free of formats, so putting back nothing empties the clipboard
    // and is logged as a write.
    FakeClipboardContent written;
    if (content) {
        switch (content->format) {
            case ClipboardContent::Format::Text: written.text = content->text; break;
            case ClipboardContent::Format::Files: written.files = content->files; break;
            case ClipboardContent::Format::Image: written.image = content->image; break;
        }
    }
    // One lock for the check and the write, as the desktop's owner change is one step.
    std::lock_guard lock(m_mutex);
    // Checked before ownership: with a write error set, even a call that would have skipped fails.
    if (m_write_error) return std::unexpected(*m_write_error);
    if (when == PutBack::UnlessTaken && !m_ours) return PutBackOutcome::Skipped;
    write_locked(std::move(written));
    return PutBackOutcome::Written;
}

void FakeClipboard::hand_over() {
    std::lock_guard lock(m_mutex);
    ++m_hand_overs;
}

void FakeClipboard::set_content(FakeClipboardContent content) {
    std::lock_guard lock(m_mutex);
    // Ignores a set write error, which applies to our own writes.
    m_content = std::move(content);
    m_ours = false;
}

FakeClipboardContent FakeClipboard::content() const {
    std::lock_guard lock(m_mutex);
    return m_content;
}

void FakeClipboard::fail_reads(std::string error) {
    std::lock_guard lock(m_mutex);
    m_read_error = std::move(error);
}

void FakeClipboard::fail_writes(std::string error) {
    std::lock_guard lock(m_mutex);
    m_write_error = std::move(error);
}

void FakeClipboard::heal() {
    std::lock_guard lock(m_mutex);
    m_read_error.reset();
    m_write_error.reset();
}

std::vector<FakeClipboardContent> FakeClipboard::writes() const {
    std::lock_guard lock(m_mutex);
    return m_writes;
}

int FakeClipboard::hand_overs() const {
    std::lock_guard lock(m_mutex);
    return m_hand_overs;
}

}  // namespace vesk::platform
