// The process-wide slot of the image decoder.
#include "platform/image.h"

#include "platform/slot.h"

namespace vesk::platform {
namespace {
FacilitySlot<ImageDecoder>& decoder_slot() {
    static FacilitySlot<ImageDecoder> slot;
    return slot;
}
}  // namespace

std::shared_ptr<ImageDecoder> install_image_decoder(std::shared_ptr<ImageDecoder> decoder) {
    return decoder_slot().install(std::move(decoder));
}
std::shared_ptr<ImageDecoder> image_decoder() { return decoder_slot().get(); }

}  // namespace vesk::platform
