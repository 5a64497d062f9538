#pragma once
// The sound settings of the desktop we run on, shown for the settings
// addresses of the front end that concern sound or the microphone. The
// desktop is named by XDG_CURRENT_DESKTOP, a colon-separated list read
// most specific first and compared without regard to case; the first entry
// we know decides. GNOME and the desktops built on its settings panel
// (they list "GNOME" too, e.g. "ubuntu:GNOME") get the panel's sound page,
// KDE Plasma its system settings on the audio page. The programs and their
// arguments are constants of ours: nothing from the address or any other
// outside text reaches the command line.
//
// Threading: safe from any thread; nothing waits for the started program.

#include <span>
#include <string_view>

#include "util/result.h"

namespace vesk_lib::lib {

// The addresses shown as the sound settings, compared byte for byte.
inline constexpr std::string_view k_sound_settings_addresses[] = {"ms-settings:privacy-microphone",
                                                                  "ms-settings:sound"};

inline constexpr const char* k_current_desktop_variable = "XDG_CURRENT_DESKTOP";

// Log lines.
inline constexpr std::string_view k_sound_settings_log = "[cmd] sound settings \u2192 {} {}";
inline constexpr std::string_view k_no_sound_settings_log = "[cmd] no sound settings are known for this desktop ({})";
inline constexpr std::string_view k_sound_settings_missing_log =
    "[cmd] no sound settings are known for this desktop ({}): {} not found on the search path";

// One way to show the sound settings: a program and its one argument.
struct SettingsProgram {
    std::string_view program;
    std::string_view argument;
    bool operator==(const SettingsProgram&) const = default;
};

bool is_sound_settings_address(std::string_view address);

// The programs that show the sound settings on the desktop that
// XDG_CURRENT_DESKTOP's value names, first choice first; empty for a
// desktop whose sound settings we do not know.
std::span<const SettingsProgram> sound_settings_programs(std::string_view current_desktop);

enum class SoundSettings { Opened, NoneKnown };

// Starts the first installed program of sound_settings_programs() for this
// process's XDG_CURRENT_DESKTOP and logs what it started. NoneKnown, with
// a log line that says why, when the desktop is not one we know or none of
// its programs is installed. Error: the platform's text for a program that
// was found but could not be started.
Result<SoundSettings> open_sound_settings();

}  // namespace vesk_lib::lib
