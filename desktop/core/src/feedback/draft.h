#pragma once
// The feedback draft: the attachments collected for the next feedback
// report (at most one voice note, screenshots, at most one screen recording
// and other files), kept in memory only and lost when the process ends.
// The front end's uploads, files dropped on the main window, the voice-note
// capture and the native screen capture fill it; a send takes the whole
// draft and puts it back when it fails.
//
// Threading: one mutex guards the draft. Operations documented as "caller
// holds the lock" take the draft's items directly; every other function
// takes the lock itself, for one operation only, and never across a file
// read or a request. The drop switch is an atomic flag.
//
//   auto added = with_draft([&](FeedbackDraft& d) {
//       return add_to_draft(d, AttachmentRole::screenshot, "shot.png", "image/png", std::move(png), {}, false);
//   });

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "util/json.h"
#include "util/result.h"

namespace vesk_lib::feedback_capture {

inline constexpr std::string_view k_log_target = "vesk_lib::feedback_capture";
inline constexpr std::string_view k_draft_changed_event = "feedback-draft-changed";
inline constexpr std::string_view k_drop_failed_log = "[feedback] dropped file not added ({})";
inline constexpr std::string_view k_main_label = "main";

inline constexpr std::size_t k_max_attachments = 6;
inline constexpr std::size_t k_max_name_chars = 80;

inline constexpr std::string_view k_unsupported_type_error = "unsupported_type";
inline constexpr std::string_view k_empty_file_error = "empty_file";
inline constexpr std::string_view k_too_large_prefix = "too_large:";
inline constexpr std::string_view k_too_many_error = "too_many";
inline constexpr std::string_view k_bad_request_error = "bad_request";
inline constexpr std::string_view k_not_found_error = "not_found";
inline constexpr std::string_view k_read_error_prefix = "read: ";
// A dropped name that is no plain file: a named pipe, a device, a socket.
inline constexpr std::string_view k_not_regular_error = "read: not a regular file";
inline constexpr std::string_view k_read_failed_error = "read: other error";
inline constexpr std::string_view k_drop_thread_failed_log = "[feedback] dropped files not read: {}";

enum class AttachmentRole : std::uint8_t { voice, screenshot, recording, file };

std::string_view role_text(AttachmentRole role);

// What the front end and the report see of an attachment: all but its data.
struct AttachmentInfo {
    std::string id;  // a ULID made when the item is added
    AttachmentRole role = AttachmentRole::file;
    std::string name;  // cleaned of control characters, at most 80 characters
    std::string mime;  // as given
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> duration_ms;  // voice notes and screen recordings
    bool silent = false;                       // a voice note in which nothing was heard
};

struct Attachment {
    AttachmentInfo info;
    std::string data;
};

// The keys "id", "role", "name", "mime", "bytes", "duration_ms", "silent", in that order.
Json info_json(const AttachmentInfo& info);

struct FeedbackDraft {
    std::mutex mutex;
    std::vector<Attachment> items;  // insertion order
};

// The process-wide draft, empty at start.
FeedbackDraft& draft();

template <class F>
auto with_draft(F&& operation) {
    FeedbackDraft& d = draft();
    std::lock_guard lock(d.mutex);
    return operation(d);
}

// The largest accepted size for the type, or none when the type is not
// accepted. Compares case-sensitively.
std::optional<std::uint64_t> size_limit_for_mime(std::string_view mime);

// The type a file name's extension stands for (ASCII case ignored), or none.
std::optional<std::string> mime_for_extension(std::string_view name);

// The name as shown: control characters removed, cut to 80 characters.
std::string clean_name(std::string_view name);

// Adds one attachment and answers its description, or an error text
// ("unsupported_type", "empty_file", "too_large:N", "too_many") with the
// draft unchanged. A voice note or recording replaces the draft's earlier
// one of its role. Caller holds the lock.
Result<AttachmentInfo> add_to_draft(FeedbackDraft& draft, AttachmentRole role, std::string_view name,
                                    std::string_view mime, std::string data, std::optional<std::uint64_t> duration_ms,
                                    bool silent);

// Moves every attachment out, leaving the draft empty. Takes the lock.
std::vector<Attachment> take_draft();

// After a failed send: the taken attachments in their order, then those
// added meanwhile. No limit is checked. Caller holds the lock.
void restore_draft(FeedbackDraft& draft, std::vector<Attachment> taken);

// The descriptions in draft order. Takes the lock.
std::vector<AttachmentInfo> draft_infos();

// A copy of the first attachment with the id (byte for byte). Takes the lock.
std::optional<Attachment> copy_attachment(std::string_view id);

// Removes every attachment with the id; true when one was removed. Takes the lock.
bool remove_from_draft(std::string_view id);

// Drops every attachment. Takes the lock.
void clear_draft();

// Adds the files dropped on the main window, in the order given, and emits
// "feedback-draft-changed" with the error text of each file not added. Called
// on the main thread, which it leaves at once: the files are read on a
// thread of their own, one drop after the other. Only regular files are
// read ("read: not a regular file" for the rest), and only once their size
// is within the type's limit and the draft has room. The caller has
// checked that the feedback view takes drops.
void add_dropped_file(const vesk::shell::AppHandle& app, const std::vector<std::string>& paths);

// The parts of a raw "feedback_draft_add" call, read as the front end sends them.
std::string percent_decode_name(std::string_view value);
AttachmentRole role_from_header(std::string_view value);
std::optional<std::uint64_t> duration_from_header(std::string_view value);
// The header's value, or empty when it is missing or holds a byte other
// than a tab or printable ASCII. Names compare without ASCII case.
std::string header_value(const vesk::shell::Headers& headers, std::string_view name);

// Attaches the bodies of the draft commands.
void register_draft_commands();

// Fills the slot add_dropped_files: the files are added only while
// `drops_on` holds, the switch the feedback view turns on while it is open.
void install_drop_slot(const std::atomic<bool>& drops_on);

}  // namespace vesk_lib::feedback_capture
