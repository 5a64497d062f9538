#pragma once
// Muting the default output while the user dictates, so the computer's own
// sound does not end up in the transcript, and putting it back afterwards.
//
// The dictation mute is remembered in AppState::speaker_mute_prior (empty:
// none in force; a prior of false: we muted an audible output and wrote the
// marker; true: the output was muted already), together with the identity of
// the output muted, which is the one put back even when the default output
// changed during the take. The marker "speaker-muted-by-vesk" in the data
// directory records that identity and outlives a killed process, so the next
// start lifts the mute it left behind on the same output.
//
// Threading: safe from any thread. set_output_mute takes no lock itself;
// mute, restore and the cue player hold the speaker-mute lock around their
// output calls, so the output and the remembered state agree. Lock order:
// config.db is loaded before the speaker-mute lock is taken, never while it
// is held.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/state.h"
#include "platform/audio.h"
#include "shell/app.h"
#include "util/result.h"

namespace vesk_lib::lib {

inline constexpr std::string_view k_speaker_mute_log_target = "vesk_lib";

inline constexpr std::string_view k_output_mute_error = "output mute: {}";
inline constexpr std::string_view k_speaker_mute_marker = "speaker-muted-by-vesk";

inline constexpr std::string_view k_mute_unreadable_log =
    "[speaker-mute] could not read default sink mute (pactl missing?), skipping";
inline constexpr std::string_view k_mute_failed_log = "[speaker-mute] set mute=true failed: {}";
inline constexpr std::string_view k_muted_log = "[speaker-mute] muted default sink (prior state: {})";
inline constexpr std::string_view k_restored_log = "[speaker-mute] restored default sink to {}";
inline constexpr std::string_view k_restore_failed_log = "[speaker-mute] restore mute={} failed: {}";
inline constexpr std::string_view k_stale_mute_lifted_log = "[speaker-mute] the last run left the output muted; lifted: {}";

// Sets the mute (true mutes) of the output with that identity; the empty
// identity means the default output. Error: "output mute: {}" with the
// device layer's text.
Status set_output_mute(const std::string& sink, bool mute);
Status set_output_mute(vesk::platform::OutputVolume& volume, bool mute);

// Mutes the default output for a take that has started, when the setting
// mute_speaker_during_dictation is on and no dictation mute is in force
// yet. Failures are logged, never returned.
void mute_speaker_for_dictation(AppState& state);

// Puts the output back into its state from before the dictation mute, if
// one is in force. A failed restore keeps the marker for the next start.
void restore_speaker_mute(AppState& state);

// Lifts a mute that an earlier run left behind: with the marker in the data
// directory, unmutes the output it records (the default output when it
// records none) and removes the marker.
void lift_stale_speaker_mute(const std::filesystem::path& data_dir);

// Held by every dictation pipeline for its whole run: when it ends, however
// the pipeline ended, the dictation mute is lifted unless a new take is
// recording by then (that take's own stop lifts it).
class SpeakerMuteGuard {
public:
    explicit SpeakerMuteGuard(vesk::shell::AppHandle app) : m_app(std::move(app)) {}
    ~SpeakerMuteGuard();
    SpeakerMuteGuard(SpeakerMuteGuard&& other) noexcept : m_app(std::exchange(other.m_app, std::nullopt)) {}
    SpeakerMuteGuard& operator=(SpeakerMuteGuard&&) = delete;
    SpeakerMuteGuard(const SpeakerMuteGuard&) = delete;
    SpeakerMuteGuard& operator=(const SpeakerMuteGuard&) = delete;

private:
    std::optional<vesk::shell::AppHandle> m_app;
};

}  // namespace vesk_lib::lib
