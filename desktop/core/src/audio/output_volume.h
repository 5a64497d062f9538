#pragma once
// The one way to the outputs' volume controls, used by the speaker mute of
// the dictation and by the lift of a mute left by a previous run.
//
// Threading: safe from any thread; each call asks the device layer afresh,
// so a change of the default output is followed.

#include <memory>
#include <string>
#include <string_view>

#include "platform/audio.h"
#include "util/result.h"

namespace vesk_lib::audio::inputs {

inline constexpr std::string_view k_no_audio_host_error = "no audio host";

// The default output device's volume control, or the device layer's error
// for the failing step.
Result<std::shared_ptr<vesk::platform::OutputVolume>> default_output_endpoint_volume();

// The volume control of the output with that identity
// (OutputVolume::identity); the empty identity means the default output.
Result<std::shared_ptr<vesk::platform::OutputVolume>> output_endpoint_volume(const std::string& identity);

}  // namespace vesk_lib::audio::inputs
