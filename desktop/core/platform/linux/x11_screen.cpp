#include "platform/linux/x11_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <bit>
#include <cstring>
#include <utility>

#include "platform/linux/x11_errors.h"

namespace vesk::platform {
namespace {

std::uint8_t channel_of(std::uint64_t pixel, std::uint64_t mask) {
    if (mask == 0) return 0;
    const int shift = std::countr_zero(mask);
    const int bits = std::popcount(mask);
    const std::uint64_t value = (pixel & mask) >> shift;
    if (bits >= 8) return static_cast<std::uint8_t>(value >> (bits - 8));
    // A narrow channel is stretched so that its largest value is 255.
    const std::uint64_t top = (std::uint64_t(1) << bits) - 1;
    return static_cast<std::uint8_t>((value * 255 + top / 2) / top);
}

// Closes the connection however the capture ends.
struct DisplayCloser {
    Display* display;
    ~DisplayCloser() {
        release_x_display(display);
        XCloseDisplay(display);
    }
};

// XDestroyImage is a macro; the image's own destroy function is what it calls.
void destroy_image(XImage* image) { XDestroyImage(image); }

class X11ScreenCapture final : public ScreenCapture {
public:
    explicit X11ScreenCapture(std::string display_name) : m_display_name(std::move(display_name)) {}

    std::expected<RgbaImage, std::string> capture_screen() override {
        Display* display = XOpenDisplay(m_display_name.empty() ? nullptr : m_display_name.c_str());
        if (!display) return std::unexpected(std::string("cannot open the X display"));
        adopt_x_display(display);
        const DisplayCloser closer{display};

        const Window root = DefaultRootWindow(display);
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, root, &attributes) || attributes.width <= 0 || attributes.height <= 0)
            return std::unexpected(std::string("cannot read the size of the X screen"));
        // Only pixels that carry their colour in masks can be read without the colour map.
        const int visual_class = attributes.visual->c_class;
        if (visual_class != TrueColor && visual_class != DirectColor)
            return std::unexpected(std::string("the X screen does not use true colour"));

        const std::unique_ptr<XImage, decltype(&destroy_image)> image(
            XGetImage(display, root, 0, 0, static_cast<unsigned>(attributes.width),
                      static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap),
            &destroy_image);
        if (!image) return std::unexpected(std::string("the X server gave no picture of the screen"));
        return to_rgba(*image, *attributes.visual);
    }

private:
    static RgbaImage to_rgba(XImage& image, const Visual& visual) {
        // The image states its masks; some servers leave them empty and the visual's hold.
        PixelMasks masks{image.red_mask, image.green_mask, image.blue_mask};
        if (masks.red == 0 && masks.green == 0 && masks.blue == 0)
            masks = {visual.red_mask, visual.green_mask, visual.blue_mask};
        RgbaImage out;
        out.width = static_cast<std::uint32_t>(image.width);
        out.height = static_cast<std::uint32_t>(image.height);
        out.rgba.resize(std::size_t(out.width) * out.height * 4);
        // 32-bit pixels in this machine's byte order are read straight from
        // the rows; every other layout goes through Xlib's own reader.
        const bool host_order = (image.byte_order == LSBFirst) == (std::endian::native == std::endian::little);
        const bool direct = image.bits_per_pixel == 32 && host_order;
        std::uint8_t* to = out.rgba.data();
        for (int y = 0; y < image.height; ++y) {
            const char* row = image.data + std::ptrdiff_t(y) * image.bytes_per_line;
            for (int x = 0; x < image.width; ++x) {
                std::uint64_t pixel;
                if (direct) {
                    std::uint32_t word;
                    std::memcpy(&word, row + std::ptrdiff_t(x) * 4, sizeof word);
                    pixel = word;
                } else {
                    pixel = XGetPixel(&image, x, y);
                }
                const auto rgb = rgb_of_pixel(pixel, masks);
                *to++ = rgb[0];
                *to++ = rgb[1];
                *to++ = rgb[2];
                *to++ = 255;
            }
        }
        return out;
    }

    std::string m_display_name;
};

}  // namespace

std::array<std::uint8_t, 3> rgb_of_pixel(std::uint64_t pixel, const PixelMasks& masks) {
    return {channel_of(pixel, masks.red), channel_of(pixel, masks.green), channel_of(pixel, masks.blue)};
}

std::shared_ptr<ScreenCapture> make_x11_screen_capture(const std::string& display_name) {
    return std::make_shared<X11ScreenCapture>(display_name);
}

}  // namespace vesk::platform
