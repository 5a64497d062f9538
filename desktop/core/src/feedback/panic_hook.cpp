#include "feedback/panic_hook.h"

#define UNW_LOCAL_ONLY
#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <libunwind.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "feedback/diagnostics_queue.h"
#include "util/clock.h"
#include "util/thread_entry.h"

// The handlers below run while the process is crashing. They use no lock of
// their own, and the queue lock only as a timed try (record_event). They do
// allocate (frames, names, the event), which a signal handler should not:
// that is accepted as best effort, since the process dies right after
// either way, and a crash inside the allocator ends it a little sooner.

namespace vesk_lib::diagnostics {
namespace {

constexpr std::size_t k_frame_limit = 64;
constexpr std::size_t k_symbol_bytes = 1024;
// Frames of the terminate path above the code that ended in it lie within
// this many frames of the handler.
constexpr std::size_t k_terminate_path_depth = 16;

constexpr std::array<std::pair<int, std::string_view>, 5> k_fatal_signals{{
    {SIGSEGV, "SIGSEGV"},
    {SIGBUS, "SIGBUS"},
    {SIGFPE, "SIGFPE"},
    {SIGILL, "SIGILL"},
    {SIGABRT, "SIGABRT"},
}};

// The terminate path's own functions, as they show in a backtrace.
constexpr std::array<std::string_view, 7> k_terminate_path{
    "__cxxabiv1::", "std::terminate", "__cxa_", "__gxx_personality", "_Unwind_", "__gnu_cxx::", "::on_terminate",
};

std::atomic<bool> g_installed{false};
// Set by the first crash reported: one crash can pass through several
// handlers (a terminate handler that aborts raises SIGABRT), and only the
// first records.
std::atomic<bool> g_reported{false};
std::terminate_handler g_previous_terminate = nullptr;
std::array<struct sigaction, NSIG> g_previous_actions{};

std::string demangled(const char* name) {
    int status = 0;
    char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || plain == nullptr) return name;
    std::string text(plain);
    std::free(plain);
    return text;
}

std::string base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

Frame frame_at(unw_cursor_t& cursor) {
    Frame frame;
    unw_word_t ip = 0;
    unw_get_reg(&cursor, UNW_REG_IP, &ip);
    std::array<char, k_symbol_bytes> name{};
    unw_word_t symbol_offset = 0;
    const int named = unw_get_proc_name(&cursor, name.data(), name.size(), &symbol_offset);
    if ((named == 0 || named == -UNW_ENOMEM) && name[0] != '\0') frame.symbol = demangled(name.data());
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(ip), &info) != 0) {
        if (info.dli_fname != nullptr && info.dli_fname[0] != '\0') frame.module = base_name(info.dli_fname);
        frame.offset = ip - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    }
    if (frame.module.empty()) frame.module = program_invocation_short_name;
    return frame;
}

// The frames of walk_frames' caller and above, innermost first, less the
// first skip of them.
[[gnu::noinline]] std::vector<Frame> walk_frames(std::size_t skip) {
    std::vector<Frame> frames;
    unw_context_t context;
    unw_cursor_t cursor;
    if (unw_getcontext(&context) != 0 || unw_init_local(&cursor, &context) != 0) return frames;
    frames.reserve(k_frame_limit);
    while (frames.size() < k_frame_limit && unw_step(&cursor) > 0) {
        if (skip > 0) {
            --skip;
            continue;
        }
        frames.push_back(frame_at(cursor));
    }
    return frames;
}

// The frames of the code a signal interrupted, innermost first, from the
// machine state the kernel handed the handler.
std::vector<Frame> interrupted_frames(void* signal_context) {
#if defined(__x86_64__)
    // On x86-64 libunwind's context is the kernel's ucontext_t.
    std::vector<Frame> frames;
    unw_cursor_t cursor;
    if (signal_context == nullptr ||
        unw_init_local2(&cursor, static_cast<unw_context_t*>(signal_context), UNW_INIT_SIGNAL_FRAME) != 0)
        return walk_frames(0);
    frames.reserve(k_frame_limit);
    do {
        frames.push_back(frame_at(cursor));
    } while (frames.size() < k_frame_limit && unw_step(&cursor) > 0);
    return frames;
#else
    (void)signal_context;
    return walk_frames(0);
#endif
}

bool on_terminate_path(const Frame& frame) {
    for (const auto part : k_terminate_path) {
        if (frame.symbol.starts_with(part) || (part.starts_with("::") && frame.symbol.find(part) != std::string::npos))
            return true;
    }
    return false;
}

// Leaves out the handler and the runtime's terminate path above the code
// that ended in std::terminate.
void drop_terminate_path(std::vector<Frame>& frames) {
    std::size_t end = 0;
    for (std::size_t i = 0; i < frames.size() && i < k_terminate_path_depth; ++i) {
        if (on_terminate_path(frames[i])) end = i + 1;
    }
    frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(end));
}

