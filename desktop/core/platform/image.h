#pragma once
// Decoding of the images the program carries inside itself (the tray icon)
// into RGBA pixels, and encoding of pictures it makes (the screenshot of a
// feedback report) as PNG. The application reaches the decoder and the
// encoder through process-wide slots, so the image library stays below the
// platform line.
//
// Implementations: platform/linux/png_image (libpng). Tests install the
// same one; it needs no display.
//
// Threading: the install and lookup functions are safe from any thread; a
// decoder or encoder keeps no state between calls, so its calls are too.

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

class ImageEncoder {
public:
    virtual ~ImageEncoder() = default;
    // The PNG file of the picture, or the reason there is none (an empty
    // picture, or pixels that do not match its size).
    virtual std::expected<std::string, std::string> encode_png(const RgbaImage& image) const = 0;
};

// Answers the decoder installed before, so a test can put it back.
std::shared_ptr<ImageDecoder> install_image_decoder(std::shared_ptr<ImageDecoder> decoder);
// Null until one is installed.
std::shared_ptr<ImageDecoder> image_decoder();

// The same for the encoder.
std::shared_ptr<ImageEncoder> install_image_encoder(std::shared_ptr<ImageEncoder> encoder);
std::shared_ptr<ImageEncoder> image_encoder();

}  // namespace vesk::platform
