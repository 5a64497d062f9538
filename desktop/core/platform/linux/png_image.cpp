/*
 * Turns PNG bytes into packed RGBA pixels and back through libpng's simplified interface. Decoding
 * reads the header, checks the claimed size, then allocates and reads the pixels; a failure
 * carries the stage it happened in. The encoder class hands its work to write_png(), which can
 * also be called directly, and adds a message when that yields nothing. The classes hold no state,
 * so calls share nothing here.
 */
#include "platform/linux/png_image.h"

#include <png.h>

#include <cstdint>
#include <string>

namespace vesk::platform {
namespace {

// A header that claims more pixels than this is taken as damaged rather
// than answered with an allocation that cannot succeed.
constexpr std::uint64_t k_max_pixel_bytes = 64ull << 20;

std::unexpected<ImageDecodeError> failure(ImageDecodeStage stage, const png_image& image) {
    // libpng leaves its reason in the image; an empty one still needs words.
    std::string detail = image.message[0] ? image.message : "unreadable PNG";
    return std::unexpected(ImageDecodeError{stage, std::move(detail)});
}

class PngDecoder final : public ImageDecoder {
public:
    std::expected<RgbaImage, ImageDecodeError> decode_png(std::span<const std::uint8_t> bytes) const override {
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        // When this fails, libpng has already released what it allocated, so there is nothing to
        // free on this path.
        if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
            return failure(ImageDecodeStage::Header, image);
        // Set between the two read calls: libpng then converts whatever the file holds, such as
        // grey or palette pixels, to four bytes per pixel.
        image.format = PNG_FORMAT_RGBA;
        // Widened before multiplying, since 65536 x 65536 would wrap to 0 in 32 bits. The limit
        // itself is still accepted: 4096 x 4096 x 4 is exactly 64 MiB, and one more row is
        // refused.
        const std::uint64_t size = std::uint64_t(image.width) * image.height * 4;
        if (image.width == 0 || image.height == 0 || size > k_max_pixel_bytes) {
            // The header was read successfully, so libpng still holds its reader and giving up
            // here has to release it.
            png_image_free(&image);
            return std::unexpected(ImageDecodeError{
                ImageDecodeStage::Header, "implausible size " + std::to_string(image.width) + "x" +
                                              std::to_string(image.height)});
        }
        RgbaImage out;
        out.width = image.width;
        out.height = image.height;
        out.rgba.resize(static_cast<std::size_t>(size));
        // Row stride 0: packed rows, top row first.
        if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
            auto failed = failure(ImageDecodeStage::Frame, image);
            png_image_free(&image);
            return failed;
        }
        // A finished read has released libpng's reader, so success needs no free.
        return out;
    }
};

class PngEncoder final : public ImageEncoder {
public:
    std::expected<std::string, std::string> encode_png(const RgbaImage& picture) const override {
        auto png = write_png(picture.width, picture.height, picture.rgba);
        // write_png() gives no reason, so the message reports the size and byte count, which show
        // whether they disagree.
        if (!png)
            return std::unexpected("cannot encode a " + std::to_string(picture.width) + "x" +
                                   std::to_string(picture.height) + " picture of " +
                                   std::to_string(picture.rgba.size()) + " bytes as PNG");
        return std::move(*png);
    }
};

}  // namespace

std::shared_ptr<ImageDecoder> make_png_decoder() { return std::make_shared<PngDecoder>(); }
std::shared_ptr<ImageEncoder> make_png_encoder() { return std::make_shared<PngEncoder>(); }

std::optional<std::string> write_png(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba) {
    const std::uint64_t expected = std::uint64_t(width) * height * 4;
    // libpng receives a bare pointer without a length, so the match is checked here: a 2 x 3
    // picture needs 24 bytes.
    if (width == 0 || height == 0 || rgba.size() != expected) return std::nullopt;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    // The first call only measures; the second writes into a buffer of that size.
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    // The second call stores the number of bytes written in size, and the string is cut to it.
    out.resize(size);
    return out;
}

}  // namespace vesk::platform
