/*
 * Assembles the context that the shell starts from: identity, main window, update feed, the
 * operations granted to pages, and icon. generated_context fills it in one pass, splitting the
 * version text into numbers with parse_part, copying the list from granted_operations and taking
 * the icon from draw_app_icon, which computes its pixels instead of loading a file. A version text
 * that cannot be split throws, and then no context is returned.
 */
#include "startup/app_context.h"

#include <cmath>
#include <stdexcept>

namespace vesk_lib::lib {
namespace {

using vesk::shell::Capability;
using vesk::shell::Context;

// Has to start with three numbers separated by dots, because generated_context parses it on each
// call; what follows the third number is not examined.
constexpr const char* k_version = "1.10.18";

// The operations of the shell that pages may call, by family.
const std::vector<std::string>& granted_operations() {
    // The lambda runs on the first call only; later calls return the same vector.
    static const std::vector<std::string> ops = [] {
        std::vector<std::string> out;
        // Joins family and operation with a bar, so family "image" with "rgba" adds "image|rgba".
        auto family = [&](const std::string& name, std::initializer_list<const char*> list) {
            for (const char* op : list) out.push_back(name + "|" + op);
        };
        family("app", {"bundle_type", "identifier", "name", "version", "shell_version", "supports_multiple_windows",
                       "register_listener", "remove_listener"});
        family("event", {"emit", "emit_to", "listen", "unlisten"});
        family("image", {"new", "from_bytes", "from_path", "rgba", "size"});
        family("log", {"log"});
        family("menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                        "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
                        "set_enabled", "set_accelerator", "set_as_windows_menu", "set_as_help_menu", "is_checked",
                        "set_checked", "set_icon"});
        family("opener", {"open_url", "reveal_item_in_dir"});
        family("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                        "resolve_directory"});
        family("process", {"exit", "restart"});
        family("resources", {"close"});
        family("tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                        "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click",
                        "set_icon_with_as_template"});
        family("updater", {"check", "download", "download_and_install", "install"});
        family("webview", {"get_all_webviews", "toggle_devtools", "webview_position", "webview_size"});
        family("window", {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
                          "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused",
                          "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable",
                          "is_visible", "is_enabled", "is_always_on_top", "is_focusable",
                          "is_visible_on_all_workspaces", "title", "current_monitor", "primary_monitor",
                          "monitor_from_point", "available_monitors", "cursor_position", "theme", "center", "hide",
                          "set_position", "set_resizable", "set_size", "set_title", "start_dragging",
                          "toggle_maximize"});
        return out;
    }();
    return ops;
}

// Reads the digits at pos and leaves pos on the first character after them, so the caller can
// check the separator. For "1.10.18" with pos 2 it returns 10 and sets pos to 4. No digit at pos
// throws std::invalid_argument, and a number too large for int makes std::stoi throw
// std::out_of_range.
int parse_part(const std::string& text, std::size_t& pos) {
    // The cast in the loop is needed because char may be signed and std::isdigit is undefined for
    // negative values other than EOF.
    std::size_t end = pos;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end == pos) throw std::invalid_argument("version is not semantic: " + text);
    int value = std::stoi(text.substr(pos, end - pos));
    pos = end;
    return value;
}

}  // namespace

