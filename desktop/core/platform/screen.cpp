// The process-wide slot of the screen capture.
#include "platform/screen.h"

#include "platform/slot.h"

namespace vesk::platform {
namespace {
FacilitySlot<ScreenCapture>& capture_slot() {
    static FacilitySlot<ScreenCapture> slot;
    return slot;
}
}  // namespace

std::shared_ptr<ScreenCapture> install_screen_capture(std::shared_ptr<ScreenCapture> capture) {
    return capture_slot().install(std::move(capture));
}
std::shared_ptr<ScreenCapture> screen_capture() { return capture_slot().get(); }

}  // namespace vesk::platform
