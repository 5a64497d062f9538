#pragma once
// Lowers the process's file size limit for as long as it lives, as a disk
// that fills up would: a write that would grow a file past the limit writes
// what fits and the next one fails with EFBIG. SIGXFSZ, which would end the
// process, is ignored meanwhile; both are restored at the end, so the cases
// that share the process are not affected.

#include <sys/resource.h>

#include <csignal>
#include <cstdint>

#include <gtest/gtest.h>

namespace vesk_test {

class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t bytes) {
        m_signal = std::signal(SIGXFSZ, SIG_IGN);
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &m_old), 0);
        rlimit lowered = m_old;
        lowered.rlim_cur = static_cast<rlim_t>(bytes);
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
    }
    ~FileSizeLimit() { lift(); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    // The disk has room again.
    void lift() {
        if (m_lifted) return;
        m_lifted = true;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &m_old), 0);
        std::signal(SIGXFSZ, m_signal);
    }

private:
    rlimit m_old{};
    void (*m_signal)(int) = SIG_DFL;
    bool m_lifted = false;
};

}  // namespace vesk_test
