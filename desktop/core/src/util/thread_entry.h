#pragma once
// The entry of every thread we start. An exception escaping a thread body
// would end the process anyway; the entry makes that end go through the
// process's terminate handler while the exception is still current, so the
// crash report can quote it and name the thread. It also notes the name the
// thread was born with (Linux copies its creator's), so the report can tell
// a thread that never named itself from one that did, and gives the thread
// an alternate signal stack for the fatal-signal handlers.
//
// Threading: each entry affects only the thread it runs on.

#include <pthread.h>
#include <signal.h>

#include <array>
#include <concepts>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <string_view>
#include <utility>

namespace vesk_lib::threads {

// Room for the 15 bytes the kernel keeps of a thread's name and the end.
inline constexpr std::size_t k_thread_name_buffer = 16;
// Enough for the crash handlers' backtrace and their formatting.
inline constexpr std::size_t k_alt_stack_bytes = 64 * 1024;

namespace detail {

inline thread_local std::array<char, k_thread_name_buffer> t_inherited_name{};

}  // namespace detail

// Gives the thread an alternate signal stack unless it has one already (a
// sanitizer sets its own up), and takes it down again when the thread ends.
class AltStack {
public:
    AltStack() {
        stack_t current{};
        if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
        m_memory.reset(static_cast<char*>(std::malloc(k_alt_stack_bytes)));
        if (!m_memory) return;
        stack_t mine{};
        mine.ss_sp = m_memory.get();
        mine.ss_size = k_alt_stack_bytes;
        if (sigaltstack(&mine, nullptr) != 0) m_memory.reset();
    }
    ~AltStack() {
        if (!m_memory) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
    }
    AltStack(const AltStack&) = delete;
    AltStack& operator=(const AltStack&) = delete;

private:
    struct Free {
        void operator()(char* p) const { std::free(p); }
    };
    std::unique_ptr<char, Free> m_memory;
};

// The name the calling thread had when its entry began; empty on threads
// that did not start through guarded_entry (the main thread and foreign ones).
inline std::string_view inherited_thread_name() { return detail::t_inherited_name.data(); }

// A thread body (any callable, with the arguments std::thread or
// std::jthread hands it) as the thread's entry. A class rather than a
// lambda: crash backtraces name it, and the runtime's demangler cannot read
// the name of a lambda taking a pack.
template <class F>
class GuardedEntry {
public:
    explicit GuardedEntry(F body) : m_body(std::move(body)) {}

    template <class... Args>
        requires std::invocable<F&, Args...>
    void operator()(Args&&... args) {
        pthread_getname_np(pthread_self(), detail::t_inherited_name.data(), detail::t_inherited_name.size());
        AltStack alt_stack;
        try {
            std::invoke(m_body, std::forward<Args>(args)...);
        } catch (...) {
            // Inside the handler the exception is still the current one.
            std::terminate();
        }
    }

private:
    F m_body;
};

template <class F>
GuardedEntry<std::decay_t<F>> guarded_entry(F&& body) {
    return GuardedEntry<std::decay_t<F>>(std::forward<F>(body));
}

}  // namespace vesk_lib::threads
