#pragma once
// Decoding of the images the program carries inside itself (the tray icon)
// into RGBA pixels. The application reaches the decoder through a
// process-wide slot, so the image library stays below the platform line.
//
// Implementations: platform/linux/png_image (libpng). Tests install the
// same one; it needs no display.
//
// Threading: install_image_decoder() and image_decoder() are safe from any
// thread; a decoder keeps no state between calls, so decode_png is too.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vesk::platform {

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // width × height × 4 bytes, rows top to bottom
    bool operator==(const RgbaImage&) const = default;
};

// Where a decode stopped: the header (signature, size, format) could not be
// read, or the header was fine and the pixels could not be.
enum class ImageDecodeStage { Header, Frame };

struct ImageDecodeError {
    ImageDecodeStage stage = ImageDecodeStage::Header;
    std::string detail;  // the library's own words
};

class ImageDecoder {
public:
    virtual ~ImageDecoder() = default;
    // Any PNG (grey, palette, 16-bit, interlaced...) comes out as 8-bit RGBA.
    virtual std::expected<RgbaImage, ImageDecodeError> decode_png(std::span<const std::uint8_t> bytes) const = 0;
};

// Answers the decoder installed before, so a test can put it back.
std::shared_ptr<ImageDecoder> install_image_decoder(std::shared_ptr<ImageDecoder> decoder);
// Null until one is installed.
std::shared_ptr<ImageDecoder> image_decoder();

}  // namespace vesk::platform
