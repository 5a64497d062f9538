/*
 * Builds the tray icon and its menu, and turns a chosen entry back into an action. The menu starts
 * as a plain vector, may gain a submenu, and is then moved into create_tray. After that only id
 * strings come back, and on_tray_menu_event matches them against the same constants the entries
 * were built from. An action opens a window, sends an event to the front end, or calls a function
 * from the slots table, which may be empty. A failed recordings or language action ends in the
 * log, because a click has no caller to answer to.
 */
#include "startup/tray_menu.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "session/expiry.h"
#include "session/session.h"
#include "meetings/meeting_window.h"
#include "startup/lifecycle.h"
#include "surfaces/main_window.h"
#include "app/state.h"
#include "logging.h"
#include "slots/slots.h"
#include "util/detached_thread.h"

namespace vesk_lib::lib {
namespace {

using vesk::platform::MenuItem;
using vesk::shell::AppHandle;
using vesk::shell::Json;

constexpr std::string_view k_tray_menu_log_target = "vesk_lib";
// Takes the place of an error text in the log when a slot holds no function.
constexpr std::string_view k_not_wired = "not available in this build";

MenuItem entry(std::string_view id, std::string_view text, bool enabled = true, std::string_view accelerator = {}) {
    MenuItem item;
    item.id = std::string(id);
    item.text = std::string(text);
    item.enabled = enabled;
    // Without an accelerator the item's field keeps its default, so only entries that name a key
    // get a hint.
    if (!accelerator.empty()) item.accelerator = platform_accelerator(accelerator);
    return item;
}


// The sign-in check of the meeting entries: true when a session is stored;
// otherwise the user is asked to sign in.
bool signed_in_for_meetings(const AppHandle& app) {
    auto state = app.try_state<AppState>();
    // The state is tested first because the token check dereferences it; a missing AppState
    // therefore counts as signed out and leads to the prompt.
    if (state && auth::require_session_token(*state)) return true;
    auth::prompt_sign_in(app, std::string(k_meeting_sign_in_message));
    return false;
}

void show_and_emit(const AppHandle& app, std::string_view event, const Json& payload) {
    // The window is raised before the event goes out, so the view that answers it is already in
    // front. No main-window-opened event is sent on this path, unlike open_main_window.
    show_main_window(app);
    app.emit(std::string(event), payload);
}

void open_recordings(const AppHandle& app) {
    auto& open = slots::slots().open_recordings_folder;
    if (!open) {
        log::warn(k_tray_menu_log_target, k_open_recordings_failed_log, k_not_wired);
        return;
    }
    if (Status opened = open(app); !opened)
        log::warn(k_tray_menu_log_target, k_open_recordings_failed_log, opened.error());
}

void set_meeting_language(const AppHandle& app, const std::string& code) {
    // The thread's lambda captures this reference by value, which copies the function itself, so
    // the detached thread does not read the slot again after the check below.
    auto& set_language = slots::slots().set_meeting_language;
    if (!set_language) {
        log::warn(k_tray_menu_log_target, k_meeting_language_failed_log, code, k_not_wired);
        return;
    }
    // The change waits for the live slot, which a starting meeting holds
    // while it opens its streams: the menu's click must not hold the main
    // thread for that.
    threads::spawn_detached(
        [app, code, set_language] {
            if (Status set = set_language(app, code); !set)
                log::warn(k_tray_menu_log_target, k_meeting_language_failed_log, code, set.error());
        },
        [code](const std::system_error& e) { log::warn(k_tray_menu_log_target, k_meeting_language_failed_log, code, e.what()); });
}

void start_meeting_from_offer(const AppHandle& app) {
    auto& call_offer = slots::slots().meeting_call_offer;
    if (!call_offer) return;
    // An empty answer ends the click without an event. The payload carries "app" here, where the
    // other two start entries send "kind".
    if (auto offered = call_offer(app))
        app.emit(std::string(k_meeting_start_request_event), Json{{"app", *offered}});
}

}  // namespace

Result<vesk::platform::RgbaImage> decode_tray_icon(std::span<const std::uint8_t> png) {
    auto decoder = vesk::platform::image_decoder();
    if (!decoder) return fail(fmt::format("{}: no image decoder is installed", k_tray_icon_header_error));
    auto image = decoder->decode_png(png);
    if (!image) {
        const auto stage = image.error().stage == vesk::platform::ImageDecodeStage::Header ? k_tray_icon_header_error
                                                                                          : k_tray_icon_frame_error;
        return fail(fmt::format("{}: {}", stage, image.error().detail));
    }
    // Moves the pixel buffer into the answer instead of copying it.
    return std::move(*image);
}

std::string platform_accelerator(std::string_view accelerator) {
    constexpr std::string_view cmd_or_ctrl = "CmdOrCtrl";
    constexpr std::string_view ctrl = "Ctrl";
    // Only a modifier, a whole token before a '+', is replaced; the key
    // after the last '+' stays as it is.
    std::string out;
    std::size_t at = 0;
    while (at < accelerator.size()) {
        const auto rest = accelerator.substr(at);
        // The size test comes before the index, so a bare "CmdOrCtrl" is never read past its end
        // and falls through to be copied unchanged.
        if (rest.starts_with(cmd_or_ctrl) && rest.size() > cmd_or_ctrl.size() && rest[cmd_or_ctrl.size()] == '+') {
            out += ctrl;
            // Stops at the '+', which the next pass copies by itself. "CmdOrCtrl+Shift+K" gives
            // "Ctrl", then "+", "Shift+" and "K". Both branches move forward, so the loop ends.
            at += cmd_or_ctrl.size();
            continue;
        }
        // Anything else is copied up to and with the next '+'.
        const auto plus = accelerator.find('+', at);
        const auto end = plus == std::string_view::npos ? accelerator.size() : plus + 1;
        out += accelerator.substr(at, end - at);
        at = end;
    }
    return out;
}

// The ids set here must stay the ones on_tray_menu_event compares. The version label is disabled
// and has no case there.
std::vector<MenuItem> build_tray_menu(const vesk::shell::Identity& identity) {
    return {
        entry(k_tray_show_id, k_tray_show_text),
        entry(k_tray_settings_id, k_tray_settings_text, true, k_settings_accelerator),
        entry(k_tray_recordings_id, k_tray_recordings_text),
        entry(k_tray_feedback_id, k_tray_feedback_text),
        MenuItem::separator(),
        entry(k_tray_about_id, std::string(k_tray_about_prefix) + identity.version, false),
        MenuItem::separator(),
        entry(k_tray_quit_id, k_tray_quit_text, true, k_quit_accelerator),
    };
}

void insert_meeting_submenu(std::vector<MenuItem>& menu, MenuItem submenu) {
    // Capped at the menu's size, so a menu shorter than the wanted position gets the submenu at
    // its end and the iterator stays in range.
    const auto at = std::min(meeting_window::k_meeting_submenu_position, menu.size());
    menu.insert(menu.begin() + static_cast<std::ptrdiff_t>(at), std::move(submenu));
}

Result<vesk::shell::Tray> create_tray(const AppHandle& app, std::vector<MenuItem> menu, std::span<const std::uint8_t> icon_png) {
    // Registered before any step that can fail, so TrayMenu is managed even when the image is
    // rejected below.
    app.manage(std::make_shared<TrayMenu>(TrayMenu{std::string(k_main_tray_id)}));

    auto image = decode_tray_icon(icon_png);
    // Leaves before the sweep and the icon's creation, so a bad image touches nothing in the
    // notification area.
    if (!image) return fail(image.error());
    win::sweep_dead_tray_icons();

    vesk::platform::TrayIcon icon;
    icon.id = std::string(k_main_tray_id);
    // Only the pixel buffer is moved out; width and height are still valid to read afterwards.
    icon.rgba = std::move(image->rgba);
    icon.width = image->width;
    icon.height = image->height;
    icon.tooltip = std::string(k_tray_tooltip_idle);
    icon.menu = std::move(menu);
    return app.create_tray(icon);
}

void on_tray_menu_event(const AppHandle& app, const std::string& item_id) {
    if (item_id == k_tray_show_id) {
        open_main_window(app);
    } else if (item_id == k_tray_quit_id) {
        request_quit(app);
    } else if (item_id == k_tray_settings_id) {
        show_and_emit(app, k_navigate_event, k_navigate_settings);
    } else if (item_id == k_tray_feedback_id) {
        show_and_emit(app, k_navigate_event, k_navigate_feedback);
    } else if (item_id == k_tray_recordings_id) {
        open_recordings(app);
    } else if (item_id == meeting_window::k_meeting_start_call_id) {
        // The event goes out only after the sign-in check passes. The window is not raised here,
        // so the front end decides what to show.
        if (signed_in_for_meetings(app)) app.emit(std::string(k_meeting_start_request_event), Json{{"kind", "call"}});
    } else if (item_id == meeting_window::k_meeting_start_in_person_id) {
        if (signed_in_for_meetings(app))
            app.emit(std::string(k_meeting_start_request_event), Json{{"kind", "in_person"}});
    } else if (item_id == meeting_window::k_meeting_call_offer_id) {
        if (signed_in_for_meetings(app)) start_meeting_from_offer(app);
    } else if (item_id.starts_with(meeting_window::k_meeting_lang_prefix)) {
        // Whatever follows the prefix is the language code, so a further language needs no case of
        // its own.
        set_meeting_language(app, item_id.substr(meeting_window::k_meeting_lang_prefix.size()));
    } else if (item_id == k_tray_update_id) {
        // This id is not among build_tray_menu's entries; the update entry joins the menu after
        // the start.
        show_and_emit(app, k_install_update_event, nullptr);
    }
}

void on_tray_icon_event(const AppHandle& app, const std::string& tray_id) {
    if (tray_id == k_main_tray_id) open_main_window(app);
}

}  // namespace vesk_lib::lib

namespace vesk_lib::win {

void sweep_dead_tray_icons() {
    // Status icons here are items of the session bus, not buttons of a
    // notification-area toolbar: none is found, none is swept.
    constexpr int toolbars_counted = 0;
    log::info("vesk_lib::win", lib::k_tray_sweep_log, toolbars_counted);
}

}  // namespace vesk_lib::win
