/*
 * Moves whole files between memory and disk through POSIX descriptors, turning a failed call into
 * the system's error text. replace_file builds on write_all and depends on its order of steps:
 * write, flush, close, rename, then flush the folder. A failure up to the rename removes the
 * temporary file and leaves the old content in place.
 */
#include "util/file_write.h"

#include <array>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace vesk_lib::files {

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno, so EIO stands in for it.
        if (n <= 0) return std::unexpected(errno_text(n < 0 ? errno : EIO));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status write_all(int fd, std::span<const std::uint8_t> bytes) {
    return write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Status replace_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path temp = path;
    temp += ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(errno_text(errno));
    Status written = write_all(fd, bytes);
    // The flush has to come before the rename, or a crash could leave the final name on content
    // that never reached the disk.
    if (written && ::fsync(fd) != 0) written = std::unexpected(errno_text(errno));
    ::close(fd);
    if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = std::unexpected(errno_text(errno));
    if (!written) {
        ::unlink(temp.c_str());
        return written;
    }
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // From here on an error no longer means the old content: the rename is done, and only its
    // durability is in doubt.
    if (dir < 0) return std::unexpected(errno_text(errno));
    const bool synced = ::fsync(dir) == 0;
    // Saved first because close may overwrite errno.
    const int sync_error = errno;
    ::close(dir);
    if (!synced) return std::unexpected(errno_text(sync_error));
    return {};
}

Result<std::optional<std::string>> read_whole(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file answers an absent value, while an empty one answers an empty string.
        if (errno == ENOENT) return std::optional<std::string>();
        return std::unexpected(errno_text(errno));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    std::string bytes;
    std::array<char, 8192> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno_text(errno));
        if (n == 0) return std::optional<std::string>(std::move(bytes));
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

}  // namespace vesk_lib::files
