#pragma once
// Starting the short-lived threads of the dictation flows. A thread that
// cannot be created leaves the program half working (a take nobody stops,
// a flow nobody ends), so the program stops instead.
//
// Threading: safe from any thread.

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "logging.h"

namespace vesk_lib::hotkey {

inline constexpr std::string_view k_thread_spawn_failed = "failed to spawn thread";

template <class F>
void spawn_detached_thread(F&& body) {
    try {
        std::thread(std::forward<F>(body)).detach();
    } catch (const std::system_error& e) {
        log::error("vesk_lib", "{}: {}", k_thread_spawn_failed, e.what());
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(k_thread_spawn_failed.size()),
                     k_thread_spawn_failed.data(), e.what());
        std::abort();
    }
}

}  // namespace vesk_lib::hotkey
