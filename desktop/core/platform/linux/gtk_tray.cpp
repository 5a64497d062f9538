// Tray icons and their menus: AppIndicator icons written to files, GTK menus
// that the indicator also exports on the session bus, with accelerator
// hints and check items, and the tray click told apart from a menu item.

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <cstring>

#include "logging.h"
#include "platform/linux/gtk_desktop_internal.h"

namespace vesk::platform {
namespace log = vesk_lib::log;

using namespace gtk_internal;

namespace {

// Older icon files are kept one change long, for hosts that read the file late.
constexpr std::size_t k_icon_files_kept = 2;

constexpr std::string_view k_indicator_interface = "org.kde.StatusNotifierItem";

}  // namespace

std::optional<MenuAccelerator> parse_menu_accelerator(std::string_view text) {
    // The key is what follows the last '+', except in "...++", where it is '+'.
    std::string_view mods_part, key;
    if (text.size() >= 2 && text.ends_with("++")) {
        mods_part = text.substr(0, text.size() - 2);
        key = "+";
    } else if (const auto plus = text.rfind('+'); plus != std::string_view::npos) {
        mods_part = text.substr(0, plus);
        key = text.substr(plus + 1);
    } else {
        key = text;
    }
    if (key.empty()) return std::nullopt;

    unsigned modifiers = 0;
    while (!mods_part.empty()) {
        const auto plus = mods_part.find('+');
        const std::string token(mods_part.substr(0, plus));
        mods_part = plus == std::string_view::npos ? std::string_view{} : mods_part.substr(plus + 1);
        const char* name = token.c_str();
        if (g_ascii_strcasecmp(name, "Ctrl") == 0 || g_ascii_strcasecmp(name, "Control") == 0)
            modifiers |= GDK_CONTROL_MASK;
        else if (g_ascii_strcasecmp(name, "Shift") == 0)
            modifiers |= GDK_SHIFT_MASK;
        else if (g_ascii_strcasecmp(name, "Alt") == 0)
            modifiers |= GDK_MOD1_MASK;
        else if (g_ascii_strcasecmp(name, "Super") == 0 || g_ascii_strcasecmp(name, "Meta") == 0)
            modifiers |= GDK_SUPER_MASK;
        else
            return std::nullopt;
    }

    const std::string key_text(key);
    guint keyval = 0;
    if (g_utf8_validate(key_text.c_str(), -1, nullptr) && g_utf8_strlen(key_text.c_str(), -1) == 1) {
        // Letters are shown by their lower-case key, with Shift only when asked for.
        keyval = gdk_unicode_to_keyval(g_unichar_tolower(g_utf8_get_char(key_text.c_str())));
    } else {
        keyval = gdk_keyval_from_name(key_text.c_str());
        if (keyval == GDK_KEY_VoidSymbol) {
            gchar* lower = g_ascii_strdown(key_text.c_str(), -1);
            keyval = gdk_keyval_from_name(lower);
            g_free(lower);
        }
    }
    if (keyval == 0 || keyval == GDK_KEY_VoidSymbol) return std::nullopt;
    // A modifier on its own ("Ctrl+Shift") is no accelerator.
    if (!gtk_accelerator_valid(keyval, GdkModifierType(modifiers))) return std::nullopt;
    return MenuAccelerator{keyval, modifiers};
}

std::string menu_accelerator_label(std::string_view text) {
    const auto accel = parse_menu_accelerator(text);
    if (!accel) return {};
    gchar* label = gtk_accelerator_get_label(accel->keyval, GdkModifierType(accel->modifiers));
    std::string out = label ? label : "";
    g_free(label);
    return out;
}

namespace {

struct MenuTarget {
    State* owner;
    std::string tray_id;
    std::string item_id;
    bool click_target = false;  // the item the tray's secondary activation activates
    // A check item shows the mark the core gave it: GTK flips the mark on
    // activation, and the desktop puts it back until the core sends a new menu.
    bool checkable = false;
    bool checked = false;
    bool restoring = false;
};

std::string indicator_id(const std::string& tray_id) {
    // The id becomes part of a D-Bus object path.
    std::string out = "vesk_";
    for (char c : tray_id) out += g_ascii_isalnum(c) ? c : '_';
    return out;
}

// AppIndicator has no click signal. Its secondary activation (a middle
// click on most hosts) activates a target item of the menu, which must be a
// visible one: the first enabled item. Both that and choosing the item from
// the menu arrive as the item's activation, so the desktop watches the
// session bus for the secondary-activation call: an activation of the target
// that closely follows one is the tray click, any other is the menu item.
void on_menu_activate(GtkMenuItem* entry, gpointer data) {
    auto* t = static_cast<MenuTarget*>(data);
    if (t->checkable) {
        // Putting the mark back activates the item once more.
        if (t->restoring) return;
        auto* check = GTK_CHECK_MENU_ITEM(entry);
        if (bool(gtk_check_menu_item_get_active(check)) != t->checked) {
            t->restoring = true;
            gtk_check_menu_item_set_active(check, t->checked);
            t->restoring = false;
        }
    }
    // A host may pass on a click on an item it shows as disabled.
    if (!gtk_widget_is_sensitive(GTK_WIDGET(entry))) return;
    const std::string tray_id = t->tray_id, item_id = t->item_id;
    State* s = t->owner;
    if (t->click_target && s->secondary->take(indicator_id(tray_id))) {
        if (auto& cb = s->events.on_tray_click) cb(tray_id);
        return;
    }
    if (auto& cb = s->events.on_menu_item) cb(tray_id, item_id);
}

// Runs on GDBus's worker thread, before the call reaches the main loop.
GDBusMessage* on_bus_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    const char* interface = g_dbus_message_get_interface(message);
    const char* member = g_dbus_message_get_member(message);
    const char* path = g_dbus_message_get_path(message);
    if (!interface || !member || !path || std::string_view(interface) != k_indicator_interface) return message;
    if (std::string_view(member) != "SecondaryActivate" && std::string_view(member) != "XAyatanaSecondaryActivate")
        return message;
    if (const char* slash = std::strrchr(path, '/')) (*static_cast<std::shared_ptr<SecondaryWatch>*>(data))->mark(slash + 1);
    return message;
}

void free_target(gpointer data, GClosure*) { delete static_cast<MenuTarget*>(data); }

void release_menu(Tray* t) {
    if (t->menu) {
        gtk_widget_destroy(t->menu);
        g_object_unref(t->menu);
        t->menu = nullptr;
    }
    if (t->accel_group) {
        g_object_unref(t->accel_group);
        t->accel_group = nullptr;
    }
}

void add_accelerator_hint(GtkWidget* entry, GtkAccelGroup* group, const std::string& tray_id, const MenuItem& item) {
    if (item.accelerator.empty()) return;
    const auto accel = parse_menu_accelerator(item.accelerator);
    if (!accel) {
        log::warn(k_log_target, "tray {}: entry {} shows no accelerator: cannot read \"{}\"", tray_id, item.id,
                  item.accelerator);
        return;
    }
    // The accelerator label beside the text shows it, and the exported menu
    // carries it as the entry's shortcut.
    gtk_widget_add_accelerator(entry, "activate", group, accel->keyval, GdkModifierType(accel->modifiers),
                               GTK_ACCEL_VISIBLE);
}

// `target` receives the first enabled item of the top level, when it is not yet set.
GtkWidget* build_menu(State* s, const std::string& tray_id, const std::vector<MenuItem>& items, GtkAccelGroup* group,
                      GtkWidget** target) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : items) {
        GtkWidget* entry = nullptr;
        if (item.is_separator()) {
            entry = gtk_separator_menu_item_new();
        } else {
            // Plain labels: an underscore in the text is shown, not taken as a mnemonic.
            const bool check = item.checkable && item.children.empty();
            entry = check ? gtk_check_menu_item_new_with_label(item.text.c_str())
                          : gtk_menu_item_new_with_label(item.text.c_str());
            // Before the handler is connected: setting the mark activates the item.
            if (check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), item.checked);
            gtk_widget_set_sensitive(entry, item.enabled);
            add_accelerator_hint(entry, group, tray_id, item);
            if (!item.children.empty()) {
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), build_menu(s, tray_id, item.children, group, nullptr));
            } else {
                const bool is_target = target && !*target && item.enabled;
                if (is_target) *target = entry;
                auto* data = new MenuTarget{s, tray_id, item.id, is_target, check, item.checked};
                g_signal_connect_data(entry, "activate", G_CALLBACK(on_menu_activate), data, free_target,
                                      GConnectFlags(0));
            }
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    return menu;
}

