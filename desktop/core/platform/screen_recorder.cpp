// The process-wide slot of the screen recorder.
#include "platform/screen_recorder.h"

#include "platform/slot.h"

namespace vesk::platform {
namespace {
FacilitySlot<ScreenRecorder>& recorder_slot() {
    static FacilitySlot<ScreenRecorder> slot;
    return slot;
}
}  // namespace

std::shared_ptr<ScreenRecorder> install_screen_recorder(std::shared_ptr<ScreenRecorder> recorder) {
    return recorder_slot().install(std::move(recorder));
}
std::shared_ptr<ScreenRecorder> screen_recorder() { return recorder_slot().get(); }

}  // namespace vesk::platform
