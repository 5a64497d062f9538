#pragma once
// The small pop-up panels ("rewrite-prompt", "translate-menu",
// "translate-preview"): building them, showing one (building it when it is
// missing), where the prompt and the preview go, the texts they are opened
// with, and giving the focus back to the window the user left when one
// closes.
//
// Placement follows the recording pill: the prompt and the preview sit
// centred on the monitor that holds the pill, above its bottom edge; without
// the pill, or when its monitor cannot be found, at (400, 600). The
// translation menu is placed by its opener above the language pill.
//
// Threading: the slots are safe from any thread (each lock is held to copy
// or swap one value). The window operations post to the main thread or wait
// for it, so call them from other threads or from a command on the main
// thread, never while the main thread waits for the caller.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "surfaces/pill.h"
#include "app/state.h"
#include "platform/desktop.h"
#include "shell/app.h"
#include "util/result.h"

namespace vesk_lib::lib {

inline constexpr const char* k_rewrite_prompt_label = "rewrite-prompt";
inline constexpr const char* k_translate_menu_label = "translate-menu";
inline constexpr const char* k_translate_preview_label = "translate-preview";
inline constexpr const char* k_panel_url = "index.html";
inline constexpr const char* k_panel_shown_event = "panel-shown";

inline constexpr std::string_view k_rewrite_window_error = "failed to create rewrite window: {}";
inline constexpr std::string_view k_preview_window_error = "translate-preview window: {}";
inline constexpr std::string_view k_panel_build_error = "could not build the window {}";
inline constexpr std::string_view k_panel_prebuild_failed_log = "[panel] could not build {}: {}";
inline constexpr std::string_view k_prompt_created_log = "[rewrite-prompt] created at ({:.0f}, {:.0f}) with {} chars";
inline constexpr std::string_view k_preview_opened_log = "[translate-preview] opened at ({:.0f}, {:.0f})";

inline constexpr double k_prompt_width = 500;
inline constexpr double k_prompt_height = 480;
// The prompt's bottom edge stays this far above the monitor's bottom edge.
inline constexpr double k_prompt_bottom_gap = 60;
inline constexpr double k_preview_width = 480;
inline constexpr double k_preview_bottom_gap = 80;
inline constexpr double k_preview_min_height = 200;
inline constexpr double k_preview_max_height = 480;
inline constexpr vesk::platform::LogicalPosition k_panel_fallback_position{400, 600};
// Built hidden at start with the largest panel's size; each opener sizes it.
inline constexpr vesk::platform::LogicalSize k_prebuilt_panel_size{500, 480};

// REWRITE_TEXT: the text the rewrite prompt shows; get_rewrite_text takes it.
Guarded<std::optional<std::string>>& rewrite_text_slot();

// TRANSLATE_PREVIEW: (original, translation) for get_translate_preview.
using TranslatePreview = std::optional<std::pair<std::string, std::string>>;
Guarded<TranslatePreview>& translate_preview_slot();

// Hides the window; a failure is ignored.
void hide_window(const vesk::shell::Window& window);
// The window of that label when it exists and is visible.
std::optional<vesk::shell::Window> visible_window(const vesk::shell::AppHandle& app, const std::string& label);

// Builds a panel window like the pill (no frame, transparent, always on
// top, fixed size); it is shown and takes the keyboard exactly when `visible`.
enum class PanelVisibility { Hidden, Shown };
Result<vesk::shell::Window> build_panel_window(const vesk::shell::AppHandle& app, const std::string& label,
                                               double width, double height, double x, double y,
                                               PanelVisibility visibility);
// Builds the three panels hidden, 500 x 480 at (0, 0); one that cannot be
// built is logged and the others are still built.
void prebuild_panel_windows(const vesk::shell::AppHandle& app);

// Shows the panel: builds it (visible, focused) when missing, else moves,
// resizes, announces "panel-shown" with the label and shows it.
Result<vesk::shell::Window> show_panel_window(const vesk::shell::AppHandle& app, const std::string& label,
                                              double width, double height, double x, double y);

// Where a panel `width` x `height` goes: centred on the pill's monitor, its
// bottom edge `bottom_gap` above the monitor's; (400, 600) without the pill
// or its monitor.
vesk::platform::LogicalPosition panel_position(const vesk::shell::AppHandle& app, double width, double height,
                                               double bottom_gap);

// REWRITE_TEXT := text, then the prompt is shown by the pill and focused.
// Error: "failed to create rewrite window: {}".
Status open_rewrite_prompt_window(const vesk::shell::AppHandle& app, const std::string& text);

// Keeps the pair for get_translate_preview and shows the preview, its
// height following the two texts. Error: "translate-preview window: {}".
Status show_translate_preview(const vesk::shell::AppHandle& app, const std::string& original,
                              const std::string& translation);

// Rows a text takes in the preview: per line (split at line feeds, a
// carriage return before one belongs to the line end, a final line feed
// starts no line) ceil(characters / width), at least one.
std::uint32_t text_rows(std::string_view text, std::uint32_t width);
// 130 + 18 per original row (70 wide) + 23 per translation row (55 wide),
// kept within 200 and 480.
double translate_preview_height(std::string_view original, std::string_view translation);


}  // namespace vesk_lib::lib
