#include "surfaces/cues.h"

#include <string>
#include <system_error>

#include <fmt/format.h>

#include "config/settings.h"
#include "audio/earcon.h"
#include "surfaces/speaker_mute.h"
#include "logging.h"
#include "util/detached_thread.h"

namespace vesk_lib::lib {

namespace {

// The dictation muted an output that was audible: the only value under
// which a cue lifts the mute.
bool dictation_muted_audible(const std::optional<SpeakerMuteHold>& held) { return held.has_value() && !held->prior; }

}  // namespace

void play_cue(const vesk::shell::AppHandle& app, std::string_view name) {
    auto& state = app.state<AppState>();
    const auto config = state.with_db([](db::Connection& conn) { return config::load_app_config(conn); });
    const bool audio_feedback = config.audio_feedback;
    const int sound_volume = config.sound_volume;
    threads::spawn_detached(
        [app, cue = std::string(name), audio_feedback, sound_volume] {
            cue_thread(app, cue, audio_feedback, sound_volume);
        },
        // The trigger has no caller to tell, so the cue is dropped with a note.
        [name](const std::system_error& e) {
            log::warn(k_cue_log_target, fmt::runtime(k_cue_thread_failed_log), name, e.what());
        });
}

void cue_thread(const vesk::shell::AppHandle& app, std::string_view name, bool audio_feedback, int sound_volume) {
    auto& state = app.state<AppState>();
    const auto outcome = play_cue_now(audio_feedback, state.speaker_mute_prior, name, sound_volume);
    if (outcome == CueOutcome::Skipped)
        log::info(k_cue_log_target, fmt::runtime(k_cue_skipped_log), name);
    else
        log::info(k_cue_log_target, fmt::runtime(k_cue_played_log), name,
                  outcome == CueOutcome::PlayedLifted ? "true" : "false");
}

CueOutcome play_cue_now(bool audio_feedback, Guarded<std::optional<SpeakerMuteHold>>& speaker_mute,
                        std::string_view name, int sound_volume) {
    if (!audio_feedback) return CueOutcome::Skipped;

    // The lift and the mute after the cue reach the output the dictation
    // muted, even when the default output changed meanwhile.
    const bool lifted = speaker_mute.with([](std::optional<SpeakerMuteHold>& held) {
        return dictation_muted_audible(held) && set_output_mute(held->sink, false).has_value();
    });

    // The lock is free while the cue plays, so a dictation that ends now can
    // restore the mute without waiting for the sound.
    if (auto played = earcon::play(name, sound_volume); !played)
        log::warn(k_cue_log_target, fmt::runtime(k_cue_failed_log), name, played.error());

    if (lifted) {
        speaker_mute.with([](std::optional<SpeakerMuteHold>& held) {
            // A dictation that ended meanwhile has put its own state back.
            if (dictation_muted_audible(held)) (void)set_output_mute(held->sink, true);
        });
    }
    return lifted ? CueOutcome::PlayedLifted : CueOutcome::Played;
}

}  // namespace vesk_lib::lib
