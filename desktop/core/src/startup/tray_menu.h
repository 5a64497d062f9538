#pragma once
// The notification-area icon "main-tray": its image, tooltip and menu, what
// choosing a menu entry or clicking the icon does, and the edits that other
// features make to the menu after start go through surfaces/tray_entries.h
// (the update entry) and the meeting window (the meeting submenu and the
// call offer).
//
// The set-up builds the menu with build_tray_menu, may put the meeting
// submenu into it with insert_meeting_submenu, and then calls create_tray,
// which registers TrayMenu, decodes the embedded image, sweeps dead icons
// and creates the icon. A damaged image fails the start:
//
//   auto menu = build_tray_menu(app.context().identity);
//   if (meetings_on) insert_meeting_submenu(menu, *submenu);
//   if (auto tray = create_tray(app, std::move(menu)); !tray) return fail(tray.error());
//   builder.on_menu_event(on_tray_menu_event).on_tray_event(on_tray_icon_event);
//
// The image decoder is a platform facility (platform/image.h) that must be
// installed before the set-up runs.
//
// Threading: on_tray_menu_event and on_tray_icon_event run on the main
// thread. The menu edits are safe from any thread: each one is a single
// step under this module's own lock, so a look-up and the insertion that
// depends on it are never split by another edit; the shell carries the
// change to the main thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "surfaces/tray_entries.h"
#include "surfaces/tray_state.h"
#include "platform/desktop.h"
#include "platform/image.h"
#include "shell/app.h"
#include "util/result.h"

namespace vesk_lib::lib {

// Entry ids of the menu the set-up builds.
inline constexpr std::string_view k_tray_show_id = "show";
inline constexpr std::string_view k_tray_settings_id = "settings";
inline constexpr std::string_view k_tray_recordings_id = "recordings";
inline constexpr std::string_view k_tray_feedback_id = "feedback";
inline constexpr std::string_view k_tray_about_id = "about_label";
inline constexpr std::string_view k_tray_quit_id = "quit";

inline constexpr std::string_view k_tray_show_text = "Show Vesk";
inline constexpr std::string_view k_tray_settings_text = "Settings…";
inline constexpr std::string_view k_tray_recordings_text = "Open Recordings Folder";
inline constexpr std::string_view k_tray_feedback_text = "Send Feedback…";
inline constexpr std::string_view k_tray_about_prefix = "Vesk v";
inline constexpr std::string_view k_tray_quit_text = "Quit Vesk";



// Events the menu sends to the front end.
inline constexpr std::string_view k_meeting_start_request_event = "meeting-start-request";
inline constexpr std::string_view k_install_update_event = "install-update";
inline constexpr std::string_view k_navigate_settings = "settings";
inline constexpr std::string_view k_navigate_feedback = "feedback";

inline constexpr std::string_view k_meeting_sign_in_message = "Sign in to take meeting notes.";
inline constexpr std::string_view k_open_recordings_failed_log = "[tray] open recordings folder failed: {}";
inline constexpr std::string_view k_meeting_language_failed_log = "[tray] meeting language {}: {}";
inline constexpr std::string_view k_tray_sweep_log = "[tray] swept {} notification-area toolbar(s) for dead icons";

// The start fails with one of these, followed by the decoder's reason.
inline constexpr std::string_view k_tray_icon_header_error = "tray icon png header";
inline constexpr std::string_view k_tray_icon_frame_error = "tray icon png frame";

// The keys shown beside the text of "settings" and "quit", in the
// cross-platform form; "CmdOrCtrl" is Ctrl here, so the menu shows
// "Ctrl+," and "Ctrl+Q". A hint only: no key is bound.
inline constexpr std::string_view k_settings_accelerator = "CmdOrCtrl+,";
inline constexpr std::string_view k_quit_accelerator = "CmdOrCtrl+Q";

// The tray image as the program carries it: a 32 × 32 RGBA PNG
// (assets/icons/tray.png, embedded at build time).
std::span<const std::uint8_t> embedded_tray_icon_png();

// Decodes a tray image with the installed decoder; the error text starts
// with "tray icon png header" or "tray icon png frame" for the stage that
// failed (a missing decoder counts as an unreadable header).
Result<vesk::platform::RgbaImage> decode_tray_icon(std::span<const std::uint8_t> png);

// An accelerator of the cross-platform form ("CmdOrCtrl+Q") as this
// platform shows it ("Ctrl+Q").
std::string platform_accelerator(std::string_view accelerator);

// The eight entries of the menu, in order: show, settings (Ctrl+,),
// recordings, feedback, a separator, the version label (disabled), a
// separator, quit (Ctrl+Q).
std::vector<vesk::platform::MenuItem> build_tray_menu(const vesk::shell::Identity& identity);

// Puts the meeting submenu right after the first entry of a menu that is
// not shown yet (the set-up's menu).
void insert_meeting_submenu(std::vector<vesk::platform::MenuItem>& menu, vesk::platform::MenuItem submenu);

// Registers TrayMenu, decodes the image, sweeps dead icons and
// creates "main-tray" with the image, the idle tooltip and the menu. An
// image that does not decode answers decode_tray_icon's error and creates
// no icon. `icon_png` is the embedded image except in tests.
Result<vesk::shell::Tray> create_tray(const vesk::shell::AppHandle& app, std::vector<vesk::platform::MenuItem> menu,
                                      std::span<const std::uint8_t> icon_png = embedded_tray_icon_png());

// The menu handler: acts on the chosen entry's id (compared exactly); any
// other id is ignored.
void on_tray_menu_event(const vesk::shell::AppHandle& app, const std::string& item_id);

// The icon handler. The desktop reports one kind of click on the icon, its
// activation; on "main-tray" it opens the main window. The menu itself is
// opened by the desktop.
void on_tray_icon_event(const vesk::shell::AppHandle& app, const std::string& tray_id);

}  // namespace vesk_lib::lib

namespace vesk_lib::win {

// Makes the notification area drop icons left by processes that ended
// without removing them, before the new icon is added, and logs how many
// notification-area toolbars it went over. The hosts of this desktop's
// status icons drop an icon as soon as its process leaves the session bus,
// so there is no toolbar to go over and the count is 0. Never fails.
void sweep_dead_tray_icons();

}  // namespace vesk_lib::win
