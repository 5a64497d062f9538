#pragma once
// Muting and unmuting the default output for the dictation and the sound
// cues.
//
// Threading: safe from any thread. set_output_mute takes no lock itself;
// callers that keep the speaker mute of AppState hold its lock around it.

#include <string_view>

#include "util/result.h"

namespace vesk_lib::lib {

inline constexpr std::string_view k_output_mute_error = "output mute: {}";

// Sets the default output's mute (true mutes). Error: "output mute: {}"
// with the device layer's text.
Status set_output_mute(bool mute);

}  // namespace vesk_lib::lib
