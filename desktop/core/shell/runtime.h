#pragma once
// The asynchronous runtime: a small pool of worker threads for tasks, a
// separate pool for blocking work, and timers.
//
// Threading: every member is safe from any thread. shutdown() waits for
// running tasks; tasks posted after it are dropped.

#include <chrono>
#include <functional>
#include <memory>

namespace vesk::shell {

class Runtime {
public:
    explicit Runtime(unsigned workers = 2, unsigned blocking_threads = 4);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void spawn(std::function<void()> task);
    void spawn_blocking(std::function<void()> task);
    // Runs the task on a worker once the delay has passed.
    void after(std::chrono::milliseconds delay, std::function<void()> task);
    void shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace vesk::shell
