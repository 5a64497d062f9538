#include "surfaces/speaker_mute.h"

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "audio/output_volume.h"
#include "config/app_config.h"
#include "config/settings.h"
#include "logging.h"

namespace vesk_lib::lib {
namespace {

const char* bool_text(bool value) { return value ? "true" : "false"; }

std::filesystem::path marker_path(const std::filesystem::path& data_dir) {
    return data_dir / k_speaker_mute_marker;
}

// The marker holds the muted output's identity, so the next start lifts the
// mute there and not on whatever output is the default by then. A failure to
// write it costs no more than the lift at the next start.
void write_marker(const std::filesystem::path& data_dir, const std::string& sink) {
    std::ofstream out(marker_path(data_dir), std::ios::trunc | std::ios::binary);
    out << sink;
}

// The identity the marker records; empty for a marker without one, which
// means the default output.
std::string read_marker(const std::filesystem::path& data_dir) {
    std::ifstream in(marker_path(data_dir), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void remove_marker(const std::filesystem::path& data_dir) {
    std::error_code ignored;
    std::filesystem::remove(marker_path(data_dir), ignored);
}

}  // namespace

Status set_output_mute(const std::string& sink, bool mute) {
    auto volume = audio::inputs::output_endpoint_volume(sink);
    if (!volume) return fail(fmt::format(fmt::runtime(k_output_mute_error), volume.error()));
    return set_output_mute(**volume, mute);
}

Status set_output_mute(vesk::platform::OutputVolume& volume, bool mute) {
    if (auto set = volume.set_mute(mute); !set)
        return fail(fmt::format(fmt::runtime(k_output_mute_error), set.error()));
    return {};
}

void mute_speaker_for_dictation(AppState& state) {
    const bool wanted = state.with_db([](db::Connection& conn) {
        return config::load_app_config(conn).mute_speaker_during_dictation;
    });
    if (!wanted) return;

    state.speaker_mute_prior.with([&](std::optional<SpeakerMuteHold>& held) {
        // The first mute's remembered state stands until it is lifted.
        if (held) return;
        auto volume = audio::inputs::default_output_endpoint_volume();
        auto muted = volume ? (*volume)->mute() : vesk::platform::AudioResult<bool>(std::unexpected(volume.error()));
        if (!muted) {
            log::info(k_speaker_mute_log_target, "{}", k_mute_unreadable_log);
            return;
        }
        const bool prior = *muted;
        // The same control mutes and is remembered: the output read is the
        // output muted, and the one put back later.
        if (auto set = set_output_mute(**volume, true); !set) {
            log::warn(k_speaker_mute_log_target, fmt::runtime(k_mute_failed_log), set.error());
            return;
        }
        log::info(k_speaker_mute_log_target, fmt::runtime(k_muted_log), bool_text(prior));
        held = SpeakerMuteHold(prior, (*volume)->identity());
        if (!prior) write_marker(state.data_dir, held->sink);
    });
}

void restore_speaker_mute(AppState& state) {
    state.speaker_mute_prior.with([&](std::optional<SpeakerMuteHold>& held) {
        const auto hold = std::exchange(held, std::nullopt);
        if (!hold) return;
        if (auto set = set_output_mute(hold->sink, hold->prior); !set) {
            // No second attempt: the marker stays, and the next start lifts the mute.
            log::warn(k_speaker_mute_log_target, fmt::runtime(k_restore_failed_log), bool_text(hold->prior),
                      set.error());
            return;
        }
        log::info(k_speaker_mute_log_target, fmt::runtime(k_restored_log), bool_text(hold->prior));
        remove_marker(state.data_dir);
    });
}

void lift_stale_speaker_mute(const std::filesystem::path& data_dir) {
    std::error_code ec;
    if (!std::filesystem::exists(marker_path(data_dir), ec)) return;
    const bool lifted = set_output_mute(read_marker(data_dir), false).has_value();
    log::info(k_speaker_mute_log_target, fmt::runtime(k_stale_mute_lifted_log), bool_text(lifted));
    remove_marker(data_dir);
}

SpeakerMuteGuard::~SpeakerMuteGuard() {
    if (!m_app) return;
    auto& state = m_app->state<AppState>();
    // A take that started after this pipeline's keeps the mute; its own stop lifts it.
    if (state.capture && state.capture->recording()) return;
    restore_speaker_mute(state);
}

}  // namespace vesk_lib::lib
