/*
 * Rewrites or translates the user's selected text and brings the answer back, by paste, clipboard
 * or preview panel. The flows copy the selection, make the request and finish with a cue and an
 * event; the commands at the end let the pages drive the prompt, the menu, the preview and the
 * undo. They share process-wide guarded slots. The return slots hold the window to give the focus
 * back to, and taking a key empties its slot, so only one closer acts on it. rewrite_text leaves a
 * record of each applied rewrite, which undo_rewrite uses up.
 */
#include "dictation/rewrite_flows.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/service.h"
#include "dictation/service_requests.h"
#include "session/session.h"
#include "util/detached_thread.h"
#include "injector/insertion.h"
#include "surfaces/cues.h"
#include "app/dispatcher.h"
#include "surfaces/panels.h"
#include "logging.h"
#include "util/clock.h"
#include "util/text.h"
#include "util/unicode_class.h"
#include "windows/desktop_functions.h"

namespace vesk_lib::hotkey {
namespace {

namespace inj = injector::linux;
using vesk::shell::Answer;
using vesk::shell::AppHandle;

// Missing text and text of whitespace alone count the same. After a false answer the caller may
// dereference the optional.
bool blank(const std::optional<std::string>& text) { return !text || text::trim_unicode(*text).empty(); }

// Shows the prompt; with nothing to rewrite it closes itself after a moment.
Status show_rewrite_prompt(const AppHandle& app, const std::string& text) {
    auto shown = lib::open_rewrite_prompt_window(app, text);
    // The timer starts only if the window really opened, and waits on its own thread so that the
    // caller can return at once.
    if (shown && text::trim_unicode(text).empty())
        spawn_detached_thread([app] { rewrite_prompt_window_thread(app); });
    return shown;
}

// Splits at Unicode whitespace, so runs of it and blanks at the ends give no empty words. The
// views point into `text`, which must outlive them. For " hi you", start becomes 1, the space at 3
// closes "hi", start becomes 4, and "you" is added after the loop.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = std::string_view::npos;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto ch = text::utf8_char_at(text, pos);
        if (text::is_unicode_space(ch.cp)) {
            if (start != std::string_view::npos) out.push_back(text.substr(start, pos - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = pos;
        }
        // Steps by the character's length in bytes, so a multi-byte character is never cut.
        pos += ch.length;
    }
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

// Sent once a flow has found a selection to work on, whether it then succeeds or fails. The
// payload is empty because the text itself travels by paste or preview.
void emit_flow_complete(const AppHandle& app) { app.emit(k_transcription_complete_event, Json("")); }

// Hides the prompt and leaves the answer on the clipboard, telling the
// pages it went nowhere; answers the answer, or the clipboard's error.
Result<std::string> leave_on_clipboard(const AppHandle& app, const vesk::shell::Window& prompt,
                                       const std::string& answer) {
    lib::hide_window(prompt);
    if (auto left = inj::emit_paste_result(app, answer); !left) return fail(left.error());
    return answer;
}

// Hides a visible panel and gives the focus back to the window remembered in `slot`. A panel that
// is not visible leaves the slot untouched, and an empty slot means there is no focus to return.
void close_panel(const AppHandle& app, const char* label, lib::Guarded<std::optional<std::string>>& slot) {
    auto panel = lib::visible_window(app, label);
    if (!panel) return;
    lib::hide_window(*panel);
    // Taken here and not on the detached thread, so a key stored for a panel opened again in the
    // meantime is not used up by this close.
    auto key = take_slot(slot);
    if (!key) return;
    // The focus return waits up to about half a second; the main thread,
    // where these commands run, must not wait with it.
    spawn_detached_thread([app, key] { lib::restore_focus_after_panel(app, key); });
}

}  // namespace

// The static is built on the first call, which C++ makes thread-safe, and each caller gets the
// same slot. It holds the latest applied rewrite until an undo takes it.
lib::Guarded<std::optional<RewriteRecord>>& last_rewrite() {
    static lib::Guarded<std::optional<RewriteRecord>> slot;
    return slot;
}

lib::Guarded<std::optional<std::string>>& rewrite_context() {
    static lib::Guarded<std::optional<std::string>> slot;
    return slot;
}

// The window that was in front before the translate menu opened.
lib::Guarded<std::optional<std::string>>& translate_menu_return() {
    static lib::Guarded<std::optional<std::string>> slot;
    return slot;
}

// Taken by rewrite_text, by close_rewrite_prompt or by the empty prompt's timer, whichever comes
// first. When it is empty, rewrite_text falls back to the last external window.
lib::Guarded<std::optional<std::string>>& rewrite_prompt_return() {
    static lib::Guarded<std::optional<std::string>> slot;
    return slot;
}

lib::Guarded<std::optional<std::string>>& translate_preview_return() {
    static lib::Guarded<std::optional<std::string>> slot;
    return slot;
}

// Reads and clears in one hold of the guard, so two threads closing the same panel cannot both get
// the key.
std::optional<std::string> take_slot(lib::Guarded<std::optional<std::string>>& slot) {
    return slot.with([](std::optional<std::string>& value) { return std::exchange(value, std::nullopt); });
}

// Only spacing is ignored: "a  b" equals "a b" followed by a line break, while case and
// punctuation still count.
bool same_words(std::string_view a, std::string_view b) { return words(a) == words(b); }

// ---- Flows ----

void rewrite_flow(AppHandle app, api::HttpClient client, std::string token, std::optional<std::string> target) {
    const auto selection = inj::copy_selection();
    if (blank(selection)) {
        log::info(k_hotkey_log_target, "{}", k_no_selection_log);
        lib::play_cue(app, "error");
        return;
    }
    // No screen context can be read on this desktop.
    const std::string screen_context;
    // Only the sizes in bytes are logged, not the selected text.
    log::info(k_hotkey_log_target, fmt::runtime(k_instant_log), selection->size(), screen_context.size());

    auto answer = api::rewrite_selection_request(client, token, *selection, screen_context);
    if (!answer) {
        log::warn(k_hotkey_log_target, fmt::runtime(k_api_error_log), answer.error());
        lib::play_cue(app, "error");
    } else if (answer->empty()) {
        // An empty answer counts as a failure. Nothing is pasted, so the selection stays as it
        // was.
        log::warn(k_hotkey_log_target, "{}", k_empty_result_log);
        lib::play_cue(app, "error");
    } else {
        log::info(k_hotkey_log_target, fmt::runtime(k_result_log), answer->size());
        if (target) {
            (void)win::refocus_previous_window(*target);
            // The paste goes to whatever has the focus, so the window switch needs time to take
            // effect first.
            clock::sleep_for(k_focus_settle);
        }
        // The user sees the outcome in the field; a failed paste leaves the
        // answer on the clipboard and is not reported separately.
        (void)inj::paste_text_into_focus(*answer);
        lib::play_cue(app, "done");
    }
    emit_flow_complete(app);
}

void open_rewrite_prompt_flow(AppHandle app) {
    // Cleared first, so the page cannot read the context of an earlier prompt.
    rewrite_context().set(std::nullopt);
    // A failed copy is not an error here: the prompt opens with empty text, which also starts its
    // closing timer.
    const auto selection = inj::copy_selection();
    log::info(k_hotkey_log_target, fmt::runtime(k_prompt_selected_log), selection ? selection->size() : 0);
    (void)show_rewrite_prompt(app, selection.value_or(""));
}

// Closes a prompt that was opened with nothing to rewrite. If the user has closed it by then,
// neither window nor slot is touched. The focus return may block here, since this already runs on
// a thread of its own.
void rewrite_prompt_window_thread(AppHandle app) {
    clock::sleep_for(k_empty_prompt_lifetime);
    auto prompt = lib::visible_window(app, lib::k_rewrite_prompt_label);
    if (!prompt) return;
    lib::hide_window(*prompt);
    lib::restore_focus_after_panel(app, take_slot(rewrite_prompt_return()));
}

void translate_flow(AppHandle app, std::string api_key, api::HttpClient client) {
    const auto selection = inj::copy_selection();
    if (blank(selection)) {
        log::info(k_hotkey_log_target, "{}", k_translate_no_selection_log);
        app.emit(k_recording_error_event, Json(std::string(k_select_to_translate)));
        return;
    }
    // The second half of the chosen pair is the target: {"de", "en"} translates into "en". It is
    // copied out while the guard is held, because the pair may change afterwards.
    const std::string target = api::translate_pair_slot().with([](const api::TranslatePair& pair) {
        return pair ? pair->second : std::string(api::k_default_translate_target);
    });
    log::info(k_hotkey_log_target, fmt::runtime(k_translate_selected_log), selection->size(), target);
    // From here on the pages show work in progress, so each way out below has to send the
    // completion event.
    app.emit(k_recording_processing_event, nullptr);

    const auto token = auth::session_token_of(api_key);
    if (!token) {
        lib::play_cue(app, "error");
        emit_flow_complete(app);
        return;
    }
    auto translation = api::translate_selection_request(client, *token, *selection, target);
    if (!translation) {
        log::warn(k_hotkey_log_target, fmt::runtime(k_translate_error_log), translation.error());
        lib::play_cue(app, "error");
    } else if (translation->empty()) {
        lib::play_cue(app, "error");
    } else {
        (void)lib::show_translate_preview(app, *selection, *translation);
        lib::play_cue(app, "done");
    }
    emit_flow_complete(app);
}

// ---- Commands ----

Result<std::string> rewrite_text(const AppHandle& app, lib::AppState& state, const std::string& text,
                                 const std::string& instruction, const std::optional<std::string>& screen_context) {
    auto answer = api::request_rewrite(state, text, instruction, screen_context);
    if (!answer) return fail(answer.error());

    // The prompt is looked up after the request because the user may close it while waiting. That
    // cancels the rewrite: the answer is dropped, and the slot is emptied so that a later prompt
    // does not inherit the key.
    auto prompt = lib::visible_window(app, lib::k_rewrite_prompt_label);
    if (!prompt) {
        log::info(k_hotkey_log_target, "{}", k_prompt_closed_log);
        rewrite_prompt_return().set(std::nullopt);
        return fail(std::string(k_cancelled));
    }

    // `stored` decides further down whether the answer replaces a selection or continues typed
    // text; `target` is the window an undo has to go back to.
    const auto stored = take_slot(rewrite_prompt_return());
    std::optional<std::string> target = stored;
    if (stored) {
        log::info(k_hotkey_log_target, fmt::runtime(k_restoring_focus_log), *stored);
        (void)win::refocus_previous_window(*stored);
        clock::sleep_for(k_focus_settle);
    } else {
        // The panel is in front, so only the window remembered before it counts.
        const auto remembered = inj::last_external_window_key();
        // With no remembered window, or only this program's own, there is nowhere to paste.
        if (!remembered || *remembered == win::own_app_id()) return leave_on_clipboard(app, *prompt, *answer);
        log::info(k_hotkey_log_target, fmt::runtime(k_restoring_focus_log), *remembered);
        // Pasting after a failed switch could put the text into the wrong window, so the clipboard
        // gets it instead.
        if (!win::refocus_previous_window(*remembered)) return leave_on_clipboard(app, *prompt, *answer);
        clock::sleep_for(k_focus_settle);
        target = remembered;
    }

    lib::hide_window(*prompt);
    log::info(k_hotkey_log_target, "{}", k_prompt_hidden_log);
    // Waits once more, so that hiding the prompt has taken effect before the paste.
    clock::sleep_for(k_focus_settle);

    // An answer that differs only in spacing is not pasted, yet the call succeeds. last_rewrite
    // stays as it was, so an undo still refers to the rewrite before.
    if (same_words(*answer, text)) {
        log::info(k_hotkey_log_target, "{}", k_unchanged_log);
        app.emit(k_rewrite_unchanged_event, nullptr);
        return *answer;
    }

    // Into the window the prompt was opened over the answer replaces the
    // selection as it is; elsewhere it continues what was typed there.
    const std::string to_paste = stored ? *answer : inj::apply_insertion_spacing(inj::last_insertion_char(), *answer);
    // A failed paste returns before the record is written, so this rewrite leaves nothing to undo.
    if (auto pasted = inj::paste_text_into_focus(to_paste); !pasted)
        return fail(fmt::format(fmt::runtime(k_inject_error), pasted.error()));
    // Remembered only for continued text, whose last character decides the spacing of the next
    // insertion.
    if (!stored) inj::remember_last_insertion(to_paste);
    lib::play_cue(app, "done");
    // The monotonic clock is used because the undo measures an age, which a change of the system
    // time must not distort.
    last_rewrite().set(RewriteRecord{clock::monotonic_ms(), target});
    app.emit(k_rewrite_applied_event, nullptr);
    return *answer;
}

// A prompt opened by command has no window to return to, so an old key is dropped and rewrite_text
// will use the last external window.
Status open_rewrite_prompt(const AppHandle& app, const std::string& text) {
    rewrite_prompt_return().set(std::nullopt);
    return show_rewrite_prompt(app, text);
}

Status show_translate_menu(const AppHandle& app) {
    // The command works as a toggle: called while the menu is visible, it only hides it.
    if (auto menu = lib::visible_window(app, lib::k_translate_menu_label)) {
        lib::hide_window(*menu);
        return {};
    }
    // Read before the menu is shown, since afterwards the menu itself would be in front.
    const auto front = win::frontmost_window_key();

    // The overlay's monitor geometry is preferred, the pill window's own position is the fallback,
    // and without either the menu is not opened.
    std::optional<vesk::platform::LogicalPosition> anchor = lib::overlay_monitor_geometry(app);
    if (!anchor) {
        auto pill = app.window(lib::k_recording_overlay_label);
        if (!pill) return fail(std::string(k_no_overlay_anchor));
        anchor = pill->position();
        if (!anchor) return fail(std::string(k_no_overlay_anchor));
    }
    // Centres the menu over the pill and puts it above by the gap. With an anchor at (500, 800), a
    // pill 100 wide and a menu of 200 by 300 with a gap of 8, x is 500 + 50 - 100 = 450 and y is
    // 800 - 300 - 8 = 492.
    const double x = anchor->x + lib::lang_pill_width() / 2 - k_translate_menu_width / 2;
    const double y = anchor->y - k_translate_menu_height - k_translate_menu_gap;

    auto menu = lib::show_panel_window(app, lib::k_translate_menu_label, k_translate_menu_width,
                                       k_translate_menu_height, x, y);
    if (!menu) return fail(fmt::format(fmt::runtime(k_translate_menu_error), menu.error()));
    log::info(k_hotkey_log_target, fmt::runtime(k_translate_menu_log), x, y);
    menu->set_focus();
    // Stored only once the menu is open, so a failed opening does not change the slot.
    translate_menu_return().set(front);
    return {};
}

Status undo_rewrite() {
    // Takes the record out before any check, so a rewrite can be undone once at most, and an
    // attempt that comes too late uses it up as well.
    const auto record = last_rewrite().with([](std::optional<RewriteRecord>& r) { return std::exchange(r, std::nullopt); });
    if (!record) return fail(std::string(k_nothing_to_undo));
    const std::int64_t elapsed = std::max<std::int64_t>(0, clock::monotonic_ms() - record->at_ms);
    // The limit itself still counts as in time: with a window of 10000 ms, an age of 10000 passes
    // and 10001 is refused.
    if (elapsed > k_undo_window_ms) return fail(std::string(k_too_late_to_undo));
    if (record->window_key) {
        (void)win::refocus_previous_window(*record->window_key);
        // The undo acts on the focused window, so the one pasted into must be in front again
        // first.
        clock::sleep_for(k_focus_settle);
    }
    log::info(k_hotkey_log_target, "{}", k_undo_log);
    return inj::undo_last_paste();
}

void close_rewrite_prompt(const AppHandle& app) { close_panel(app, lib::k_rewrite_prompt_label, rewrite_prompt_return()); }

void close_translate_menu(const AppHandle& app) { close_panel(app, lib::k_translate_menu_label, translate_menu_return()); }

void close_translate_preview(const AppHandle& app) {
    close_panel(app, lib::k_translate_preview_label, translate_preview_return());
}

// Hands out the stored pair once, as a two-element array; a second call without a new preview gets
// null.
Json take_translate_preview() {
    const auto pair = lib::translate_preview_slot().with(
        [](lib::TranslatePreview& p) { return std::exchange(p, std::nullopt); });
    if (!pair) return nullptr;
    return Json::array({pair->first, pair->second});
}

void register_rewrite_flow_commands() {
    // Captures nothing and is copied into the handlers, which are still called after this function
    // has returned.
    auto answer_of = [](const Status& status) { return status ? Answer::ok(nullptr) : Answer::error(status.error()); };

    lib::register_command("rewrite_text", [](lib::CommandCall& call) {
        auto answer = rewrite_text(call.app(), call.state<lib::AppState>(), call.text("text"), call.text("instruction"),
                                   call.opt_text("screenContext"));
        return answer ? Answer::ok(Json(*answer)) : Answer::error(answer.error());
    });
    lib::register_command("open_rewrite_prompt", [answer_of](lib::CommandCall& call) {
        return answer_of(open_rewrite_prompt(call.app(), call.text("text")));
    });
    lib::register_command("show_translate_menu",
                          [answer_of](lib::CommandCall& call) { return answer_of(show_translate_menu(call.app())); });
    lib::register_command("undo_rewrite", [answer_of](lib::CommandCall&) { return answer_of(undo_rewrite()); });
    // Takes the text out of its slot although the name says get, so a page that asks twice
    // receives null the second time.
    lib::register_command("get_rewrite_text", [](lib::CommandCall&) {
        auto text = take_slot(lib::rewrite_text_slot());
        return Answer::ok(text ? Json(*text) : Json(nullptr));
    });
    // Reads without clearing, so the context can be asked for again until the next prompt flow
    // resets it.
    lib::register_command("get_rewrite_context", [](lib::CommandCall&) {
        auto context = rewrite_context().get();
        return Answer::ok(context ? Json(*context) : Json(nullptr));
    });
    // The close commands answer ok even when no panel was visible, because closing reports no
    // result.
    lib::register_command("close_rewrite_prompt", [](lib::CommandCall& call) {
        close_rewrite_prompt(call.app());
        return Answer::ok(nullptr);
    });
    lib::register_command("close_translate_menu", [](lib::CommandCall& call) {
        close_translate_menu(call.app());
        return Answer::ok(nullptr);
    });
    lib::register_command("close_translate_preview", [](lib::CommandCall& call) {
        close_translate_preview(call.app());
        return Answer::ok(nullptr);
    });
    // This one also empties its slot, through take_translate_preview.
    lib::register_command("get_translate_preview", [](lib::CommandCall&) { return Answer::ok(take_translate_preview()); });
}

}  // namespace vesk_lib::hotkey
