#pragma once
// An unbounded channel with many senders and one receiver. Sending never
// blocks; the receiver waits. The channel closes for the receiver once
// every sender is gone (after it has taken what is left), and for the
// senders once the receiver is gone (their sends answer false).
//
// Threading: each Sender and the Receiver may live on a different thread;
// one Sender object is not shared between threads without a lock (copy it
// instead, copies are cheap). The one mutex is held only to move a value in
// or out.
//
//   auto [tx, rx] = channel::make_channel<int>();
//   std::thread producer([tx = std::move(tx)] { tx.send(1); });
//   while (auto value = rx.recv()) use(*value);  // ends when tx is gone

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vesk_lib::channel {

namespace detail {

template <class T>
struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender(const Sender& other) : m_shared(other.m_shared) { attach(); }
    Sender(Sender&& other) noexcept : m_shared(std::move(other.m_shared)) {}
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            detach();
            m_shared = other.m_shared;
            attach();
        }
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            detach();
            m_shared = std::move(other.m_shared);
        }
        return *this;
    }
    ~Sender() { detach(); }

    // Queues the value; false (and the value is dropped) when the receiver is gone.
    bool send(T value) const {
        if (!m_shared) return false;
        {
            std::lock_guard lock(m_shared->mutex);
            if (!m_shared->receiver_alive) return false;
            m_shared->queue.push_back(std::move(value));
        }
        m_shared->ready.notify_one();
        return true;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : m_shared(std::move(shared)) { attach(); }

    void attach() {
        if (!m_shared) return;
        std::lock_guard lock(m_shared->mutex);
        ++m_shared->senders;
    }
    void detach() {
        if (!m_shared) return;
        bool last = false;
        {
            std::lock_guard lock(m_shared->mutex);
            last = --m_shared->senders == 0;
        }
        if (last) m_shared->ready.notify_all();
        m_shared.reset();
    }

    std::shared_ptr<detail::Shared<T>> m_shared;
};

enum class RecvError {
    Timeout,  // nothing arrived in time; senders remain
    Closed,   // empty, and every sender is gone
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            m_shared = std::move(other.m_shared);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Waits for the next value; nothing once the channel is closed and empty.
    std::optional<T> recv() {
        std::unique_lock lock(m_shared->mutex);
        m_shared->ready.wait(lock, [&] { return !m_shared->queue.empty() || m_shared->senders == 0; });
        return take(lock);
    }

    // The next value if one is queued, without waiting.
    std::optional<T> try_recv() {
        std::unique_lock lock(m_shared->mutex);
        return take(lock);
    }

    // Waits at most the duration (of real time) for the next value.
    std::expected<T, RecvError> recv_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_shared->mutex);
        const bool ready =
            m_shared->ready.wait_for(lock, timeout, [&] { return !m_shared->queue.empty() || m_shared->senders == 0; });
        if (auto value = take(lock)) return std::move(*value);
        return std::unexpected(ready ? RecvError::Closed : RecvError::Timeout);
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : m_shared(std::move(shared)) {}

    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (m_shared->queue.empty()) return std::nullopt;
        T value = std::move(m_shared->queue.front());
        m_shared->queue.pop_front();
        return value;
    }

    void close() {
        if (!m_shared) return;
        std::lock_guard lock(m_shared->mutex);
        m_shared->receiver_alive = false;
        // Values nobody will take are released now rather than with the last sender.
        m_shared->queue.clear();
    }

    std::shared_ptr<detail::Shared<T>> m_shared;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto shared = std::make_shared<detail::Shared<T>>();
    return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace vesk_lib::channel
