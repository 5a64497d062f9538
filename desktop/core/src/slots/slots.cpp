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

ForgetAccountData installed_forget_account_data() {
    std::lock_guard lock(wipe_slot().mutex);
    return wipe_slot().routine;
}

}  // namespace vesk_lib::slots
