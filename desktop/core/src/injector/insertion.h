#pragma once
// Text insertion through the clipboard and simulated key strokes: the text
// goes onto the clipboard, the paste shortcut is simulated, and the user's
// clipboard is put back a little later. The same machinery copies the
// user's selection, pastes the last text again, undoes with a simulated
// Ctrl+Z, and serves the `paste_text` command of the history screen.
//
// Every simulated stroke first tells the key hook to ignore it
// (hotkey::announce_synthetic_stroke). Terminals paste with Shift+Insert;
// most X11 terminals (xterm, VTE terminals, Konsole, kitty, Alacritty,
// urxvt) paste the PRIMARY selection on it rather than the clipboard, so a
// terminal paste puts the text on both and gives PRIMARY back afterwards
// too; a copy of a terminal's selection reads PRIMARY, which holds it.
//
// The user's clipboard is never lost to a paste: it goes back only while
// it still holds our text (a copy the user made since is newer and stays),
// the facility keeps what it puts back in a holder process that outlives
// ours, and release_clipboard() at exit hands on whatever we still hold.
//
// Serialisation. An insertion holds the clipboard from its snapshot until
// its restore has run (the restore runs on a thread of its own, 500 ms or
// 1 s later); the next insertion, re-paste or copy of the selection waits
// for that before it takes its own snapshot. Without this, an insertion
// that started inside an earlier one's restore delay would save the
// earlier inserted text as "the user's clipboard" and put it back, losing
// the user's content. A "nowhere" result's clipboard write waits the same
// way, so a pending restore cannot overwrite the text the user is told to
// paste.
//
// Threading: every operation blocks its caller with fixed sleeps (through
// the clock seam) and must not run on the main thread. The clipboard handle
// is locked for one clipboard operation at a time, never across a sleep or
// a stroke; the last paste and the last insertion are locked only to copy a
// value in or out (last_insertion_char also asks for the foreground window
// while it holds the last insertion). No two of these locks are held
// together; the insertion serialisation is taken before any of them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "platform/clipboard.h"
#include "shell/app.h"
#include "util/result.h"

namespace vesk_lib::injector::linux {

inline constexpr std::string_view k_log_target = "vesk_lib::injector::linux";

// Error texts.
inline constexpr std::string_view k_nothing_to_paste = "Nothing to paste";
inline constexpr std::string_view k_command_nothing_to_paste = "nothing to paste";
inline constexpr std::string_view k_no_transcript = "No transcript to paste";
inline constexpr std::string_view k_clipboard_unavailable = "clipboard unavailable";
inline constexpr std::string_view k_clipboard_set_failed = "clipboard set failed: {}";
inline constexpr std::string_view k_no_focused_window =
    "Could not tell which window is focused, so nothing was typed. The text is on the clipboard — paste it yourself.";
inline constexpr std::string_view k_key_event_failed = "failed to simulate key event";
inline constexpr std::string_view k_undo_refused = "Press Ctrl+Z in the app to undo the rewrite.";
inline constexpr std::string_view k_spawn_failed = "failed to spawn thread";

// Log lines.
inline constexpr std::string_view k_restored_log = "[injector] clipboard restored ({})";
inline constexpr std::string_view k_restore_failed_log = "[injector] clipboard restore ({}) failed: {}";
inline constexpr std::string_view k_restore_skipped_log =
    "[injector] clipboard restore ({}) skipped: another program took the clipboard since the paste";
inline constexpr std::string_view k_primary_restored_log = "[injector] primary selection restored ({})";
inline constexpr std::string_view k_primary_restore_failed_log = "[injector] primary selection restore ({}) failed: {}";
inline constexpr std::string_view k_primary_restore_skipped_log =
    "[injector] primary selection restore ({}) skipped: another program took it since the paste";
inline constexpr std::string_view k_stroke_failed_log = "[injector] key stroke {} {} failed: {}";
inline constexpr std::string_view k_keys_still_held_log = "[rewrite] shortcut keys still held after 2 s, copying anyway";
inline constexpr std::string_view k_copy_failed_log = "[rewrite] simulate Ctrl+C failed: {}";
inline constexpr std::string_view k_not_verifiable_log = "[ax_bg] field not readable — paste not verifiable";
inline constexpr std::string_view k_field_unreadable_log = "[ax_bg] couldn't read focused field";
inline constexpr std::string_view k_paste_goes_to_log = "[focus] paste goes to {}";
inline constexpr std::string_view k_paste_text_cmd_log = "[cmd] paste_text";

inline constexpr const char* k_paste_result_event = "paste-result";

// The waits are part of the behaviour: applications need them to see the
// keys of a copy or an undo, the released modifiers, and the clipboard put
// back only after the paste has read it. A paste waits for nothing between
// the clipboard and its keys: the write returns once the server has made us
// the owner, each stroke once the server has taken it, and the server hands
// the owner change and the keys on in that order, so the window that reads
// the clipboard on the keys finds our text.
inline constexpr std::chrono::milliseconds k_stroke_pause{6};
inline constexpr std::chrono::milliseconds k_paste_restore_delay{500};
inline constexpr std::chrono::milliseconds k_repaste_restore_delay{1000};
inline constexpr std::chrono::milliseconds k_modifier_poll{20};
inline constexpr int k_modifier_polls = 100;
inline constexpr std::chrono::milliseconds k_copy_settle{50};
inline constexpr std::chrono::milliseconds k_copy_read_wait{200};
inline constexpr std::chrono::milliseconds k_paste_check_wait{300};
inline constexpr std::chrono::milliseconds k_refocus_paste_wait{100};

// What the clipboard held before we wrote to it; only one format survives,
// the first that qualifies in the order of Kind.
struct ClipboardSnapshot {
    enum class Kind : std::uint8_t { Files, Text, Image, Empty };
    Kind kind = Kind::Empty;
    std::vector<std::string> files;       // Files: never empty
    std::string text;                     // Text: never empty
    vesk::platform::ClipboardImage image;  // Image

