#pragma once
// Starting the short-lived threads that nobody joins. Each caller decides
// what a refused thread costs: a cue is dropped with a note, while a take
// nobody stops or a flow nobody ends would leave the program half working,
// so the dictation flows stop the program instead.
//
// Threading: safe from any thread.

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "logging.h"
#include "util/thread_entry.h"

namespace vesk_lib::threads {

// Runs body on a detached thread; on_refused(error) runs instead when the
// system cannot create one.
template <class F, class OnRefused>
void spawn_detached(F&& body, OnRefused&& on_refused) {
    try {
        std::thread(guarded_entry(std::forward<F>(body))).detach();
    } catch (const std::system_error& e) {
        std::forward<OnRefused>(on_refused)(e);
    }
}

}  // namespace vesk_lib::threads

namespace vesk_lib::hotkey {

inline constexpr std::string_view k_thread_spawn_failed = "failed to spawn thread";

template <class F>
void spawn_detached_thread(F&& body) {
    threads::spawn_detached(std::forward<F>(body), [](const std::system_error& e) {
        log::error("vesk_lib", "{}: {}", k_thread_spawn_failed, e.what());
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(k_thread_spawn_failed.size()),
                     k_thread_spawn_failed.data(), e.what());
        std::abort();
    });
}

}  // namespace vesk_lib::hotkey
