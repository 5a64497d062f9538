#pragma once
// The image decoder on libpng's simplified reading interface.
//
// Usage:
//   vesk::platform::install_image_decoder(vesk::platform::make_png_decoder());
//
// Threading: as in platform/image.h; every call builds its own reader.

#include <memory>

#include "platform/image.h"

namespace vesk::platform {

std::shared_ptr<ImageDecoder> make_png_decoder();

}  // namespace vesk::platform
