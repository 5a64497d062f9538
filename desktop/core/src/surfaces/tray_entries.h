#pragma once
// Edits of the tray menu after start: finding, inserting, renaming and
// removing top-level entries of the menu that TrayMenu names, and the
// update offer. Each edit runs under this module's lock, so an edit that
// looks at the menu and then changes it sees no other edit in between.
//
// Threading: safe from any thread; the shell carries the menu change to the
// main thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"
#include "shell/app.h"

namespace vesk_lib::lib {

inline constexpr std::string_view k_tray_update_id = "update";
inline constexpr std::string_view k_tray_update_text = "Update Vesk to v{}…";
inline constexpr std::string_view k_update_offered_log = "[update] v{} offered in the tray menu";

// The position of the entry with the id among the items; separators have
// no id, so an empty id names no entry.
std::optional<std::size_t> position_in(const std::vector<vesk::platform::MenuItem>& items, std::string_view id);

// Runs the edit on the managed tray under the edit lock; false without
// TrayMenu or before the icon exists.
bool edit_tray(const vesk::shell::AppHandle& app, const std::function<void(vesk::shell::Tray&)>& edit);

// ---- Menu edits after start ----
// Each works on the top level of the menu that TrayMenu names; without
// TrayMenu (or before the icon exists) they change nothing and answer
// nothing or false.

std::vector<vesk::platform::MenuItem> tray_menu_entries(const vesk::shell::AppHandle& app);
std::optional<vesk::platform::MenuItem> find_tray_entry(const vesk::shell::AppHandle& app, std::string_view id);
std::optional<std::size_t> tray_entry_position(const vesk::shell::AppHandle& app, std::string_view id);
// Inserts at the position, counted from 0 (past the end appends).
bool insert_tray_entry(const vesk::shell::AppHandle& app, vesk::platform::MenuItem item, std::size_t position);
// Renames a plain entry (no submenu, not a separator); false for a missing
// entry or one of another kind, which is left alone.
bool rename_tray_entry(const vesk::shell::AppHandle& app, std::string_view id, const std::string& text);
bool remove_tray_entry(const vesk::shell::AppHandle& app, std::string_view id);

// Offers the update: renames a plain "update" entry to "Update Vesk to v{}…",
// or, without one, puts that entry and a separator before every other entry
// and logs the offer. False without TrayMenu.
bool offer_update_in_tray(const vesk::shell::AppHandle& app, const std::string& version);

}  // namespace vesk_lib::lib
