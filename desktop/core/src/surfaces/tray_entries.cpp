/*
 * Reads and edits the top level of a live tray menu. Edits go through edit_tray, which looks the
 * tray up, takes one process-wide lock and runs the caller's function on it; reads take the list
 * from tray.menu() without that lock. Entries are found by a linear search that yields an index,
 * so an index from a read may be out of date once another edit has run.
 */
#include "surfaces/tray_entries.h"

#include <algorithm>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "app/state.h"
#include "logging.h"

namespace vesk_lib::lib {
namespace {

using vesk::platform::MenuItem;
using vesk::shell::AppHandle;

constexpr std::string_view k_tray_entries_log_target = "vesk_lib";

// Serialises the menu edits of this module, so that an edit that looks at
// the menu and then changes it sees no other edit in between.
std::mutex& edit_mutex() {
    static std::mutex m;
    return m;
}

std::optional<vesk::shell::Tray> managed_tray(const AppHandle& app) {
    auto menu = app.try_state<TrayMenu>();
    if (!menu) return std::nullopt;
    return app.tray(menu->tray_id);
}

bool is_plain(const MenuItem& item) { return !item.is_separator() && item.children.empty(); }

}  // namespace

std::optional<std::size_t> position_in(const std::vector<MenuItem>& items, std::string_view id) {
    if (id.empty()) return std::nullopt;
    // The first match wins if two entries share an id; children of an entry are not searched.
    auto it = std::find_if(items.begin(), items.end(), [&](const MenuItem& i) { return i.id == id; });
    if (it == items.end()) return std::nullopt;
    return static_cast<std::size_t>(std::distance(items.begin(), it));
}

// The edit runs while the lock is held, and the lock is not recursive, so the edit must not call
// edit_tray or a function built on it. True means that the edit ran, not that it changed anything.
bool edit_tray(const AppHandle& app, const std::function<void(vesk::shell::Tray&)>& edit) {
    auto tray = managed_tray(app);
    if (!tray) return false;
    std::lock_guard lock(edit_mutex());
    edit(*tray);
    return true;
}

std::vector<MenuItem> tray_menu_entries(const AppHandle& app) {
    auto tray = managed_tray(app);
    if (!tray) return {};
    return tray->menu();
}

std::optional<MenuItem> find_tray_entry(const AppHandle& app, std::string_view id) {
    const auto items = tray_menu_entries(app);
    const auto at = position_in(items, id);
    if (!at) return std::nullopt;
    return items[*at];
}

std::optional<std::size_t> tray_entry_position(const AppHandle& app, std::string_view id) {
    return position_in(tray_menu_entries(app), id);
}

bool insert_tray_entry(const AppHandle& app, MenuItem item, std::size_t position) {
    return edit_tray(app, [&](vesk::shell::Tray& tray) { tray.insert(std::move(item), position); });
}

bool rename_tray_entry(const AppHandle& app, std::string_view id, const std::string& text) {
    bool renamed = false;
    edit_tray(app, [&](vesk::shell::Tray& tray) {
        auto items = tray.menu();
        const auto at = position_in(items, id);
        if (!at || !is_plain(items[*at])) return;
        // Set before the text comparison, so an entry that already has the text counts as renamed
        // although the menu is not set again.
        renamed = true;
        if (items[*at].text == text) return;
        items[*at].text = text;
        tray.set_menu(std::move(items));
    });
    return renamed;
}

bool remove_tray_entry(const AppHandle& app, std::string_view id) {
    if (id.empty()) return false;
    bool removed = false;
    edit_tray(app, [&](vesk::shell::Tray& tray) { removed = tray.remove(std::string(id)); });
    return removed;
}

bool offer_update_in_tray(const AppHandle& app, const std::string& version) {
    const std::string text = fmt::format(k_tray_update_text, version);
    return edit_tray(app, [&](vesk::shell::Tray& tray) {
        auto items = tray.menu();
        if (const auto at = position_in(items, k_tray_update_id); at && is_plain(items[*at])) {
            if (items[*at].text != text) {
                items[*at].text = text;
                tray.set_menu(std::move(items));
            }
            return;
        }
        MenuItem offer;
        offer.id = std::string(k_tray_update_id);
        offer.text = text;
        // The order of the inserts matters: entries A, B become offer, A, B and then offer,
        // separator, A, B.
        tray.insert(std::move(offer), 0);
        tray.insert(MenuItem::separator(), 1);
        log::info(k_tray_entries_log_target, k_update_offered_log, version);
    });
}

}  // namespace vesk_lib::lib
