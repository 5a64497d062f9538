#pragma once
// Opens the always-on microphone stream right after the start when the user
// keeps the microphone on (mic_always_on); otherwise the stream opens at the
// first hotkey press.
//
// Threading: the body of a thread of its own, started once by the set-up.
// It takes the config.db lock for the settings read only, then blocks for up
// to 5 s while the stream opens.

#include <string_view>

#include "shell/app.h"

namespace vesk_lib::lib {

inline constexpr std::string_view k_warm_up_log_target = "vesk_lib";
inline constexpr std::string_view k_warm_up_lazy_log =
    "[warmup] mic_always_on=false \u2014 stream opens lazily on first hotkey press";
inline constexpr std::string_view k_warm_up_up_log = "[warmup] always-on audio stream up";
inline constexpr std::string_view k_warm_up_failed_log = "[warmup] couldn't open audio stream: {}";

// One attempt; a failure is logged and left to the next take's own start.
void audio_warm_up(const vesk::shell::AppHandle& app);

}  // namespace vesk_lib::lib
