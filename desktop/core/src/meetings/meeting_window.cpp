/*
 * Keeps the tray's meeting submenu and the hidden meeting window in step with the stored meetings
 * switch. set_meetings_enabled stores the server's value and touches what is shown only when the
 * switch as a whole flips; a switch-off during a live meeting is left in switch_off_waits for
 * apply_switch_after_meeting to claim. Tray changes run inside lib::edit_tray and look entries up
 * by id there, since positions shift as entries come and go. Whatever needs the database is built
 * before such an edit.
 */
#include "meetings/meeting_window.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "config/settings.h"
#include "logging.h"
#include "surfaces/tray_entries.h"
#include "meetings/calldetect.h"
#include "meetings/meetings_state.h"
#include "slots/slots.h"
#include "util/unicode_class.h"

namespace vesk_lib::meeting_window {
namespace {

using vesk::platform::MenuItem;

MenuItem item(std::string_view id, std::string_view text) {
    MenuItem out;
    out.id = std::string(id);
    out.text = std::string(text);
    return out;
}

// The visible part of the switch turning off: the submenu out, the window
// hidden (not destroyed) and the front end told.
void show_switch_off(const vesk::shell::AppHandle& app) {
    // A missing tray menu is only logged; the window is still hidden and the event still sent.
    const bool edited = lib::edit_tray(app, [&](vesk::shell::Tray& tray) {
        if (lib::position_in(tray.menu(), k_meeting_submenu_id)) tray.remove(std::string(k_meeting_submenu_id));
    });
    if (!edited) log::warn(k_log_target, k_tray_update_failed_log, k_no_tray_menu_cause);
    if (auto window = app.window(std::string(k_meeting_window_label))) window->hide();
    app.emit(std::string(k_meetings_enabled_event), vesk::shell::Json(false));
}

}  // namespace

bool meetings_feature_enabled(lib::AppState& state) {
    return state.with_db([](db::Connection& conn) {
        const auto server = config::get_value(conn, config::k_key_server_meetings);
        const auto feature = config::get_value(conn, config::k_key_feature_meetings);
        return meetings::calldetect::meetings_flag_on(server, feature, meetings::calldetect::features_env());
    });
}

void set_meetings_enabled(const vesk::shell::AppHandle& app, bool on) {
    auto& state = app.state<lib::AppState>();
    // The switch is read before and after the write, and only a difference goes further. With
    // "feature_meetings" on, a server value going from true to false reads on both times, so
    // nothing visible changes.
    const bool before = meetings_feature_enabled(state);
    state.with_db([&](db::Connection& conn) {
        const std::string_view wanted = on ? config::k_true_text : config::k_false_text;
        if (config::get_value(conn, config::k_key_server_meetings) == wanted) return;
        // A failed write does not return early: the second read finds the old value, and the
        // comparison ends the call.
        if (auto written = config::set_value(conn, config::k_key_server_meetings, wanted); !written)
            log::warn(k_log_target, k_server_flag_failed_log, written.error());
    });
    const bool after = meetings_feature_enabled(state);
    if (after == before) return;
    log::info(k_log_target, k_turned_by_server_log, after ? "on" : "off");

    // Null until MeetingsState is registered; a switch-off then applies at once, as no meeting can
    // be looked up.
    auto meetings = app.try_state<meetings::commands::MeetingsState>();
    if (!after) {
        if (meetings) {
            // Raised before the look at the slot: a meeting that ends in
            // between finds it raised and applies the switch itself.
            meetings->switch_off_waits.store(true);
            if (meetings::commands::active_meeting_id(*meetings)) {
                log::info(k_log_target, "{}", k_switch_off_waits_log);
                return;
            }
            // The exchange lets only one side apply the switch-off. False here means that the
            // ending meeting has already claimed it or that a switch-on has cleared it, so there
            // is nothing left to do.
            if (!meetings->switch_off_waits.exchange(false)) return;
        }
        show_switch_off(app);
        return;
    }
    // Withdraws a switch-off still waiting for a live meeting, so that its end does not take the
    // submenu out.
    if (meetings) meetings->switch_off_waits.store(false);

    // Built before the tray edit: the language read takes the config.db
    // mutex, which is not to be held under the tray's edit lock.
    MenuItem submenu = build_meeting_items(meetings::commands::meeting_language(app));
    const bool edited = lib::edit_tray(app, [&](vesk::shell::Tray& tray) {
        const auto items = tray.menu();
        // The submenu is still there when an earlier switch-off waited for a meeting; inserting
        // again would show it twice.
        if (lib::position_in(items, k_meeting_submenu_id)) return;
        const bool has_update = lib::position_in(items, lib::k_tray_update_id).has_value();
        // With "show" first, the submenu goes to 1. With the update entry at 0, its separator at 1
        // and "show" at 2, it goes to 3.
        tray.insert(std::move(submenu), has_update ? k_meeting_submenu_position_after_update : k_meeting_submenu_position);
    });
    if (!edited) log::warn(k_log_target, k_tray_update_failed_log, k_no_tray_menu_cause);

    // Turning off only hides the window, so it may still exist from an earlier switch-on.
    if (!app.has_window(std::string(k_meeting_window_label))) create_meeting_window(app);
    if (auto& start = slots::slots().start_meetings_background) start(app);
    app.emit(std::string(k_meetings_enabled_event), vesk::shell::Json(true));
}

void apply_switch_after_meeting(const vesk::shell::AppHandle& app) {
    auto meetings = app.try_state<meetings::commands::MeetingsState>();
    // Taking the flag also clears it, so a second call finds nothing waiting.
    if (!meetings || !meetings->switch_off_waits.exchange(false)) return;
    // Turned on again while the meeting ran: what is shown stays.
    if (meetings_feature_enabled(app.state<lib::AppState>())) return;
    show_switch_off(app);
}

void create_meeting_window(const vesk::shell::AppHandle& app) {
    vesk::platform::WindowOptions options;
    options.label = std::string(k_meeting_window_label);
    options.url = std::string(k_meeting_window_url);
    options.title = std::string(k_meeting_window_title);
    options.size = k_meeting_window_size;
    options.min_size = k_meeting_window_min_size;
    options.visible = false;
    // Built hidden and rarely shown: no web process of its own.
    options.shared_web_process = true;
    if (!app.create_window(options)) {
        log::error(k_log_target, k_window_failed_log, fmt::format(k_window_build_error, k_meeting_window_label));
        return;
    }
    log::info(k_log_target, "{}", k_window_ready_log);
}

std::vector<LanguageRow> language_items(std::string_view current) {
    std::vector<LanguageRow> rows = {
        {"auto", "Auto-detect"},
        {"hi+en", "Hindi + English"},
        {"en", "English"},
        {"hi", "Hindi"},
    };
    // The extra row ensures that language_item checks a row for any current language: "de" adds
    // "de" with the label "DE", and "EN" gets its own row because it does not equal "en".
    const bool listed = std::ranges::any_of(rows, [&](const LanguageRow& r) { return r.code == current; });
    if (!listed) rows.push_back({std::string(current), text::to_upper_unicode(current)});
    return rows;
}

MenuItem language_item(const LanguageRow& row, std::string_view current) {
    MenuItem out = item(std::string(k_meeting_lang_prefix) + row.code, row.label);
    out.checkable = true;
    out.checked = row.code == current;
    return out;
}

MenuItem build_meeting_submenu(std::string_view current) {
    // The parent's id is the bare prefix; only the rows carry a code after it, as in
    // "meeting_lang:en".
    MenuItem languages = item(k_meeting_lang_prefix, k_language_submenu_text);
    for (const auto& row : language_items(current)) languages.children.push_back(language_item(row, current));

    MenuItem submenu = item(k_meeting_submenu_id, k_meeting_submenu_text);
    submenu.children = {
        item(k_meeting_start_call_id, k_meeting_start_call_text),
        item(k_meeting_start_in_person_id, k_meeting_start_in_person_text),
        std::move(languages),
    };
    return submenu;
}

MenuItem build_meeting_items(std::string_view current) { return build_meeting_submenu(current); }

void update_tray_language(const vesk::shell::AppHandle& app) {
    // Leaves before the language read when there is no tray menu to update.
    if (!app.try_state<lib::TrayMenu>()) return;
    // Read before the edit: the language read takes the config.db mutex,
    // which is not to be held under the tray's edit lock.
    MenuItem submenu = build_meeting_items(meetings::commands::meeting_language(app));
    const bool edited = lib::edit_tray(app, [&](vesk::shell::Tray& tray) {
        // Meetings are off, or the switch took the submenu out meanwhile: it stays out.
        auto items = tray.menu();
        // Looked up inside the edit, on the same copy of the menu that is changed below, so the
        // index fits that copy.
        const auto at = lib::position_in(items, k_meeting_submenu_id);
        if (!at) return;
        // One menu change in place of a removal and an insertion, so the
        // shown menu never lacks the submenu in between.
        items[*at] = std::move(submenu);
        tray.set_menu(std::move(items));
    });
    if (!edited) log::warn(k_log_target, k_tray_language_failed_log, k_no_tray_menu_cause);
}

void mark_meeting_window_hidden(const vesk::shell::AppHandle& app) {
    if (auto state = app.try_state<meetings::commands::MeetingsState>()) state->window_shown->store(false);
}

// Unlike set_meetings_enabled, this does not look for a submenu already in place, so it is meant
// for a menu without one.
bool place_meeting_submenu(const vesk::shell::AppHandle& app, MenuItem submenu) {
    return lib::edit_tray(app, [&](vesk::shell::Tray& tray) {
        const bool has_update = lib::position_in(tray.menu(), lib::k_tray_update_id).has_value();
        tray.insert(std::move(submenu),
                    has_update ? k_meeting_submenu_position_after_update : k_meeting_submenu_position);
    });
}

bool place_call_offer(const vesk::shell::AppHandle& app, MenuItem item) {
    return lib::edit_tray(app, [&](vesk::shell::Tray& tray) {
        // Inserting at the submenu's own index pushes the submenu down by one: with the submenu at
        // 3, the offer lands at 3 and the submenu at 4.
        const auto at = lib::position_in(tray.menu(), k_meeting_submenu_id).value_or(k_meeting_submenu_position);
        tray.insert(std::move(item), at);
    });
}

bool plain_query(std::string_view query) {
    // The ranges are compared directly, so the locale plays no part and non-ASCII bytes fail.
    // "id=4_2&lang=en" passes, while "a=%20" fails on the percent sign; "+", "-", "." and "/" are
    // refused as well.
    return std::ranges::all_of(query, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '&' || c == '=' ||
               c == '_';
    });
}

// Adds, renames or removes the offer depending on the name and on whether the entry exists. The
// returns inside the lambda leave only the edit, and the status is success on every path.
vesk_lib::Status update_call_offer_item(const vesk::shell::AppHandle& app, const std::optional<std::string>& name) {
    const std::string id(k_meeting_call_offer_id);
    lib::edit_tray(app, [&](vesk::shell::Tray& tray) {
        auto items = tray.menu();
        const auto at = lib::position_in(items, id);
        if (!name) {
            // Removed only when present, so clearing the offer twice is harmless.
            if (at) tray.remove(id);
            return;
        }
        const auto text = fmt::format(k_call_offer_text, *name);
        if (!at) {
            tray.insert(item(id, text),
                        lib::position_in(items, k_meeting_submenu_id).value_or(k_meeting_submenu_position));
            return;
        }
        // This refers to the local copy of the menu, so a new text reaches the tray only through
        // set_menu.
        auto& existing = items[*at];
        // An unchanged text also ends here, so repeating the same name does not replace the menu.
        if (existing.is_separator() || !existing.children.empty() || existing.checkable || existing.text == text)
            return;
        existing.text = text;
        tray.set_menu(std::move(items));
    });
    return {};
}

}  // namespace vesk_lib::meeting_window