// Decides each pixel by its distance from the centre and writes rows of four bytes per pixel: red,
// green, blue, alpha.
vesk::shell::Icon draw_app_icon(std::uint32_t size) {
    vesk::shell::Icon icon;
    icon.width = icon.height = size;
    // Zero filled, so pixels the loop skips stay fully transparent. The cast comes first so that
    // the product is computed in size_t; size 16 gives 1024 bytes.
    icon.rgba.assign(static_cast<std::size_t>(size) * size * 4, 0);
    // Centre in pixel indices: at size 16 they run from 0 to 15, so c is 7.5, between two pixels.
    const double c = (size - 1) / 2.0;
    const double r = size / 2.0 - 0.5;
    // Three bars of a sound wave over the disc.
    const double bar_w = size / 8.0;
    const double bars[3][2] = {{-size / 4.0, 0.22}, {0.0, 0.36}, {size / 4.0, 0.22}};
    for (std::uint32_t y = 0; y < size; ++y) {
        for (std::uint32_t x = 0; x < size; ++x) {
            const double dx = x - c, dy = y - c;
            const double d = std::sqrt(dx * dx + dy * dy);
            // Softens the rim over one pixel. At size 16, r is 7.5: distance 7 gives 1, 7.5 gives
            // 0.5, and 8 gives 0.
            const double alpha = std::clamp(r - d + 0.5, 0.0, 1.0);
            if (alpha <= 0) continue;
            // The middle bar at size 16 covers columns 7 and 8 (dx within 1) and rows 2 to 13 (dy
            // within 5.76). Bars change the colour only; the alpha still comes from the disc.
            bool on_bar = false;
            for (auto& b : bars)
                on_bar = on_bar || (std::abs(dx - b[0]) <= bar_w / 2 && std::abs(dy) <= size * b[1]);
            // At size 16 the pixel x 3, y 2 starts at byte (2 * 16 + 3) * 4 = 140.
            std::uint8_t* p = &icon.rgba[(static_cast<std::size_t>(y) * size + x) * 4];
            p[0] = on_bar ? 0xf4 : 0xb7;
            p[1] = on_bar ? 0xef : 0x52;
            p[2] = on_bar ? 0xe7 : 0x2f;
            // The colour bytes are not multiplied by alpha, so coverage is carried here alone; the
            // cast truncates, and 0.5 becomes 127.
            p[3] = static_cast<std::uint8_t>(alpha * 255);
        }
    }
    return icon;
}

std::shared_ptr<Context> generated_context(std::span<const vesk::shell::EmbeddedAsset> assets) {
    auto ctx = std::make_shared<Context>();
    auto& id = ctx->identity;
    id.product_name = "Vesk";
    id.version = k_version;
    std::size_t pos = 0;
    id.version_major = parse_part(id.version, pos);
    // The test also steps pos past the dot, leaving it where the next number must begin; a text
    // that ends early throws here.
    if (pos >= id.version.size() || id.version[pos++] != '.') throw std::invalid_argument("version is not semantic");
    id.version_minor = parse_part(id.version, pos);
    if (pos >= id.version.size() || id.version[pos++] != '.') throw std::invalid_argument("version is not semantic");
    id.version_patch = parse_part(id.version, pos);
    id.identifier = "com.plinox.vesk";
    id.description = "Desktop voice-to-text dictation tool";
    id.authors = {"Vesk Developers"};
    id.package_name = "vesk";

    vesk::platform::WindowOptions main;
    main.label = "main";
    main.url = "index.html";
    main.title = "Vesk";
    main.size = {800, 600};
    // One web process serves every window's page; see the recording pill.
    main.shared_web_process = true;
    // The pill's page shares its web process: a page there that composites
    // through the software rasteriser keeps it compositing for both.
    main.plain_on_software_screen = true;
    // Stores a copy, so options set on main after this point would not reach the context.
    ctx->windows.push_back(main);

    ctx->deep_link_scheme = "vesk";
    // Plain concatenation, not a format call, so the double braces stay in the endpoint as
    // placeholders.
    ctx->updater.endpoint = std::string("https://") + k_service_host + "/update/{{target}}-{{arch}}/{{current_version}}";
    // The compiler joins the two literals into one text; nothing may be added at the seam.
    ctx->updater.pubkey_base64 =
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNEE3RUZDMUZCQUY5QkYwOApSV1FJdi9tNkgveCtTdGJsVHZxVWFSU0lRK2I2"
        "VTd1UkZRMmFXUUFDcHlNa25zWTNEM0YxSWdxMAo=";

    Capability& cap = ctx->capability;
    // Windows are named by label: "main" has to match the label given to the configured window
    // above.
    cap.windows = {"lang-pill", "main", "meeting", "recording-overlay", "rewrite-prompt", "translate-menu",
                   "translate-preview"};
    cap.operations = granted_operations();
    cap.opener_scope = {"mailto:*", "tel:*", "http://*", "https://*"};

    ctx->default_window_icon = draw_app_icon(16);
    // Only the paths are recorded; no icon file is opened here.
    ctx->packaging_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                            "icons/icon.ico"};
    ctx->dev_url = "http://localhost:1420";
    ctx->assets = std::make_shared<vesk::shell::AssetProvider>(assets);
    return ctx;
}

}  // namespace vesk_lib::lib
