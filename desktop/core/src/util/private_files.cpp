#include "util/private_files.h"

#include <sys/stat.h>

#include <atomic>
#include <system_error>

namespace vesk_lib::files {
namespace {

namespace fs = std::filesystem;

constexpr mode_t k_no_mask_yet = static_cast<mode_t>(-1);
std::atomic<mode_t> g_session_mask{k_no_mask_yet};

// Drops group and other bits of one entry, never through a link.
bool tighten_entry(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
    if ((st.st_mode & k_private_mask) == 0) return false;
    return ::chmod(path.c_str(), st.st_mode & 07700) == 0;
}

}  // namespace

mode_t keep_new_files_private() {
    const mode_t previous = ::umask(k_private_mask);
    mode_t expected = k_no_mask_yet;
    // A second call must not record our own mask as the session's.
    g_session_mask.compare_exchange_strong(expected, previous);
    return g_session_mask.load();
}

mode_t session_mask() {
    const mode_t kept = g_session_mask.load();
    if (kept != k_no_mask_yet) return kept;
    // Reading the mask means setting it; put it straight back.
    const mode_t current = ::umask(0);
    ::umask(current);
    return current;
}

std::size_t tighten_tree(const fs::path& root) {
    std::size_t changed = 0;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root, ec))) return 0;
    if (tighten_entry(root)) ++changed;
    if (!fs::is_directory(fs::symlink_status(root, ec))) return changed;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (tighten_entry(it->path())) ++changed;
    return changed;
}

}  // namespace vesk_lib::files
