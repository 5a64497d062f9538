/*
 * Tells whether OpenGL draws on a graphics processor by making a throwaway context and looking for
 * a software rasteriser in its renderer name. screen_accelerated() is the cached way in: it reads
 * the environment first and probes only when software is not forced. The probe opens its own X
 * connection, renderer_on() builds the context there and hands back the name, and
 * renderer_is_software() judges it. Teardown runs in reverse order of setup, so the X connection
 * closes last.
 */
#include "platform/linux/gl_screen.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>

#include "logging.h"

namespace vesk::platform::gl_screen {
namespace {

namespace log = vesk_lib::log;

constexpr std::string_view k_log_target = "vesk::platform::gl";
constexpr unsigned k_gl_renderer = 0x1F01;  // GL_RENDERER

std::string lower(std::string_view text) {
    std::string out(text);
    // std::tolower is undefined for negative values, so each byte is taken as unsigned char.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The renderer of a 1x1 off-screen ES 2 context on `display`; empty when
// none could be made.
std::string renderer_on(EGLDisplay display) {
    // The API choice belongs to the calling thread and outlasts this function; the probe's
    // eglReleaseThread() resets it.
    if (!eglBindAPI(EGL_OPENGL_ES_API)) return {};
    const EGLint config_attributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT,
                                        EGL_NONE};
    EGLConfig config = nullptr;
    EGLint configs = 0;
    // The call also succeeds when nothing matches, so the count is checked as well.
    if (!eglChooseConfig(display, config_attributes, &config, 1, &configs) || configs < 1) return {};
    const EGLint surface_attributes[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    EGLSurface surface = eglCreatePbufferSurface(display, config, surface_attributes);
    if (surface == EGL_NO_SURFACE) return {};
    const EGLint context_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attributes);
    std::string renderer;
    if (context != EGL_NO_CONTEXT) {
        if (eglMakeCurrent(display, surface, surface, context)) {
            using GetString = const unsigned char* (*)(unsigned);
            // glGetString needs a current context and its text is not ours, so the name is copied
            // before the context is let go.
            if (auto get = reinterpret_cast<GetString>(eglGetProcAddress("glGetString")))
                if (const unsigned char* name = get(k_gl_renderer)) renderer = reinterpret_cast<const char*>(name);
            eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        }
        eglDestroyContext(display, context);
    }
    eglDestroySurface(display, surface);
    return renderer;
}

}  // namespace

bool renderer_is_software(std::string_view renderer) {
    const std::string name = lower(renderer);
    // Matched anywhere in the lower-cased name: "LLVMpipe (256 bits)" contains "llvmpipe" and
    // counts as software.
    constexpr std::array<std::string_view, 4> k_software = {"llvmpipe", "softpipe", "software", "swrast"};
    return std::ranges::any_of(k_software, [&](std::string_view s) { return name.find(s) != std::string::npos; });
}

bool software_forced(const char* value) {
    if (value == nullptr) return false;
    const std::string v = lower(value);
    // Compared as whole words in any case: "No" becomes "no" and does not force, while "off" is
    // not listed and does.
    return v != "0" && v != "n" && v != "no" && v != "f" && v != "false";
}

std::optional<bool> probe_accelerated() {
    // A connection of the probe's own: WebKit holds the EGL display of the
    // toolkit's connection, and terminating that one would end its contexts.
    Display* x = XOpenDisplay(nullptr);
    if (x == nullptr) return std::nullopt;
    std::string renderer;
    EGLDisplay display = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(x));
    if (display != EGL_NO_DISPLAY) {
        EGLint major = 0, minor = 0;
        if (eglInitialize(display, &major, &minor)) {
            renderer = renderer_on(display);
            eglTerminate(display);
        }
    }
    eglReleaseThread();
    XCloseDisplay(x);
    // Still empty after any failed step above, from a missing EGL display to a context that could
    // not be made current.
    if (renderer.empty()) {
        log::info(k_log_target, "no OpenGL context on this screen: drawing without acceleration");
        return std::nullopt;
    }
    const bool accelerated = !renderer_is_software(renderer);
    log::info(k_log_target, "OpenGL renderer \"{}\": {}", renderer,
              accelerated ? "accelerated" : "software, drawing without layers");
    return accelerated;
}

bool screen_accelerated() {
    // Callers racing on the first call wait for one probe; later changes to the environment go
    // unnoticed.
    static const bool accelerated = [] {
        if (software_forced(std::getenv("LIBGL_ALWAYS_SOFTWARE"))) {
            log::info(k_log_target, "LIBGL_ALWAYS_SOFTWARE is set: drawing without acceleration");
            return false;
        }
        return probe_accelerated().value_or(false);
    }();
    return accelerated;
}

}  // namespace vesk::platform::gl_screen
