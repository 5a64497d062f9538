#include "feedback/panic_hook.h"

#define UNW_LOCAL_ONLY
#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <libunwind.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <new>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "feedback/diagnostics_queue.h"
#include "reporting/diagnostics_switch.h"
#include "logging.h"
#include "util/clock.h"
#include "util/file_write.h"
#include "util/thread_entry.h"

// The terminate and thread-entry handlers run outside a signal and record
// the event at once (frames, names, the queue). The fatal-signal handler may
// run while the crashing thread holds the allocator's lock (glibc aborts on
// a corrupt heap with it held) or any other, so it does only what is safe in
// a signal handler: it walks the stack, reads the kernel's map of the
// process into a fixed buffer, fills one fixed-size record and writes it to
// a file opened at install time. The next start turns that record into the
// event, where allocating and reading symbols is harmless.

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

// The crash record in the data folder.
constexpr std::array<char, 8> k_record_magic{'v', 'e', 's', 'k', 'c', 'r', 's', '1'};
constexpr std::size_t k_record_modules = 16;
constexpr std::size_t k_record_path_bytes = 256;
constexpr std::size_t k_record_dev_bytes = 16;
constexpr std::uint16_t k_no_module = 0xFFFF;
constexpr std::string_view k_unknown_module = "unknown";
// One line of /proc/self/maps as the handler reads it, longer ones cut.
constexpr std::size_t k_maps_line_bytes = 512;
constexpr std::size_t k_maps_chunk_bytes = 4096;

// A mapped file one of the crash's frames lies in, named the way
// /proc/self/maps names it, so the next start can tell the same file.
struct RecordModule {
    char path[k_record_path_bytes];
    char dev[k_record_dev_bytes];
    std::uint64_t inode;
};

struct RecordFrame {
    std::uint64_t address;
    // Offset in the module's file; the address itself without a module.
    std::uint64_t file_offset;
    std::uint16_t module;
};

// Plain data only: written as it lies in memory and read back by the same
// build, which the magic, the size and the module identities check.
struct CrashRecord {
    std::array<char, 8> magic;
    std::uint32_t size;
    std::int32_t signal;
    std::int64_t time_ms;
    std::uint8_t on_main_thread;
    char thread_name[threads::k_thread_name_buffer];
    char inherited_name[threads::k_thread_name_buffer];
    char process_name[threads::k_thread_name_buffer];
    char program_name[threads::k_thread_name_buffer];
    std::uint8_t signal_frame;  // the first frame is the interrupted instruction
    std::uint32_t frame_count;
    RecordFrame frames[k_frame_limit];
    std::uint32_t module_count;
    RecordModule modules[k_record_modules];
};

std::uint64_t parse_number(std::string_view text, int base, bool& ok) {
    std::uint64_t value = 0;
    if (text.empty()) ok = false;
    for (const char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (digit < 0) {
            ok = false;
            return 0;
        }
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    }
    return value;
}

// One line of /proc/self/maps: "start-end perms offset dev inode path". The
// views point into the line.
struct MapsLine {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t offset = 0;
    std::string_view dev;
    std::uint64_t inode = 0;
    std::string_view path;
};

// The next field up to a space, and the text after the spaces that follow.
std::string_view next_field(std::string_view& text) {
    const std::size_t space = text.find(' ');
    const std::string_view field = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space);
    while (text.starts_with(' ')) text.remove_prefix(1);
    return field;
}

bool parse_maps_line(std::string_view text, MapsLine& line) {
    const std::string_view range = next_field(text);
    next_field(text);  // the permissions
    const std::string_view offset = next_field(text);
    line.dev = next_field(text);
    const std::string_view inode = next_field(text);
    line.path = text;
    const std::size_t dash = range.find('-');
    if (dash == std::string_view::npos) return false;
    bool ok = true;
    line.start = parse_number(range.substr(0, dash), 16, ok);
    line.end = parse_number(range.substr(dash + 1), 16, ok);
    line.offset = parse_number(offset, 16, ok);
    line.inode = parse_number(inode, 10, ok);
    return ok && line.start < line.end && !line.dev.empty();
}

// The one record the handler fills: static, so that a crash on a small
// alternate stack need not hold it.
CrashRecord g_record{};
std::atomic<int> g_record_fd{-1};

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

// The function a cursor stands in, demangled; empty when unwinding cannot name it.
std::string symbol_at(unw_cursor_t& cursor) {
    std::array<char, k_symbol_bytes> name{};
    unw_word_t symbol_offset = 0;
    const int named = unw_get_proc_name(&cursor, name.data(), name.size(), &symbol_offset);
    return (named == 0 || named == -UNW_ENOMEM) && name[0] != '\0' ? demangled(name.data()) : std::string();
}