void apply_menu(State* s, Tray* t, const std::vector<MenuItem>& items) {
    GtkWidget* target = nullptr;
    GtkAccelGroup* group = gtk_accel_group_new();
    GtkWidget* menu = build_menu(s, t->id, items, group, &target);
    // Our own reference: the indicator drops its own when the menu is replaced.
    g_object_ref_sink(menu);
    // The indicator checks its old target against the new menu, and trips over one that is not in it.
    app_indicator_set_secondary_activate_target(t->indicator, nullptr);
    app_indicator_set_menu(t->indicator, GTK_MENU(menu));
    app_indicator_set_secondary_activate_target(t->indicator, target);
    release_menu(t);
    t->menu = menu;
    t->accel_group = group;
}

bool ensure_icon_dir(State* s) {
    if (!s->icon_dir.empty()) return true;
    std::string pattern = std::string(g_get_user_runtime_dir()) + "/vesk-tray-XXXXXX";
    if (!g_mkdtemp_full(pattern.data(), 0700)) {
        log::error(k_log_target, "tray: cannot create a folder for the icon under {}", g_get_user_runtime_dir());
        return false;
    }
    s->icon_dir = pattern;
    return true;
}

// Writes the icon as a new file: hosts cache icons by name.
std::optional<std::string> write_icon(State* s, const std::string& tray_id, const std::vector<std::uint8_t>& rgba,
                                      std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0 || width > 4096 || height > 4096 ||
        rgba.size() != static_cast<std::size_t>(width) * height * 4) {
        log::warn(k_log_target, "tray {}: ignoring an icon of {}x{} with {} bytes", tray_id, width, height, rgba.size());
        return std::nullopt;
    }
    if (!ensure_icon_dir(s)) return std::nullopt;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                                 static_cast<int>(height), static_cast<int>(width * 4), nullptr, nullptr);
    std::string path = s->icon_dir + "/" + indicator_id(tray_id) + "-" + std::to_string(++s->icon_serial) + ".png";
    GError* error = nullptr;
    const bool ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!ok) {
        log::error(k_log_target, "tray {}: cannot write the icon: {}", tray_id, error ? error->message : "");
        if (error) g_error_free(error);
        return std::nullopt;
    }
    return path;
}

