#pragma once
// A value behind its own mutex, for the many small pieces of shared state
// that are only ever copied in or out.
//
// Threading: every member function is safe from any thread; with() holds
// the lock while its function runs, so that function must not take
// another Guarded's lock.

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace vesk_lib::lib {

// A value behind its own mutex.
template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : m_value(std::move(value)) {}
    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(m_mutex);
        return f(m_value);
    }
    // Runs f only when the lock is free now; nothing when someone holds it.
    template <class F>
    std::optional<std::invoke_result_t<F&, T&>> try_with(F&& f) {
        std::unique_lock lock(m_mutex, std::try_to_lock);
        if (!lock.owns_lock()) return std::nullopt;
        return f(m_value);
    }
    T get() const {
        std::lock_guard lock(m_mutex);
        return m_value;
    }
    void set(T value) {
        std::lock_guard lock(m_mutex);
        m_value = std::move(value);
    }

private:
    mutable std::mutex m_mutex;
    T m_value{};
};

}  // namespace vesk_lib::lib