// The module holding `lookup` and the offset of `ip` in it; the program's
// own name when no loaded file holds it.
void place_in_module(Frame& frame, std::uintptr_t lookup, std::uintptr_t ip) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(lookup), &info) != 0) {
        if (info.dli_fname != nullptr && info.dli_fname[0] != '\0') frame.module = base_name(info.dli_fname);
        frame.offset = ip - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    }
    if (frame.module.empty()) frame.module = program_invocation_short_name;
}

Frame frame_at(unw_cursor_t& cursor) {
    Frame frame;
    unw_word_t ip = 0;
    unw_get_reg(&cursor, UNW_REG_IP, &ip);
    frame.symbol = symbol_at(cursor);
    place_in_module(frame, static_cast<std::uintptr_t>(ip), static_cast<std::uintptr_t>(ip));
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

std::string_view signal_name(int signal) {
    for (const auto& [number, name] : k_fatal_signals) {
        if (number == signal) return name;
    }
    return "signal";
}

void report(std::string_view payload, const std::vector<Frame>& frames, std::string_view thread,
            std::uint64_t time_ms) {
    const std::string backtrace = render_backtrace(frames);
    const std::string location = crash_location(frames);
    const std::string message = panic_message(thread, location, payload, backtrace);
    record_event(k_panic_kind, payload, location, message, false, time_ms);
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
        report(payload, frames, current_thread_name(), static_cast<std::uint64_t>(clock::now_ms()));
        // The process ends before the queue's writer would save it.
        flush_queue(FlushWait::briefly);
    }
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

// ---- What the signal handler may use: no allocation, no lock. ----

void copy_text(char* target, std::size_t capacity, const char* source, std::size_t length) {
    const std::size_t n = length < capacity - 1 ? length : capacity - 1;
    std::memcpy(target, source, n);
    target[n] = '\0';
}

// The addresses of the code the signal interrupted, innermost first.
std::uint32_t interrupted_addresses(void* signal_context, RecordFrame* frames, std::uint8_t& signal_frame) {
    unw_cursor_t cursor;
    unw_context_t own_context;
    bool ready = false;
#if defined(__x86_64__)
    // On x86-64 libunwind's context is the kernel's ucontext_t.
    ready = signal_context != nullptr &&
            unw_init_local2(&cursor, static_cast<unw_context_t*>(signal_context), UNW_INIT_SIGNAL_FRAME) == 0;
#else
    (void)signal_context;
#endif
    signal_frame = ready ? 1 : 0;
    if (!ready) ready = unw_getcontext(&own_context) == 0 && unw_init_local(&cursor, &own_context) == 0;
    if (!ready) return 0;
    std::uint32_t count = 0;
    do {
        unw_word_t ip = 0;
        unw_get_reg(&cursor, UNW_REG_IP, &ip);
        frames[count++] = {static_cast<std::uint64_t>(ip), static_cast<std::uint64_t>(ip), k_no_module};
    } while (count < k_frame_limit && unw_step(&cursor) > 0);
    return count;
}

bool same_module(const RecordModule& module, const MapsLine& line) {
    return module.inode == line.inode && line.dev == std::string_view(module.dev) &&
           line.path == std::string_view(module.path);
}

// Gives every frame inside the mapping its module and file offset.
void take_maps_line(CrashRecord& record, std::string_view text) {
    MapsLine line;
    if (!parse_maps_line(text, line) || !line.path.starts_with('/')) return;
    for (std::uint32_t i = 0; i < record.frame_count; ++i) {
        RecordFrame& frame = record.frames[i];
        if (frame.module != k_no_module || frame.address < line.start || frame.address >= line.end) continue;
        std::uint32_t module = 0;
        while (module < record.module_count && !same_module(record.modules[module], line)) ++module;
        if (module == record.module_count) {
            if (module == k_record_modules) continue;
            RecordModule& added = record.modules[module];
            copy_text(added.path, sizeof added.path, line.path.data(), line.path.size());
            copy_text(added.dev, sizeof added.dev, line.dev.data(), line.dev.size());
            added.inode = line.inode;
            ++record.module_count;
        }
        frame.module = static_cast<std::uint16_t>(module);
        frame.file_offset = line.offset + (frame.address - line.start);
    }
}

// Reads the kernel's map of the process a chunk at a time into buffers on
// the stack.
void find_modules(CrashRecord& record) {
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char chunk[k_maps_chunk_bytes];
    char line[k_maps_line_bytes];
    std::size_t used = 0;
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            if (chunk[i] == '\n') {
                take_maps_line(record, std::string_view(line, used));
                used = 0;
            } else if (used < sizeof line) {
                line[used++] = chunk[i];
            }
        }
    }
    if (used > 0) take_maps_line(record, std::string_view(line, used));
    ::close(fd);
}

