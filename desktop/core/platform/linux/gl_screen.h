#pragma once
// Whether the screen draws with a graphics processor. Where it does not (a
// virtual machine, a remote session, a virtual X server), OpenGL is Mesa's
// software rasteriser, and a web view that composites its layers through
// it spends a processor core on what a plain paint does for a few percent.

#include <optional>
#include <string_view>

namespace vesk::platform::gl_screen {

// The renderer string OpenGL gives names one of the software rasterisers.
bool renderer_is_software(std::string_view renderer);

// LIBGL_ALWAYS_SOFTWARE as Mesa reads it: set to anything but "0", "n",
// "no", "f" or "false" forces software rendering. Unset (null): not forced.
bool software_forced(const char* value);

// Asks the X server named by DISPLAY (on a connection of its own, closed
// again) for an OpenGL ES context through EGL and reads its renderer.
// None when no context could be made: there is no OpenGL to accelerate with.
std::optional<bool> probe_accelerated();

// The answer for this process: forced software, else the probe (no OpenGL
// counts as unaccelerated). Probed once, on first call; logs what it found.
bool screen_accelerated();

}  // namespace vesk::platform::gl_screen
