#pragma once
// The CLIPBOARD (or the PRIMARY) selection of an X display as the
// clipboard facility.
//
// The clipboard has a connection of its own and a hidden window. One thread
// makes every X call on that connection: it answers other programs'
// SelectionRequests while we own the selection, drops our content on
// SelectionClear, and runs the reads and writes that callers hand it.
//
// Formats. Text is offered as UTF8_STRING, "text/plain;charset=utf-8",
// TEXT (UTF-8 as well) and STRING (Latin-1, other characters as "?"); a
// file list as "text/uri-list" and GNOME's copied-files target; an
// image as "image/png". TARGETS, TIMESTAMP and MULTIPLE (several targets
// in one request, as clipboard managers ask) are answered for every
// content. Content larger than one request goes out, and comes in, through
// the INCR protocol.
//
// Reads ask the owner for TARGETS and convert the best format offered, with
// a time-out of about a second that every incoming INCR chunk renews. While
// we own the selection a read answers our own content directly. Writes take
// ownership with a server timestamp; they succeed only when the server then
// names our window as the owner.
//
// As always on X11, what we wrote stays on the clipboard only while this
// process owns the selection: it is gone when the process exits. So
// put_back() hands the content to a holder process (x11_selection_holder.h)
// where one is configured, and writes it here only when that fails; and
// hand_over() first asks the desktop's clipboard manager to save what we
// own (ICCCM: convert CLIPBOARD_MANAGER to SAVE_TARGETS, then serve its
// requests until it answers or about two seconds pass), and hands it to a
// holder when there is no manager or it does not answer. PRIMARY has no
// manager; it goes straight to a holder. A put_back() that must not replace
// a newer copy checks the owner and takes the selection under a server
// grab, so no other program's copy can come between.
//
// Threading: every member is safe from any thread; calls queue on the
// clipboard's thread and block until it has answered them.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clipboard.h"

namespace vesk::platform {

// GNOME's target for copied files: "copy" or "cut", then one URI a line.
inline constexpr const char* k_x11_gnome_files_target = "x-special/gnome-copied-files";

// The facility's error texts.
inline constexpr const char* k_x11_clipboard_no_format =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";
inline constexpr const char* k_x11_clipboard_held =
    "The native clipboard is not accessible due to being held by another party.";
inline constexpr const char* k_x11_clipboard_conversion =
    "The image or the text that was about the be transferred to/from the clipboard could not be converted to the "
    "appropriate format.";
// Followed by the cause.
inline constexpr const char* k_x11_clipboard_unknown_prefix = "Unknown error while interacting with the clipboard: ";

enum class X11Selection : std::uint8_t { Clipboard, Primary };

struct X11ClipboardOptions {
    std::string display_name;  // DISPLAY when empty
    X11Selection selection = X11Selection::Clipboard;
    // The holder's program and leading arguments (its flag among them).
    // Empty: none, so put_back() writes in this process and hand_over()
    // can only ask the clipboard manager.
    std::vector<std::string> holder_command;
};

// Opens the display named by `display_name` (DISPLAY when empty); null when
// it cannot be opened.
std::shared_ptr<Clipboard> make_x11_clipboard(const std::string& display_name = {});
std::shared_ptr<Clipboard> make_x11_clipboard(const X11ClipboardOptions& options);

// The holder process's work (run_selection_holder): takes the selection
// with the content, unless `only_from` is not 0 and that window no longer
// owns it; tells `answer` the outcome (k_holder_held, k_holder_taken or an
// error line), then serves the selection until another program takes it.
// Answers the process's exit code.
int hold_x11_selection(X11Selection selection, const std::string& display_name, const ClipboardContent& content,
                       std::uint64_t only_from, const std::function<void(std::string_view answer)>& answer);

}  // namespace vesk::platform