void write_crash_record(int signal, void* signal_context) {
    const int fd = g_record_fd.load();
    if (fd < 0 || !error_reports_on()) return;
    CrashRecord& record = g_record;
    std::memset(&record, 0, sizeof record);
    record.magic = k_record_magic;
    record.size = sizeof record;
    record.signal = signal;
    // The wall clock straight from the kernel: the clock seam may lock.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    record.time_ms = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
    record.on_main_thread = syscall(SYS_gettid) == getpid() ? 1 : 0;
    prctl(PR_GET_NAME, record.thread_name, 0, 0, 0);
    record.thread_name[sizeof record.thread_name - 1] = '\0';
    const std::string_view inherited = threads::inherited_thread_name();
    copy_text(record.inherited_name, sizeof record.inherited_name, inherited.data(), inherited.size());
    const std::size_t program_length = std::strlen(program_invocation_short_name);
    copy_text(record.program_name, sizeof record.program_name, program_invocation_short_name, program_length);
    if (const int comm = ::open("/proc/self/comm", O_RDONLY | O_CLOEXEC); comm >= 0) {
        const ssize_t got = ::read(comm, record.process_name, sizeof record.process_name - 1);
        ::close(comm);
        std::size_t length = got > 0 ? static_cast<std::size_t>(got) : 0;
        while (length > 0 && record.process_name[length - 1] == '\n') --length;
        record.process_name[length] = '\0';
    }
    record.frame_count = interrupted_addresses(signal_context, record.frames, record.signal_frame);
    find_modules(record);
    const auto* bytes = reinterpret_cast<const char*>(&record);
    std::size_t done = 0;
    while (done < sizeof record) {
        const ssize_t wrote = ::pwrite(fd, bytes + done, sizeof record - done, static_cast<off_t>(done));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        done += static_cast<std::size_t>(wrote);
    }
}

void on_fatal_signal(int signal, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    if (!g_reported.exchange(true)) write_crash_record(signal, context);
    // The previous handler (the default one, or a sanitizer's) takes the
    // signal over. A signal that was sent (kill, raise, abort) is sent
    // again and arrives once this handler returns; a fault returns to the
    // faulting instruction, which faults again under the restored handler,
    // with its own address and registers.
    sigaction(signal, &g_previous_actions[static_cast<std::size_t>(signal)], nullptr);
    if (info == nullptr || info->si_code <= 0) raise(signal);
    errno = saved_errno;
}

// ---- The next start. ----

std::vector<std::string> current_maps() {
    std::vector<std::string> lines;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) lines.push_back(std::move(line));
    return lines;
}

// The frame of an address in this process. The symbol is looked up through
// a cursor set to the address; for a return address, at the byte before it,
// which lies in the call itself and so in the calling function even when
// the call was its last instruction.
Frame frame_at_address(std::uintptr_t ip, bool return_address) {
    Frame frame;
    unw_context_t context;
    unw_cursor_t cursor;
    const std::uintptr_t lookup = return_address && ip > 0 ? ip - 1 : ip;
    if (unw_getcontext(&context) == 0 && unw_init_local(&cursor, &context) == 0 &&
        unw_set_reg(&cursor, UNW_REG_IP, static_cast<unw_word_t>(lookup)) == 0)
        frame.symbol = symbol_at(cursor);
    place_in_module(frame, lookup, ip);
    return frame;
}

