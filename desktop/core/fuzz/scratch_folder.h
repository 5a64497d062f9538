#pragma once
// A private folder for the targets whose reader takes a path: made once per
// process (mkdtemp, so 0700), reused by every input and removed when the
// process that made it exits. It lives in /dev/shm where the machine has
// it, as the writers under test flush every line to the disk and a disk's
// flush would cost most of each run.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace vesk_fuzz {

// The folders of processes that are gone (a fuzzer ends its fork server
// with SIGKILL) are removed by the next one; each name carries its pid.
inline void remove_stale_folders(const std::filesystem::path& base) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("vesk-fuzz-")) continue;
        char* end = nullptr;
        const long pid = std::strtol(name.c_str() + 10, &end, 10);
        if (pid > 0 && *end == '-' && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            std::filesystem::remove_all(entry.path(), ec);
    }
}

inline const std::filesystem::path& scratch_folder() {
    static const pid_t owner = ::getpid();
    // Never destroyed: the removal at exit runs after the statics' destructors.
    static const std::filesystem::path* const folder = [] {
        std::error_code ec;
        std::filesystem::path base = "/dev/shm";
        if (!std::filesystem::is_directory(base, ec) || ::access(base.c_str(), W_OK) != 0)
            base = std::filesystem::temp_directory_path(ec);
        remove_stale_folders(base);
        std::string pattern = (base / ("vesk-fuzz-" + std::to_string(owner) + "-XXXXXX")).string();
        if (ec || !::mkdtemp(pattern.data())) {
            std::perror("vesk fuzz: scratch folder");
            std::abort();
        }
        // The fuzzer's fork server runs inputs in copies of this process;
        // only the one that made the folder removes it.
        std::atexit([] {
            if (::getpid() == owner) {
                std::error_code ignored;
                std::filesystem::remove_all(scratch_folder(), ignored);
            }
        });
        return new std::filesystem::path(pattern);
    }();
    return *folder;
}

// Makes the file hold exactly these bytes. An input that never reached the
// reader tests nothing, so a failure here ends the run.
inline void put_file(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror("vesk fuzz: open");
        std::abort();
    }
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::perror("vesk fuzz: write");
            std::abort();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Ends the run with a message, as a sanitizer report would.
[[noreturn]] inline void fault(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "vesk fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

}  // namespace vesk_fuzz
