#pragma once
// The screen recorder of the Linux desktop: GStreamer records the X11
// screen (ximagesrc) in VP8 and the voice the caller hands over (appsrc) in
// Opus into WebM, written to an anonymous memory file.

#include <memory>
#include <string>

#include "platform/screen_recorder.h"

namespace vesk::platform {

// An empty name: the display of $DISPLAY. GStreamer is loaded at the first
// use, not here.
std::shared_ptr<ScreenRecorder> make_gst_screen_recorder(const std::string& display_name = {});

}  // namespace vesk::platform