// The record's frames resolved against this process: a frame in a file this
// process maps too, unchanged (same device and inode), gets its symbol.
std::vector<Frame> record_frames(const CrashRecord& record) {
    const auto maps = current_maps();
    std::vector<Frame> frames;
    frames.reserve(record.frame_count);
    for (std::uint32_t i = 0; i < record.frame_count; ++i) {
        const RecordFrame& recorded = record.frames[i];
        if (recorded.module >= record.module_count) {
            frames.push_back({"", std::string(k_unknown_module), static_cast<std::uintptr_t>(recorded.address)});
            continue;
        }
        const RecordModule& module = record.modules[recorded.module];
        std::optional<Frame> resolved;
        for (const auto& text : maps) {
            MapsLine line;
            if (!parse_maps_line(text, line) || !same_module(module, line)) continue;
            if (recorded.file_offset < line.offset || recorded.file_offset - line.offset >= line.end - line.start)
                continue;
            // Only the interrupted instruction itself is not a return address.
            resolved = frame_at_address(static_cast<std::uintptr_t>(line.start + (recorded.file_offset - line.offset)),
                                        i > 0 || record.signal_frame == 0);
            break;
        }
        if (!resolved) resolved = Frame{"", base_name(module.path), static_cast<std::uintptr_t>(recorded.file_offset)};
        frames.push_back(std::move(*resolved));
    }
    return frames;
}

std::optional<CrashRecord> read_record(std::string_view bytes) {
    if (bytes.size() != sizeof(CrashRecord)) return std::nullopt;
    CrashRecord record;
    std::memcpy(&record, bytes.data(), sizeof record);
    if (record.magic != k_record_magic || record.size != sizeof record || record.frame_count > k_frame_limit ||
        record.module_count > k_record_modules)
        return std::nullopt;
    for (char* text : {record.thread_name, record.inherited_name, record.process_name, record.program_name})
        text[threads::k_thread_name_buffer - 1] = '\0';
    for (std::uint32_t i = 0; i < record.module_count; ++i) {
        record.modules[i].path[k_record_path_bytes - 1] = '\0';
        record.modules[i].dev[k_record_dev_bytes - 1] = '\0';
    }
    return record;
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

std::string thread_label(std::string_view name, bool on_main_thread, std::string_view inherited,
                         std::string_view process, std::string_view program) {
    if (on_main_thread) return std::string(name.empty() ? program : name);
    // Linux hands a new thread its creator's name: a thread still bearing
    // it never named itself.
    const bool born_with_it = inherited.empty() ? name == process : name == inherited;
    return name.empty() || born_with_it ? std::string(k_unnamed_thread) : std::string(name);
}

std::string current_thread_name() {
    std::array<char, threads::k_thread_name_buffer> buffer{};
    pthread_getname_np(pthread_self(), buffer.data(), buffer.size());
    const bool on_main_thread = gettid() == getpid();
    return thread_label(buffer.data(), on_main_thread, threads::inherited_thread_name(),
                        on_main_thread ? std::string() : process_name(), program_invocation_short_name);
}

void install_panic_hook(const std::filesystem::path& data_dir) {
    if (g_installed.exchange(true)) return;
    // Kept for the rest of the process and never destroyed: the main
    // thread's fatal signals run on it. In static storage rather than on
    // the heap, where a pointer the compiler drops reads as a leak.
    alignas(threads::AltStack) static unsigned char main_alt_stack[sizeof(threads::AltStack)];
    ::new (static_cast<void*>(main_alt_stack)) threads::AltStack();
    // Left open for the rest of the process, for the signal handler.
    const auto record_path = data_dir / k_crash_record_file;
    const int fd = ::open(record_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) log::warn(k_queue_log_target, fmt::runtime(k_crash_record_not_opened_log), files::errno_text(errno));
    g_record_fd.store(fd);
    // libunwind sets itself up on its first walk; done here, outside a signal.
    (void)walk_frames(0);
    g_previous_terminate = std::set_terminate(on_terminate);
    for (const auto& [signal, name] : k_fatal_signals) {
        struct sigaction action{};
        action.sa_sigaction = on_fatal_signal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, &g_previous_actions[static_cast<std::size_t>(signal)]);
    }
}

void record_previous_crash(const std::filesystem::path& data_dir) {
    const auto path = data_dir / k_crash_record_file;
    const auto bytes = files::read_whole(path);
    if (!bytes || !*bytes || (*bytes)->empty()) return;
    if (const auto record = read_record(**bytes)) {
        const std::string thread = thread_label(record->thread_name, record->on_main_thread != 0,
                                                record->inherited_name, record->process_name, record->program_name);
        const auto time_ms = record->time_ms < 0 ? 0 : static_cast<std::uint64_t>(record->time_ms);
        report(signal_name(record->signal), record_frames(*record), thread, time_ms);
    }
    // Emptied only once the event is saved, so a start that dies or cannot
    // write before that finds the record again.
    if (!flush_queue()) return;
    if (::truncate(path.c_str(), 0) != 0)
        log::warn(k_queue_log_target, fmt::runtime(k_crash_record_not_cleared_log), files::errno_text(errno));
}

}  // namespace vesk_lib::diagnostics
