/*
 * Finds the settings program that belongs to the running desktop and starts it on its sound page.
 * The desktop variable is split into entries, the first known entry selects a list of candidate
 * programs, and these are tried in order until one starts. An unknown desktop or a list with
 * nothing installed is logged and answered as NoneKnown, while another kind of start failure
 * becomes an error.
 */
#include "commands/sound_settings.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/app_commands.h"
#include "logging.h"
#include "platform/programs.h"
#include "util/text.h"

namespace vesk_lib::lib {
namespace {

constexpr std::string_view k_sound_settings_target = k_app_commands_log_target;

constexpr SettingsProgram k_gnome_sound[] = {{"gnome-control-center", "sound"}};
// Plasma 6 names its settings program without a version, Plasma 5 with one.
constexpr SettingsProgram k_plasma_sound[] = {{"systemsettings", "kcm_pulseaudio"},
                                              {"systemsettings5", "kcm_pulseaudio"}};

struct DesktopSettings {
    std::string_view desktop;  // an entry of XDG_CURRENT_DESKTOP
    std::span<const SettingsProgram> programs;
};

// The spans point at constant arrays that last as long as the program, so a span returned from
// this table stays valid.
constexpr DesktopSettings k_desktop_settings[] = {{"GNOME", k_gnome_sound}, {"KDE", k_plasma_sound}};

// What the log says about the variable: its value quoted, so an empty or
// odd one shows as it is.
std::string describe_current_desktop(const char* value) {
    // Null has to be handled first, since a string_view cannot be built from it; the log thus
    // tells an unset variable from an empty one.
    if (!value) return fmt::format("{} is not set", k_current_desktop_variable);
    return fmt::format("{}={:?}", k_current_desktop_variable, std::string_view(value));
}

}  // namespace

bool is_sound_settings_address(std::string_view address) {
    return std::ranges::find(k_sound_settings_addresses, address) != std::end(k_sound_settings_addresses);
}

// Walks the colon-separated entries from the left, ignoring ASCII case. For "ubuntu:GNOME" the
// colon is at 6, "ubuntu" matches nothing, seven characters are dropped and "GNOME" matches. In
// "KDE:GNOME" the Plasma list wins.
std::span<const SettingsProgram> sound_settings_programs(std::string_view current_desktop) {
    while (true) {
        const auto colon = current_desktop.find(':');
        const std::string_view entry = current_desktop.substr(0, colon);
        for (const auto& known : k_desktop_settings)
            if (text::ascii_iequals(entry, known.desktop)) return known.programs;
        // No colon means that was the last entry; an empty variable also ends here, after one
        // pass.
        if (colon == std::string_view::npos) return {};
        current_desktop.remove_prefix(colon + 1);
    }
}

Result<SoundSettings> open_sound_settings() {
    const char* current_desktop = std::getenv(k_current_desktop_variable);
    const auto programs = sound_settings_programs(current_desktop ? current_desktop : "");
    if (programs.empty()) {
        log::info(k_sound_settings_target, fmt::runtime(k_no_sound_settings_log), describe_current_desktop(current_desktop));
        return SoundSettings::NoneKnown;
    }
    // Without a starter (a test that installs none) no program is there to start.
    if (const auto starter = vesk::platform::program_starter()) {
        for (const auto& choice : programs) {
            auto started = starter->start_detached(choice.program, {std::string(choice.argument)});
            if (started) {
                log::info(k_sound_settings_target, fmt::runtime(k_sound_settings_log), choice.program, choice.argument);
                return SoundSettings::Opened;
            }
            // Only a program that is not installed lets the loop go on, as from "systemsettings"
            // to "systemsettings5". Any other failure ends the search with its message.
            if (started.error().reason != vesk::platform::StartFailure::Reason::NotInstalled)
                return fail(std::move(started.error().message));
        }
    }
    std::vector<std::string_view> names;
    for (const auto& choice : programs) names.push_back(choice.program);
    log::info(k_sound_settings_target, fmt::runtime(k_sound_settings_missing_log), describe_current_desktop(current_desktop),
              fmt::join(names, ", "));
    return SoundSettings::NoneKnown;
}

}  // namespace vesk_lib::lib
