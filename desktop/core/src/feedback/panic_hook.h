#pragma once
// Crashes as "panic" events: an exception that reaches std::terminate, a
// fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) or an exception
// escaping one of our threads (util/thread_entry.h) records one event with
// the thread's name, where it happened and the application's own backtrace
// lines, then hands the crash to whatever handler was installed before, so
// the process still dies as it would have (core dump, sanitizer report).
//
// An exception records its event at once. A fatal signal can arrive with
// any lock held, the allocator's among them, so its handler only writes a
// fixed-size record ("crash.record" in the data folder, opened at install
// time) with write(2); the next start turns that record into the event,
// with the same fields.
//
// Threading: the handlers run on the crashing thread and record at most one
// crash per process. The terminate and thread-entry handlers take the queue
// lock only through record_event (at most 200 ms, nothing when the thread
// holds it already); the signal handler takes no lock and does not
// allocate. install_panic_hook and record_previous_crash run on the main
// thread during set-up.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk_lib::diagnostics {

inline constexpr std::string_view k_panic_kind = "panic";
inline constexpr std::string_view k_panic_payload = "panic";
inline constexpr std::string_view k_unnamed_thread = "unnamed";
inline constexpr std::string_view k_own_marker = "vesk";
inline constexpr std::size_t k_own_line_limit = 12;
inline constexpr std::string_view k_crash_record_file = "crash.record";
inline constexpr std::string_view k_crash_record_not_opened_log = "[diagnostics] crash record not opened: {}";
inline constexpr std::string_view k_crash_record_not_cleared_log = "[diagnostics] crash record not cleared: {}";

// One frame of a backtrace: the demangled symbol (empty when unknown), the
// file name of the object holding it and the address's offset in it.
struct Frame {
    std::string symbol;
    std::string module;
    std::uintptr_t offset = 0;
};

// The calling thread's frames, innermost first, starting at the caller.
std::vector<Frame> capture_frames();

// One frame a line: "#<n> <symbol> in <module>+0x<offset>".
std::string render_backtrace(std::span<const Frame> frames);

// The first 12 lines of the text that contain "vesk", joined by line feeds.
std::string own_lines(std::string_view backtrace);

// Where a crash happened: the symbol of the first frame of our own code,
// else of the first frame, else "unknown".
std::string crash_location(std::span<const Frame> frames);

// "thread '<name>' panicked at <location>: <payload>\n<own lines>".
std::string panic_message(std::string_view thread, std::string_view location, std::string_view payload,
                          std::string_view backtrace);

// The calling thread's name as pthread_setname_np set it; "unnamed" for a
// thread that still bears the name it was born with. The main thread's name
// is the process's.
std::string current_thread_name();

// The name a crash report gives a thread: its own name, or "unnamed" while it
// still bears the name it was born with (its creator's; the process's when
// that is unknown). The main thread's is the process's, else the program's.
std::string thread_label(std::string_view name, bool on_main_thread, std::string_view inherited,
                         std::string_view process, std::string_view program);

// Installs the terminate handler and the fatal-signal handlers, keeping the
// ones installed before to call after recording, and opens the data
// folder's crash record for the signal handler. Safe to call again: later
// calls change nothing.
void install_panic_hook(const std::filesystem::path& data_dir);

// Turns the crash record a previous run left in the data folder into its
// "panic" event, stamped with the time of the crash, and empties the record.
// Needs the queue loaded; a record that is absent, empty or not one this
// build wrote records nothing.
void record_previous_crash(const std::filesystem::path& data_dir);

}  // namespace vesk_lib::diagnostics
