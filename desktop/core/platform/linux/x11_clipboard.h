#pragma once
// The CLIPBOARD selection of an X display as the clipboard facility.
//
// The clipboard has a connection of its own and a hidden window. One thread
// makes every X call on that connection: it answers other programs'
// SelectionRequests while we own the selection, drops our content on
// SelectionClear, and runs the reads and writes that callers hand it.
//
// Formats. Text is offered as UTF8_STRING, "text/plain;charset=utf-8",
// TEXT (UTF-8 as well) and STRING (Latin-1, other characters as "?"); a
// file list as "text/uri-list" and GNOME's copied-files target; an
// image as "image/png". TARGETS and TIMESTAMP are answered for every
// content; MULTIPLE is refused. Content larger than one request goes out,
// and comes in, through the INCR protocol.
//
// Reads ask the owner for TARGETS and convert the best format offered, with
// a time-out of about a second that every incoming INCR chunk renews. While
// we own the selection a read answers our own content directly. Writes take
// ownership with a server timestamp; they succeed only when the server then
// names our window as the owner.
//
// As always on X11, what we wrote stays on the clipboard only while this
// process owns the selection: it is gone when the process exits.
//
// Threading: every member is safe from any thread; calls queue on the
// clipboard's thread and block until it has answered them.

#include <memory>
#include <string>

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

// Opens the display named by `display_name` (DISPLAY when empty); null when
// it cannot be opened.
std::shared_ptr<Clipboard> make_x11_clipboard(const std::string& display_name = {});

}  // namespace vesk::platform
