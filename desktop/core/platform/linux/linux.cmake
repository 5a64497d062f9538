# The real desktop on Linux: GTK 3 windows on X11 with WebKitGTK web views,
# and Ayatana AppIndicator for the tray. Only this target sees their headers.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1>=2.40)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
# XInput2 raw key events for the hotkey, XTest for typed keys, XFixes for
# clipboard owner changes, the shape extension (Xext) for transparent
# windows on a screen without a compositing manager.
pkg_check_modules(XEXT REQUIRED IMPORTED_TARGET xext)
pkg_check_modules(XI REQUIRED IMPORTED_TARGET xi)
pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst)
pkg_check_modules(XFIXES REQUIRED IMPORTED_TARGET xfixes)
# EGL to read the OpenGL renderer: a software one gets views without layers.
pkg_check_modules(EGL REQUIRED IMPORTED_TARGET egl)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# PNG for images on the clipboard (the image/png target).
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
# GStreamer for the feedback report's screen recording.
pkg_check_modules(GSTREAMER REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-app-1.0)
# Cairo regions in the window-shape header, which the tests include too.
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)

add_library(vesk_platform_linux STATIC ${VESK_PLATFORM_LINUX_SOURCES})
vesk_unity_build(vesk_platform_linux)
target_link_libraries(vesk_platform_linux
  PUBLIC vesk_platform vesk_base PkgConfig::CAIRO
  PRIVATE PkgConfig::GTK3 PkgConfig::WEBKITGTK PkgConfig::APPINDICATOR PkgConfig::X11 PkgConfig::XEXT PkgConfig::XI PkgConfig::XTST PkgConfig::XFIXES PkgConfig::EGL PkgConfig::PULSE PkgConfig::LIBSECRET PkgConfig::LIBPNG PkgConfig::GSTREAMER)
