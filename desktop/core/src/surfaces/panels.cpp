/*
 * Creates, places and shows the pop-up panels, and keeps the texts two of them display. An opener
 * first stores its text in a slot, then works out a position from the pill's monitor, and then has
 * show_panel_window reuse the panel or build it. The page is not handed the text: it fetches it
 * once it mounts or hears the shown event, so the slot must be filled before the window appears.
 * Focus is requested last.
 */
#include "surfaces/panels.h"

#include <algorithm>

#include <fmt/format.h>

#include "logging.h"
#include "util/text.h"
#include "util/unicode_class.h"

namespace vesk_lib::lib {
namespace {

constexpr std::string_view k_panels_log_target = "vesk_lib";

constexpr double k_preview_base_height = 130;
constexpr double k_original_row_height = 18;
constexpr double k_translation_row_height = 23;
constexpr std::uint32_t k_original_row_chars = 70;
constexpr std::uint32_t k_translation_row_chars = 55;

vesk::platform::WindowOptions panel_options(const std::string& label, double width, double height, double x, double y,
                                            PanelVisibility visibility) {
    // One flag drives both visibility and focus, so a panel built hidden does not ask for the
    // keyboard.
    const bool shown = visibility == PanelVisibility::Shown;
    vesk::platform::WindowOptions options;
    options.label = label;
    options.url = k_panel_url;
    options.title = "";
    options.size = {width, height};
    options.position = vesk::platform::LogicalPosition{x, y};
    options.visible = shown;
    options.focused = shown;
    options.resizable = false;
    options.decorations = false;
    options.shadow = false;
    options.transparent = true;
    options.always_on_top = true;
    options.skip_taskbar = true;
    options.file_drop = false;
    // Hidden nearly all the time: no web process of their own, and no page
    // in the shared one before the first showing.
    options.shared_web_process = true;
    options.page_when_shown = true;
    return options;
}

}  // namespace

Guarded<std::optional<std::string>>& rewrite_text_slot() {
    // A function-local static is built on first use, and C++ makes that first use safe when
    // several threads arrive together. The reference stays valid until the process shuts down.
    static Guarded<std::optional<std::string>> slot;
    return slot;
}

Guarded<TranslatePreview>& translate_preview_slot() {
    static Guarded<TranslatePreview> slot;
    return slot;
}

void hide_window(const vesk::shell::Window& window) { window.hide(); }

std::optional<vesk::shell::Window> visible_window(const vesk::shell::AppHandle& app, const std::string& label) {
    auto window = app.window(label);
    // A missing window and a hidden one give the same empty answer, so callers need a single test.
    if (!window || !window->is_visible()) return std::nullopt;
    return window;
}

Result<vesk::shell::Window> build_panel_window(const vesk::shell::AppHandle& app, const std::string& label,
                                               double width, double height, double x, double y,
                                               PanelVisibility visibility) {
    // Two openers may race to build the same panel; the loser takes the winner's.
    if (!app.create_window(panel_options(label, width, height, x, y, visibility)) && !app.has_window(label))
        return fail(fmt::format(fmt::runtime(k_panel_build_error), label));
    // Looking the window up by label gives the same handle whether this call or another opener
    // created it.
    auto built = app.window(label);
    if (!built) return fail(fmt::format(fmt::runtime(k_panel_build_error), label));
    return *built;
}

void prebuild_panel_windows(const vesk::shell::AppHandle& app) {
    for (const char* label : {k_rewrite_prompt_label, k_translate_menu_label, k_translate_preview_label}) {
        auto built = build_panel_window(app, label, k_prebuilt_panel_size.width, k_prebuilt_panel_size.height, 0, 0,
                                        PanelVisibility::Hidden);
        // The loop goes on after a failure because show_panel_window builds a missing panel when
        // it is first needed.
        if (!built) log::warn(k_panels_log_target, fmt::runtime(k_panel_prebuild_failed_log), label, built.error());
    }
}

Result<vesk::shell::Window> show_panel_window(const vesk::shell::AppHandle& app, const std::string& label,
                                              double width, double height, double x, double y) {
    auto existing = app.window(label);
    if (!existing) return build_panel_window(app, label, width, height, x, y, PanelVisibility::Shown);
    // Size and position are set while a hidden panel is still out of sight, so it does not appear
    // at its old place first.
    existing->set_size({width, height});
    existing->set_position({x, y});
    // The panel's view re-mounts on this and fetches its new content.
    app.emit(k_panel_shown_event, vesk::shell::Json(label));
    // A newly built panel asks for focus through its options, but this path does not; both openers
    // in this module call set_focus themselves.
    existing->show();
    return *existing;
}

vesk::platform::LogicalPosition panel_position(const vesk::shell::AppHandle& app, double width, double height,
                                               double bottom_gap) {
    const auto monitor = window_monitor(app, k_recording_overlay_label);
    if (!monitor) return k_panel_fallback_position;
    const LogicalRect r = logical_rect(*monitor);
    // Adding the monitor's left edge keeps the panel on the right screen when several sit side by
    // side. For the 500 x 480 prompt with a gap of 60 on a 1920 x 1080 monitor at (0, 0), this
    // gives x = 710 and y = 540.
    return {r.left + (r.width - width) / 2, r.bottom() - height - bottom_gap};
}

Status open_rewrite_prompt_window(const vesk::shell::AppHandle& app, const std::string& text) {
    // Stored before the panel is shown, because its page asks for the text as soon as it mounts.
    rewrite_text_slot().set(text);
    const auto at = panel_position(app, k_prompt_width, k_prompt_height, k_prompt_bottom_gap);
    auto shown = show_panel_window(app, k_rewrite_prompt_label, k_prompt_width, k_prompt_height, at.x, at.y);
    if (!shown) return fail(fmt::format(fmt::runtime(k_rewrite_window_error), shown.error()));
    log::info(k_panels_log_target, fmt::runtime(k_prompt_created_log), at.x, at.y, text.size());
    shown->set_focus();
    return {};
}

std::uint32_t text_rows(std::string_view text, std::uint32_t width) {
    std::uint32_t rows = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        const bool ended = end != std::string_view::npos;
        if (!ended) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::uint32_t chars = 0;
        // Steps by whole UTF-8 characters, so a two-byte "é" counts once.
        for (std::size_t i = 0; i < line.size(); i += text::utf8_char_at(line, i).length) ++chars;
        // Adding width - 1 rounds the division up: with a width of 70, 70 characters take 1 row
        // and 71 take 2. An empty line would give 0, so it is raised to 1. Width must not be 0.
        rows += std::max<std::uint32_t>(1, (chars + width - 1) / width);
        // Skips the line feed; on the last line this passes the end and stops the loop. An empty
        // text never enters it and has 0 rows.
        pos = end + 1;
    }
    return rows;
}