void apply_icon(State* s, Tray* t, const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height) {
    auto path = write_icon(s, t->id, rgba, width, height);
    if (!path) return;
    app_indicator_set_icon_full(t->indicator, path->c_str(), app_indicator_get_title(t->indicator));
    t->icon_files.push_back(*path);
    while (t->icon_files.size() > k_icon_files_kept) {
        g_remove(t->icon_files.front().c_str());
        t->icon_files.pop_front();
    }
}

void remove_tree(const std::string& dir) {
    if (dir.empty()) return;
    if (GDir* d = g_dir_open(dir.c_str(), 0, nullptr)) {
        while (const char* name = g_dir_read_name(d)) g_remove((dir + "/" + name).c_str());
        g_dir_close(d);
    }
    g_rmdir(dir.c_str());
}

}  // namespace

namespace gtk_internal {

void watch_secondary_activations(State* s) {
    // The filter may still run on the worker thread after removal: it owns its reference.
    s->bus_filter = g_dbus_connection_add_filter(
        s->session_bus, on_bus_message, new std::shared_ptr<SecondaryWatch>(s->secondary),
        [](gpointer data) { delete static_cast<std::shared_ptr<SecondaryWatch>*>(data); });
}

void destroy_trays(State* s) {
    for (auto& [id, t] : s->trays) {
        app_indicator_set_status(t->indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(t->indicator);
        release_menu(t.get());
    }
    s->trays.clear();
    remove_tree(s->icon_dir);
}

}  // namespace gtk_internal

bool GtkDesktop::create_tray(const TrayIcon& icon) {
    State* s = m_state.get();
    Tray* t = s->find_tray(icon.id);
    if (!t) {
        auto owned = std::make_unique<Tray>();
        t = owned.get();
        t->id = icon.id;
        // Without an icon of its own the indicator shows a themed stand-in.
        t->indicator = app_indicator_new(indicator_id(icon.id).c_str(), "application-x-executable",
                                         APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (!t->indicator) return false;
        s->trays.emplace(icon.id, std::move(owned));
    }
    app_indicator_set_title(t->indicator, icon.tooltip.c_str());
    apply_icon(s, t, icon.rgba, icon.width, icon.height);
    apply_menu(s, t, icon.menu);
    app_indicator_set_status(t->indicator, APP_INDICATOR_STATUS_ACTIVE);
    return true;
}

void GtkDesktop::set_tray_tooltip(const std::string& tray_id, const std::string& tooltip) {
    if (Tray* t = m_state->find_tray(tray_id)) app_indicator_set_title(t->indicator, tooltip.c_str());
}

void GtkDesktop::set_tray_icon(const std::string& tray_id, const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                               std::uint32_t height) {
    if (Tray* t = m_state->find_tray(tray_id)) apply_icon(m_state.get(), t, rgba, width, height);
}

void GtkDesktop::set_tray_menu(const std::string& tray_id, const std::vector<MenuItem>& menu) {
    if (Tray* t = m_state->find_tray(tray_id)) apply_menu(m_state.get(), t, menu);
}

std::string GtkDesktop::tray_icon_path(const std::string& tray_id) const {
    Tray* t = m_state->find_tray(tray_id);
    return t && !t->icon_files.empty() ? t->icon_files.back() : "";
}

}  // namespace vesk::platform
