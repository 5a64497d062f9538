#pragma once
// Crashes as "panic" events: an exception that reaches std::terminate, a
// fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) or an exception
// escaping one of our threads (util/thread_entry.h) records one event with
// the thread's name, where it happened and the application's own backtrace
// lines, then hands the crash to whatever handler was installed before, so
// the process still dies as it would have (core dump, sanitizer report).
//
// Threading: the handlers run on the crashing thread. They take the queue
// lock only through record_event (at most 200 ms, nothing when the thread
// holds it already) and record at most one event per process.

#include <cstdint>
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

// Installs the terminate handler and the fatal-signal handlers, keeping the
// ones installed before to call after recording. Safe to call again: later
// calls change nothing.
void install_panic_hook();

}  // namespace vesk_lib::diagnostics
