#pragma once
// The sound-cue trigger: any part of the application asks for a cue by
// name and goes on; the cue plays on a thread of its own at the user's
// volume, or not at all when sound effects are off. While a dictation holds
// an audible output muted, the cue lifts that mute for its own length.
//
// Threading: play_cue is safe from any thread and blocks only for one
// configuration load under the config.db mutex. play_cue_now takes the
// speaker-mute lock twice, briefly, and never holds it while the cue plays;
// set_output_mute runs under it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/state.h"
#include "shell/app.h"

namespace vesk_lib::lib {

inline constexpr std::string_view k_cue_log_target = "vesk_lib";
inline constexpr std::string_view k_cue_skipped_log = "[sound] {} skipped: sound effects off";
inline constexpr std::string_view k_cue_played_log = "[sound] {} (dictation mute lifted for it: {})";
inline constexpr std::string_view k_cue_failed_log = "[sound] {}: {}";
inline constexpr std::string_view k_cue_thread_failed_log = "[sound] {}: could not start the cue thread: {}";

enum class CueOutcome {
    Skipped,    // sound effects are off
    Played,     // played (or failed to) without touching the mute
    PlayedLifted,  // played (or failed to) with the dictation mute lifted for it
};

// Loads the two settings and starts a detached cue thread. `name` is copied,
// so any text will do.
void play_cue(const vesk::shell::AppHandle& app, std::string_view name);

// The cue thread's body: plays the cue and logs its outcome.
void cue_thread(const vesk::shell::AppHandle& app, std::string_view name, bool audio_feedback, int sound_volume);

// Plays the cue now, on the calling thread, lifting and restoring the
// dictation's mute of an audible output around it.
CueOutcome play_cue_now(bool audio_feedback, Guarded<std::optional<SpeakerMuteHold>>& speaker_mute,
                        std::string_view name, int sound_volume);

}  // namespace vesk_lib::lib
