#pragma once
// Working on text the user has already written: the selection is copied,
// sent to the service's "/rewrite" and then typed back over itself (the
// instant rewrite), edited through the "rewrite-prompt" panel (the prompt
// rewrite and its command `rewrite_text`), or translated and shown in the
// "translate-preview" panel. Also the "translate-menu" panel in which the
// user picks the translation pair, the undo of the last rewrite, and the
// small commands that read and close these panels.
//
// The combination flows answer nobody: they report through log lines,
// cues ("done" after a paste or a shown translation, "error" after any
// failure) and the pill's events; a failed or empty answer always ends the
// pill's busy state with "transcription-complete" and the empty text.
//
// Threading: each flow runs once on a thread of its own and blocks it (the
// copy, the request up to the client's time-out, the paste). The commands
// run as asynchronous tasks, except the small synchronous ones noted
// below; none blocks the main thread for longer than a window query. Slot
// locks are held only to copy or swap a value, never across a request, a
// sleep or a window operation.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/http.h"
#include "app/state.h"
#include "shell/app.h"
#include "util/json.h"
#include "util/result.h"

namespace vesk_lib::hotkey {

inline constexpr std::string_view k_hotkey_log_target = "vesk_lib";

// ---- Events and texts ----
// The pill's processing and error events, shared with the hotkey state machine.
inline constexpr const char* k_recording_processing_event = "recording-processing";
inline constexpr const char* k_recording_error_event = "recording-error";
inline constexpr const char* k_transcription_complete_event = "transcription-complete";
inline constexpr const char* k_rewrite_applied_event = "rewrite-applied";
inline constexpr const char* k_rewrite_unchanged_event = "rewrite-unchanged";
inline constexpr std::string_view k_select_to_translate = "Select text to translate.";
inline constexpr std::string_view k_cancelled = "cancelled";
inline constexpr std::string_view k_inject_error = "inject error: {}";
inline constexpr std::string_view k_nothing_to_undo = "nothing to undo";
inline constexpr std::string_view k_too_late_to_undo = "too late to undo";
inline constexpr std::string_view k_no_overlay_anchor = "no overlay window to anchor to";
inline constexpr std::string_view k_translate_menu_error = "failed to create translate menu: {}";

// ---- Log lines ----
inline constexpr std::string_view k_no_selection_log = "[rewrite] no text selected";
inline constexpr std::string_view k_instant_log = "[rewrite] instant: {} chars, context: {} chars";
inline constexpr std::string_view k_api_error_log = "[rewrite] API error: {}";
inline constexpr std::string_view k_empty_result_log = "[rewrite] empty result";
inline constexpr std::string_view k_result_log = "[rewrite] result: {} chars";
inline constexpr std::string_view k_prompt_selected_log = "[rewrite] prompt: {} chars selected";
inline constexpr std::string_view k_prompt_closed_log = "[rewrite] prompt closed while waiting — cancelled, nothing replaced";
inline constexpr std::string_view k_restoring_focus_log = "[rewrite] restoring focus to {}";
inline constexpr std::string_view k_prompt_hidden_log = "[rewrite] destroyed prompt window";
inline constexpr std::string_view k_unchanged_log = "[rewrite] the answer equals the selection — nothing replaced";
inline constexpr std::string_view k_undo_log = "[rewrite] undo requested";
inline constexpr std::string_view k_translate_no_selection_log = "[translate] no text selected → notice";
inline constexpr std::string_view k_translate_selected_log = "[translate] selected {} chars → {}";
inline constexpr std::string_view k_translate_error_log = "[translate] error: {}";
inline constexpr std::string_view k_translate_menu_log = "[translate-menu] opened at ({:.0f}, {:.0f})";

// ---- Waits ----
// After the focus went back and after the prompt hid: the window needs a
// moment before it takes the paste.
inline constexpr std::chrono::milliseconds k_focus_settle{100};
// A prompt opened with nothing to rewrite closes itself after this.
inline constexpr std::chrono::milliseconds k_empty_prompt_lifetime{2000};
// A rewrite can be undone for this long (30 s exactly still can).
inline constexpr std::int64_t k_undo_window_ms = 30'000;

// The translation menu's size and its gap above the language pill.
inline constexpr double k_translate_menu_width = 180;
inline constexpr double k_translate_menu_height = 196;
inline constexpr double k_translate_menu_gap = 8;

// ---- Slots ----

// LAST_REWRITE: when the latest prompt rewrite was pasted (monotonic ms)
// and into which window, if known.
struct RewriteRecord {
    std::int64_t at_ms = 0;
    std::optional<std::string> window_key;
    bool operator==(const RewriteRecord&) const = default;
};
lib::Guarded<std::optional<RewriteRecord>>& last_rewrite();
// REWRITE_CONTEXT: the screen context the prompt panel may fetch.
lib::Guarded<std::optional<std::string>>& rewrite_context();
// TRANSLATE_MENU_RETURN: the window in front when the menu opened.
lib::Guarded<std::optional<std::string>>& translate_menu_return();
// REWRITE_PROMPT_RETURN: the window the rewrite prompt was opened over
// (the hotkey state machine fills it when it opens the prompt).
lib::Guarded<std::optional<std::string>>& rewrite_prompt_return();
// TRANSLATE_PREVIEW_RETURN: the window the translation preview gives the
// focus back to when it closes.
lib::Guarded<std::optional<std::string>>& translate_preview_return();
// Takes the slot's value, leaving it empty.
std::optional<std::string> take_slot(lib::Guarded<std::optional<std::string>>& slot);

// ---- Flows (each on a thread of its own) ----

// The instant rewrite: copy, rewrite with the lean request, paste over the
// selection. `token` is the session token without its tag; `target` the
// window that was in front at the combination.
void rewrite_flow(vesk::shell::AppHandle app, api::HttpClient client, std::string token,
                  std::optional<std::string> target);
// Copies the selection and opens the prompt panel with it; the return
// target is already in REWRITE_PROMPT_RETURN.
void open_rewrite_prompt_flow(vesk::shell::AppHandle app);
// Closes a prompt that was opened with nothing to rewrite, 2 s later.
void rewrite_prompt_window_thread(vesk::shell::AppHandle app);
// Copies, translates into the active pair's target ("English" without a
// pair) and shows the preview. `api_key` is the stored session value as it is.
void translate_flow(vesk::shell::AppHandle app, std::string api_key, api::HttpClient client);

// ---- Command bodies ----

// `rewrite_text`: rewrites with the full request and pastes the answer into
// the window the user came from; answers the answer text.
Result<std::string> rewrite_text(const vesk::shell::AppHandle& app, lib::AppState& state, const std::string& text,
                                 const std::string& instruction, const std::optional<std::string>& screen_context);
// `open_rewrite_prompt`: the prompt for a text of the history screen.
Status open_rewrite_prompt(const vesk::shell::AppHandle& app, const std::string& text);
// `show_translate_menu`: opens the menu above the language pill, or closes it.
Status show_translate_menu(const vesk::shell::AppHandle& app);
// `undo_rewrite`: undoes the last prompt rewrite within 30 s. Blocks for
// the focus return and the key strokes.
Status undo_rewrite();
// `close_rewrite_prompt`, `close_translate_menu`, `close_translate_preview`:
// hide a visible panel and give the focus back to the window the user left;
// a hidden or missing panel leaves its slot alone. The focus return runs on
// a thread of its own, so the main thread is not held while it waits.
void close_rewrite_prompt(const vesk::shell::AppHandle& app);
void close_translate_menu(const vesk::shell::AppHandle& app);
void close_translate_preview(const vesk::shell::AppHandle& app);
// `get_translate_preview`: [original, translation] taken out of its slot, or null.
Json take_translate_preview();

// Whether the two texts have the same words in the same order (split at
// Unicode white space, compared byte for byte).
bool same_words(std::string_view a, std::string_view b);

// Attaches rewrite_text, open_rewrite_prompt, show_translate_menu,
// get_rewrite_text, get_rewrite_context, close_rewrite_prompt,
// close_translate_menu, undo_rewrite, get_translate_preview and
// close_translate_preview to the dispatcher.
void register_rewrite_flow_commands();

}  // namespace vesk_lib::hotkey
