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

ForgetAccountData install_forget_account_data(ForgetAccountData routine) {
    std::lock_guard lock(wipe_slot().mutex);
    std::swap(wipe_slot().routine, routine);
    return routine;
}

Status forget_account_data(const vesk::shell::AppHandle& app) {
    ForgetAccountData routine;
    {
        std::lock_guard lock(wipe_slot().mutex);
        routine = wipe_slot().routine;
    }
    if (!routine) return fail(std::string(k_wipe_unavailable));
    return routine(app);
}

}  // namespace vesk_lib::slots
