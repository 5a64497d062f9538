#include "shell/runtime.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

namespace vesk::shell {

struct Runtime::Impl {
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::vector<std::thread> workers;
    asio::thread_pool blocking;
    std::atomic<bool> stopped{false};
    std::mutex stop_mutex;

    Impl(unsigned n, unsigned b) : guard(asio::make_work_guard(io)), blocking(b) {
        for (unsigned i = 0; i < n; ++i) workers.emplace_back([this] { io.run(); });
    }
};

namespace {
void run_guarded(const std::function<void()>& task) {
    try {
        task();
    } catch (...) {
        // A task must not take a worker thread down with it.
    }
}
}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : m_impl(std::make_unique<Impl>(workers == 0 ? 1 : workers, blocking_threads == 0 ? 1 : blocking_threads)) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) {
    if (m_impl->stopped) return;
    asio::post(m_impl->io, [t = std::move(task)] { run_guarded(t); });
}

void Runtime::spawn_blocking(std::function<void()> task) {
    if (m_impl->stopped) return;
    asio::post(m_impl->blocking, [t = std::move(task)] { run_guarded(t); });
}

void Runtime::after(std::chrono::milliseconds delay, std::function<void()> task) {
    if (m_impl->stopped) return;
    auto timer = std::make_shared<asio::steady_timer>(m_impl->io, delay);
    timer->async_wait([timer, t = std::move(task)](const std::error_code& ec) {
        if (!ec) run_guarded(t);
    });
}

void Runtime::shutdown() {
    std::lock_guard lock(m_impl->stop_mutex);
    if (m_impl->stopped.exchange(true)) return;
    m_impl->guard.reset();
    m_impl->io.stop();
    for (auto& w : m_impl->workers)
        if (w.joinable()) w.join();
    m_impl->blocking.join();
}

}  // namespace vesk::shell