    static ClipboardSnapshot of_files(std::vector<std::string> paths);
    static ClipboardSnapshot of_text(std::string text);
    static ClipboardSnapshot of_image(vesk::platform::ClipboardImage image);
    bool operator==(const ClipboardSnapshot&) const = default;
};

// "file list", "text", "image" or "empty clipboard", as the restore logs it.
std::string_view snapshot_kind_name(ClipboardSnapshot::Kind kind);

// The process-wide clipboard handle (and PRIMARY's) is taken from the
// platform's facility on first use. The exit sequence releases them: this
// waits for a restore still pending, then has each facility hand on what
// we hold (hand_over), so the user's clipboard outlives the process. After
// that writes answer "clipboard unavailable", a snapshot is Empty, a
// restore does nothing and a copy of the selection finds nothing.
void release_clipboard();

// Pastes the text into the focused window: remembers it for re-paste,
// saves the clipboard, writes the text, simulates the paste shortcut and
// restores the clipboard 500 ms later on a thread of its own, unless
// another program took the clipboard meanwhile. After a failed write or
// shortcut the text stays on the clipboard.
Status paste_text_into_focus(const std::string& text);

// Writes the text as Unicode text.
Status set_clipboard_text(const std::string& text);

ClipboardSnapshot snapshot_clipboard();

// Writes the snapshot back (Empty as an empty text) and logs the outcome;
// UnlessTaken leaves a newer copy of another program in place.
void restore_clipboard(const ClipboardSnapshot& snapshot,
                       vesk::platform::PutBack when = vesk::platform::PutBack::Anyway);

// Ctrl+V, or Shift+Insert in a terminal; an error without a foreground window.
Status send_paste_keys();

// Pastes the last pasted text again once the combination's modifiers are
// up (2 s at most); restores the clipboard 1 s later.
Status repaste_last();

// Ctrl+Z, refused in terminals and without a foreground window.
Status undo_last_paste();

// Copies the selection of the foreground window and gives the clipboard
// back at once (in a terminal: reads PRIMARY, the terminal's selection);
// nothing when nothing is selected or anything failed.
std::optional<std::string> copy_selection();

// The text with one leading space when it continues an insertion that
// ended with `previous`: not after white space or an opening character,
// not before white space or a closing character.
std::string apply_insertion_spacing(std::optional<char32_t> previous, std::string_view text);

// The last character of the latest insertion, when it went to the window
// that is in front now.
std::optional<char32_t> last_insertion_char();

// Remembers the text's last character for the window in front (after a
// successful paste); forgets it without a window or for an empty text.
void remember_last_insertion(std::string_view text);

// The key of the last window of another program that had the front.
std::optional<std::string> last_external_window_key();

// The latest text paste_text_into_focus was given; never cleared.
std::optional<std::string> last_paste();

// Leaves the text on the clipboard and tells the pages it went nowhere.
Status emit_paste_result(const vesk::shell::AppHandle& app, const std::string& text);

// The outcome numbers of the paste check.
enum class PasteOutcome : std::uint8_t { Pasted = 0, Nowhere = 1, Sent = 2 };
std::string_view paste_outcome_name(PasteOutcome outcome);

// Whether the paste landed; this desktop cannot read the focused field, so
// always Sent.
PasteOutcome verify_paste(const std::string& inserted);

using CorrectionSlot = std::shared_ptr<lib::Guarded<std::optional<lib::CorrectionSnapshot>>>;

// The body of the thread the dictation pipeline starts after a paste:
// waits 300 ms, verifies, emits "paste-result" and clears the correction
// snapshot, so nothing is learned from a field that cannot be read.
void paste_result_check(vesk::shell::AppHandle app, std::string text, CorrectionSlot correction);

// Where a paste of the history screen or a rewrite goes.
struct PasteTarget {
    enum class Kind : std::uint8_t { InPlace, Nowhere, Refocus };
    Kind kind = Kind::Nowhere;
    std::string window_key;  // Refocus: the window to bring back
    bool operator==(const PasteTarget&) const = default;
};
PasteTarget choose_paste_target(const std::string& own_key, const std::optional<std::string>& front,
                                const std::optional<std::string>& remembered);

// The body of the `paste_text` command: pastes into the window the user
// works in, or leaves the text on the clipboard when there is none.
Status paste_text(const vesk::shell::AppHandle& app, const std::string& text);

// Attaches the body of `paste_text` to the dispatcher.
void register_injector_commands();

// Blocks until no insertion holds the clipboard, its restore included.
void wait_for_insertions();

// Forgets the last paste and takes the clipboard handle afresh on next use,
// as at start; for tests.
void reset_for_tests();

}  // namespace vesk_lib::injector::linux
