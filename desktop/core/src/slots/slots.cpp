/*
 * Keeps the process-wide slot table and, behind a mutex of its own, the replaceable wipe routine;
 * both are created on first use. The two recording functions call their slot only when it is
 * filled, and request failures are sifted by status before that.
 */
#include "slots/slots.h"

#include <mutex>

namespace vesk_lib::slots {
namespace {

struct WipeSlot {
    std::mutex mutex;
    ForgetAccountData routine;
};

WipeSlot& wipe_slot() {
    static WipeSlot s;
    return s;
}

}  // namespace

Slots& slots() {
    static Slots s;
    return s;
}

void record_diagnostics(const DiagnosticsEvent& event) {
    auto& slot = slots().record_diagnostics;
    if (slot) slot(event);
}

bool request_failure_kept(std::optional<std::uint16_t> status) {
    if (!status) return true;
    // A 401 or 404 is dropped, while 400 and 503 are kept.
    return *status >= 500 || *status == 400 || *status == 413 || *status == 415;
}

void record_request_failure(const RequestFailure& failure) {
    if (!request_failure_kept(failure.status)) return;
    auto& slot = slots().record_request_failure;
    if (slot) slot(failure);
}

ForgetAccountData install_forget_account_data(ForgetAccountData routine) {
    std::lock_guard lock(wipe_slot().mutex);
    // After the swap the parameter holds the former routine, possibly empty, which is returned.
    std::swap(wipe_slot().routine, routine);
    return routine;
}

ForgetAccountData installed_forget_account_data() {
    std::lock_guard lock(wipe_slot().mutex);
    // Returned as a copy, so the caller runs it with the mutex already released.
    return wipe_slot().routine;
}

}  // namespace vesk_lib::slots
