#pragma once
// An orange window for tests that read the screen back: an orange no
// channel mix-up or byte swap leaves the same, in a window the window
// manager neither moves nor decorates (override-redirect). Include after
// the X11 headers.

#include <X11/Xlib.h>

namespace vesk_e2e {

inline constexpr unsigned char k_orange[3] = {0xf0, 0x80, 0x10};

// Maps the window at (x, y) and waits until the server has it; answers
// None when the colour cannot be had.
inline Window show_orange_window(Display* display, int x, int y, unsigned width, unsigned height) {
    const int screen = DefaultScreen(display);
    XColor orange{};
    orange.red = static_cast<unsigned short>(k_orange[0] << 8);
    orange.green = static_cast<unsigned short>(k_orange[1] << 8);
    orange.blue = static_cast<unsigned short>(k_orange[2] << 8);
    if (!XAllocColor(display, DefaultColormap(display, screen), &orange)) return None;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = orange.pixel;
    const Window window = XCreateWindow(display, RootWindow(display, screen), x, y, width, height, 0, CopyFromParent,
                                        InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display, window);
    XSync(display, False);
    return window;
}

}  // namespace vesk_e2e