double translate_preview_height(std::string_view original, std::string_view translation) {
    const double height = k_preview_base_height + k_original_row_height * text_rows(original, k_original_row_chars) +
                          k_translation_row_height * text_rows(translation, k_translation_row_chars);
    // Two 100-character lines take 2 rows each: 130 + 36 + 46 = 212. Two short lines give 171 and
    // are raised to 200; ten rows of each give 540 and are cut to 480.
    return std::clamp(height, k_preview_min_height, k_preview_max_height);
}

Status show_translate_preview(const vesk::shell::AppHandle& app, const std::string& original,
                              const std::string& translation) {
    translate_preview_slot().set(std::pair{original, translation});
    // The height is needed before the position, since the panel's top edge is measured up from the
    // monitor's bottom.
    const double height = translate_preview_height(original, translation);
    const auto at = panel_position(app, k_preview_width, height, k_preview_bottom_gap);
    auto shown = show_panel_window(app, k_translate_preview_label, k_preview_width, height, at.x, at.y);
    if (!shown) return fail(fmt::format(fmt::runtime(k_preview_window_error), shown.error()));
    log::info(k_panels_log_target, fmt::runtime(k_preview_opened_log), at.x, at.y);
    shown->set_focus();
    return {};
}


}  // namespace vesk_lib::lib
