// Telling a software-rendered screen from an accelerated one by the names
// OpenGL and Mesa's setting give.
#include <gtest/gtest.h>

#include "platform/linux/gl_screen.h"

namespace vesk::platform::gl_screen {
namespace {

// Case is ignored, as the capitals of "LLVMPIPE" show. The Radeon name carries "LLVM 15.0.6" and
// must still count as accelerated, so a search for "llvm" alone would be too wide: it has to be
// the rasteriser's own name.
TEST(GlScreen, SoftwareRasterisersAreKnownByTheirRendererNames) {
    struct Case {
        const char* renderer;
        bool software;
    };
    for (const Case& c : {Case{"llvmpipe (LLVM 15.0.6, 256 bits)", true},
                          Case{"softpipe", true},
                          Case{"Software Rasterizer", true},
                          Case{"Mesa X11 swrast", true},
                          Case{"LLVMPIPE", true},
                          Case{"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
                          Case{"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)", false},
                          Case{"NVIDIA GeForce GTX 1060/PCIe/SSE2", false},
                          Case{"virgl (Intel(R) Iris(R) Xe Graphics)", false}}) {
        SCOPED_TRACE(c.renderer);
        EXPECT_EQ(renderer_is_software(c.renderer), c.software);
    }
}

TEST(GlScreen, MesasSoftwareSettingForcesSoftwareUnlessOff) {
    // A null pointer stands for a setting that is absent, the way getenv reports it, and forces
    // nothing.
    EXPECT_FALSE(software_forced(nullptr));
    // The off words count in capitals too, as "FALSE" shows, and in their one-letter forms.
    for (const char* off : {"0", "false", "FALSE", "no", "n", "f"}) EXPECT_FALSE(software_forced(off)) << off;
    for (const char* on : {"1", "true", "yes", ""}) EXPECT_TRUE(software_forced(on)) << on;
}

}  // namespace
}  // namespace vesk::platform::gl_screen
