/*
 * Keeps one replaceable wipe routine behind a mutex and runs it on request.
 */
#include "auth/wipe_seam.h"

#include <mutex>

namespace vesk_lib::auth {
namespace {

struct Slot {
    std::mutex mutex;
    ForgetAccountData routine;
};

Slot& slot() {
    static Slot s;
    return s;
}

}  // namespace

ForgetAccountData install_forget_account_data(ForgetAccountData routine) {
    std::lock_guard lock(slot().mutex);
    std::swap(slot().routine, routine);
    return routine;
}

Status forget_account_data(const vesk::shell::AppHandle& app) {
    ForgetAccountData routine;
    {
        std::lock_guard lock(slot().mutex);
        // Copied so that the routine runs without the lock, and an install during the run cannot
        // destroy it.
        routine = slot().routine;
    }
    if (!routine) return fail(std::string(k_wipe_unavailable));
    return routine(app);
}

}  // namespace vesk_lib::auth
