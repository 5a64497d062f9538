// The process-wide slot of the program starter.
#include "platform/programs.h"

#include "platform/slot.h"

namespace vesk::platform {
namespace {
FacilitySlot<ProgramStarter>& starter_slot() {
    static FacilitySlot<ProgramStarter> slot;
    return slot;
}
}  // namespace

void install_program_starter(std::shared_ptr<ProgramStarter> starter) { starter_slot().install(std::move(starter)); }
std::shared_ptr<ProgramStarter> program_starter() { return starter_slot().get(); }

}  // namespace vesk::platform
