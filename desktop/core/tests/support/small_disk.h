#pragma once
// A folder on a disk of its own that can be filled up: a small tmpfs mounted
// over it, so that a write into it stops part way with ENOSPC as on a full
// disk, while every other file of the process writes as usual. Mounting
// needs root; mounted() tells whether it worked, and the test skips when
// not. The disk is taken away when the object goes (its files with it).

#include <sys/mount.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace vesk_test {

class SmallDisk {
public:
    SmallDisk(const std::filesystem::path& folder, std::uint64_t bytes) : m_folder(folder) {
        std::filesystem::create_directories(folder);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        m_mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (m_mounted) ::umount2(m_folder.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return m_mounted; }

    // Fills the disk with a file of its own and then gives back `room` bytes
    // of it (rounded to whole pages by the file system): the next write that
    // needs more than that stops part way.
    void fill(std::uint64_t room = 0) {
        const std::filesystem::path filler = m_folder / ".filler";
        {
            std::ofstream out(filler, std::ios::binary | std::ios::app);
            const std::string block(4096, 'x');
            while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) out.flush();
        }
        std::error_code ec;
        const std::uint64_t size = std::filesystem::file_size(filler, ec);
        if (!ec) std::filesystem::resize_file(filler, size > room ? size - room : 0, ec);
    }

    // The disk has room again.
    void make_room() {
        std::error_code ec;
        std::filesystem::remove(m_folder / ".filler", ec);
    }

private:
    std::filesystem::path m_folder;
    bool m_mounted = false;
};

}  // namespace vesk_test
