#pragma once
// The asynchronous runtime: a small pool of worker threads for tasks, a
// separate pool for blocking work, timers, and threads of their own for
// tasks that may wait long.
//
// Threading: every member is safe from any thread. shutdown() waits for
// running tasks; tasks posted after it are dropped.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

namespace vesk::shell {

class Runtime {
public:
    explicit Runtime(unsigned workers = 2, unsigned blocking_threads = 4);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void spawn(std::function<void()> task);
    void spawn_blocking(std::function<void()> task);
    // Runs the task on a thread of its own, outside both pools, so that a
    // task which waits a long time holds no worker. shutdown() asks each
    // such task to stop through its token, then joins it. When no thread
    // can be created the task runs on a worker instead, with a token that
    // is never asked to stop. False when the runtime is shut down: the
    // task is dropped.
    bool spawn_thread(std::function<void(std::stop_token)> task);
    // Runs the task on a worker once the delay has passed.
    void after(std::chrono::milliseconds delay, std::function<void()> task);
    void shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace vesk::shell
