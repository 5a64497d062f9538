#pragma once
// Holds the lock of a Guarded value on a thread of its own until released,
// as a long operation inside the lock would (a meeting opening its streams).

#include <latch>
#include <thread>

namespace vesk_test {

template <class Guarded>
class HeldLock {
public:
    // Returns once the lock is held.
    explicit HeldLock(Guarded& guarded)
        : m_thread([this, &guarded] {
              guarded.with([this](auto&) {
                  m_held.count_down();
                  m_release.wait();
              });
          }) {
        m_held.wait();
    }
    ~HeldLock() { release(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

    // Lets the lock go and waits until it is free.
    void release() {
        if (!m_thread.joinable()) return;
        m_release.count_down();
        m_thread.join();
    }

private:
    std::latch m_held{1};
    std::latch m_release{1};
    std::thread m_thread;
};

}  // namespace vesk_test
