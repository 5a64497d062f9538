// The process-wide slots of the image decoder and encoder.
#include "platform/image.h"

#include "platform/slot.h"

namespace vesk::platform {
namespace {
// The slot is built on the first call, which C++ makes thread-safe, so code running during static
// initialisation can use it regardless of the order of source files.
FacilitySlot<ImageDecoder>& decoder_slot() {
    static FacilitySlot<ImageDecoder> slot;
    return slot;
}
FacilitySlot<ImageEncoder>& encoder_slot() {
    static FacilitySlot<ImageEncoder> slot;
    return slot;
}
}  // namespace

std::shared_ptr<ImageDecoder> install_image_decoder(std::shared_ptr<ImageDecoder> decoder) {
    // The caller's share of ownership moves into the slot, and the slot's own answer is passed
    // back.
    return decoder_slot().install(std::move(decoder));
}
std::shared_ptr<ImageDecoder> image_decoder() { return decoder_slot().get(); }

std::shared_ptr<ImageEncoder> install_image_encoder(std::shared_ptr<ImageEncoder> encoder) {
    return encoder_slot().install(std::move(encoder));
}
std::shared_ptr<ImageEncoder> image_encoder() { return encoder_slot().get(); }

}  // namespace vesk::platform
