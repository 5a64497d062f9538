#pragma once
// The image decoder and encoder on libpng's simplified interfaces.
//
// Usage:
//   vesk::platform::install_image_decoder(vesk::platform::make_png_decoder());
//   vesk::platform::install_image_encoder(vesk::platform::make_png_encoder());
//
// Threading: as in platform/image.h; every call builds its own reader or writer.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/image.h"

namespace vesk::platform {

std::shared_ptr<ImageDecoder> make_png_decoder();
std::shared_ptr<ImageEncoder> make_png_encoder();

// The PNG file of packed 8-bit RGBA rows, top row first; none when the size
// is empty, the pixels do not fill it, or libpng refuses.
std::optional<std::string> write_png(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba);

}  // namespace vesk::platform
