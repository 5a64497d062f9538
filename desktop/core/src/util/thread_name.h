#pragma once
// Names the calling thread for debuggers and `top -H`. The kernel keeps 15
// bytes of a name, so a longer one shows cut to its first 15.
//
// Threading: affects only the calling thread.

#include <pthread.h>

#include <string>
#include <string_view>

namespace vesk_lib::threads {

inline constexpr std::size_t k_thread_name_limit = 15;

inline void name_this_thread(std::string_view name) {
    const std::string shown(name.substr(0, k_thread_name_limit));
    pthread_setname_np(pthread_self(), shown.c_str());
}

}  // namespace vesk_lib::threads
