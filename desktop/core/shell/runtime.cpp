#include "shell/runtime.h"

#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

namespace vesk::shell {

// A task's own thread and whether its task has returned, so that finished
// threads are joined at the next spawn instead of piling up.
struct OwnThread {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

struct Runtime::Impl {
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::vector<std::thread> workers;
    asio::thread_pool blocking;
    std::atomic<bool> stopped{false};
    std::mutex stop_mutex;
    // Guards own_threads; spawn_thread checks `stopped` under it, so a
    // thread started while shutdown begins is still joined.
    std::mutex threads_mutex;
    std::list<OwnThread> own_threads;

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

bool Runtime::spawn_thread(std::function<void(std::stop_token)> task) {
    std::lock_guard lock(m_impl->threads_mutex);
    if (m_impl->stopped) return false;
    auto& threads = m_impl->own_threads;
    for (auto it = threads.begin(); it != threads.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = threads.erase(it);
        } else {
            ++it;
        }
    }
    // Shared, so the task survives a thread that could not be created.
    auto shared = std::make_shared<std::function<void(std::stop_token)>>(std::move(task));
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        std::jthread thread([shared, done](std::stop_token stop) {
            run_guarded([&] { (*shared)(std::move(stop)); });
            done->store(true);
        });
        threads.push_back(OwnThread{std::move(thread), done});
    } catch (const std::system_error&) {
        asio::post(m_impl->io, [shared] { run_guarded([&] { (*shared)(std::stop_token()); }); });
    }
    return true;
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
    std::list<OwnThread> threads;
    {
        std::lock_guard threads_lock(m_impl->threads_mutex);
        threads.swap(m_impl->own_threads);
    }
    // Asked first, so that tasks which only wait end while the pools drain.
    for (auto& t : threads) t.thread.request_stop();
    m_impl->guard.reset();
    m_impl->io.stop();
    for (auto& w : m_impl->workers)
        if (w.joinable()) w.join();
    m_impl->blocking.join();
    for (auto& t : threads) {
        // A task that let go of the last handle to the application ends up
        // here on its own thread, which cannot join itself.
        if (t.thread.get_id() == std::this_thread::get_id())
            t.thread.detach();
        else
            t.thread.join();
    }
}

}  // namespace vesk::shell