std::string process_name() {
    std::array<char, threads::k_thread_name_buffer + 1> name{};
    const int fd = ::open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return program_invocation_short_name;
    const ssize_t got = ::read(fd, name.data(), threads::k_thread_name_buffer);
    ::close(fd);
    if (got <= 0) return program_invocation_short_name;
    std::string text(name.data(), static_cast<std::size_t>(got));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

void report(std::string_view payload, const std::vector<Frame>& frames) {
    const std::string backtrace = render_backtrace(frames);
    const std::string location = crash_location(frames);
    const std::string message = panic_message(current_thread_name(), location, payload, backtrace);
    record_event(k_panic_kind, payload, location, message, false, static_cast<std::uint64_t>(clock::now_ms()));
}

void on_terminate() {
    if (!g_reported.exchange(true)) {
        std::string payload(k_panic_payload);
        if (const auto current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const std::exception& e) {
                payload = e.what();
            } catch (...) {
            }
        }
        auto frames = walk_frames(0);
        drop_terminate_path(frames);
        report(payload, frames);
    }
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

void on_fatal_signal(int signal, siginfo_t* info, void* context) {
    if (!g_reported.exchange(true)) {
        std::string_view name = "signal";
        for (const auto& [number, signal_name] : k_fatal_signals) {
            if (number == signal) name = signal_name;
        }
        report(name, interrupted_frames(context));
    }
    // The previous handler (the default one, or a sanitizer's) takes the
    // signal over. A signal that was sent (kill, raise, abort) is sent
    // again and arrives once this handler returns; a fault returns to the
    // faulting instruction, which faults again under the restored handler,
    // with its own address and registers.
    sigaction(signal, &g_previous_actions[static_cast<std::size_t>(signal)], nullptr);
    if (info == nullptr || info->si_code <= 0) raise(signal);
}

}  // namespace

std::vector<Frame> capture_frames() {
    auto frames = walk_frames(1);
    // Keeps the call above from becoming a jump, which would take this
    // function's frame off the stack and skip the caller's instead.
    asm volatile("" ::: "memory");
    return frames;
}

std::string render_backtrace(std::span<const Frame> frames) {
    std::string text;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Frame& frame = frames[i];
        if (i > 0) text += '\n';
        text += fmt::format("#{} {} in {}+0x{:x}", i, frame.symbol.empty() ? "??" : frame.symbol, frame.module,
                            frame.offset);
    }
    return text;
}

std::string own_lines(std::string_view backtrace) {
    std::string kept;
    std::size_t count = 0;
    while (!backtrace.empty() && count < k_own_line_limit) {
        const auto end = backtrace.find('\n');
        std::string_view line = backtrace.substr(0, end);
        backtrace = end == std::string_view::npos ? std::string_view{} : backtrace.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.find(k_own_marker) == std::string_view::npos) continue;
        if (count++ > 0) kept += '\n';
        kept += line;
    }
    return kept;
}

std::string crash_location(std::span<const Frame> frames) {
    for (const Frame& frame : frames) {
        if (frame.symbol.find(k_own_marker) != std::string::npos) return frame.symbol;
    }
    for (const Frame& frame : frames) {
        if (!frame.symbol.empty()) return frame.symbol;
        if (!frame.module.empty()) return fmt::format("{}+0x{:x}", frame.module, frame.offset);
    }
    return "unknown";
}

std::string panic_message(std::string_view thread, std::string_view location, std::string_view payload,
                          std::string_view backtrace) {
    return fmt::format("thread '{}' panicked at {}: {}\n{}", thread, location, payload, own_lines(backtrace));
}

std::string current_thread_name() {
    std::array<char, threads::k_thread_name_buffer> buffer{};
    pthread_getname_np(pthread_self(), buffer.data(), buffer.size());
    const std::string name(buffer.data());
    if (gettid() == getpid()) return name.empty() ? std::string(program_invocation_short_name) : name;
    // Linux hands a new thread its creator's name: a thread still bearing
    // it never named itself.
    const std::string_view inherited = threads::inherited_thread_name();
    const bool born_with_it = inherited.empty() ? name == process_name() : name == inherited;
    return name.empty() || born_with_it ? std::string(k_unnamed_thread) : name;
}

void install_panic_hook() {
    if (g_installed.exchange(true)) return;
    // Kept for the rest of the process: the main thread's fatal signals
    // run on it.
    static const auto* const main_alt_stack = new threads::AltStack();
    (void)main_alt_stack;
    g_previous_terminate = std::set_terminate(on_terminate);
    for (const auto& [signal, name] : k_fatal_signals) {
        struct sigaction action{};
        action.sa_sigaction = on_fatal_signal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, &g_previous_actions[static_cast<std::size_t>(signal)]);
    }
}

}  // namespace vesk_lib::diagnostics
