// The process entry point: the GTK desktop and the Linux facilities.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "startup/run.h"
#include "platform/linux/gtk_desktop.h"
#include "platform/linux/png_image.h"
#include "platform/linux/gst_screen_recorder.h"
#include "platform/linux/posix_program_starter.h"
#include "platform/linux/pulse_audio.h"
#include "platform/linux/secret_service.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_keyboard.h"
#include "platform/linux/x11_screen.h"
#include "platform/screen_recorder.h"
#include "platform/linux/x11_selection_holder.h"
#include "platform/linux/x11_window_system.h"
#include "platform/linux/web_engine_environment.h"
#include "shell/assets.h"
#include "shell/context.h"
#include "shell/process_args.h"
#include "util/free_memory.h"
#include "util/private_files.h"

namespace {

// The holder that keeps clipboard content after this process: this very
// binary, run with the holder's flag. Its path names it in process lists;
// once an upgrade has replaced the file, only the link still reaches it.
std::vector<std::string> selection_holder_command() {
    constexpr std::string_view k_self = "/proc/self/exe";
    constexpr std::string_view k_replaced = " (deleted)";
    char path[4096];
    const ssize_t n = ::readlink(k_self.data(), path, sizeof path - 1);
    std::string program = n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string(k_self);
    if (program.ends_with(k_replaced)) program = k_self;
    return {std::move(program), vesk::platform::k_selection_holder_flag};
}

void install_linux_facilities(const vesk::shell::Context& context) {
    // Without a sound server the capture reports "No input device available"
    // on each take, so the rest of the program still runs.
    vesk::platform::install_audio_host(vesk::platform::make_pulse_audio_host());
    vesk::platform::install_secret_store(vesk::platform::make_secret_store(context.identity.identifier));
    // Each X facility keeps its own connection; without a display they stay
    // empty and the features that need them report why.
    vesk::platform::install_window_system(vesk::platform::make_x11_window_system());
    vesk::platform::install_keyboard(vesk::platform::make_x11_keyboard());
    const auto holder = selection_holder_command();
    vesk::platform::install_clipboard(vesk::platform::make_x11_clipboard(
        {.selection = vesk::platform::X11Selection::Clipboard, .holder_command = holder}));
    vesk::platform::install_primary_selection(vesk::platform::make_x11_clipboard(
        {.selection = vesk::platform::X11Selection::Primary, .holder_command = holder}));
    vesk::platform::install_image_decoder(vesk::platform::make_png_decoder());
    vesk::platform::install_image_encoder(vesk::platform::make_png_encoder());
    vesk::platform::install_screen_capture(vesk::platform::make_x11_screen_capture());
    vesk::platform::install_screen_recorder(vesk::platform::make_gst_screen_recorder());
    vesk::platform::install_program_starter(vesk::platform::make_posix_program_starter());
}

// A termination signal that came before the desktop had its own handlers.
volatile sig_atomic_t g_early_quit_signal = 0;

void note_early_quit(int signo) { g_early_quit_signal = signo; }

// Until the desktop handles them, the signals that ask the program to quit
// are noted, and raised again once it does, so that one sent during the
// start ends the program through its exit sequence instead of killing it.
// A handler rather than a blocked mask: the threads that libraries start
// before main would still take a blocked signal's default action.
void note_early_quit_signals() {
    struct sigaction action {};
    action.sa_handler = note_early_quit;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaction(signo, &action, nullptr);
}

// Closes the facilities whose users have stopped: the exit has joined the
// active-window watcher and released the injector's clipboard. Each closes
// once the last call still inside it returns.
void close_stopped_facilities() {
    vesk::platform::install_clipboard(nullptr);
    vesk::platform::install_window_system(nullptr);
}

// Ends the process without running static destructors or exit handlers.
// Threads that nothing joins are still running here: the key hook blocked
// in the X server's record stream, the channel relays, the always-on
// capture, the meeting uploader and call detection, a flow that outlasted
// the exit's wait, and the toolkit's and web engine's own threads. A normal
// exit would destroy the process-wide objects they use (facility slots, the
// clock, the X error table, library state) under them. Nothing is lost by skipping it: SQLite has every committed
// change on disk and rolls an unfinished one back at the next open, the log
// writes each line through to its file, and the kernel closes connections.
[[noreturn]] void leave_process(int code) {
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // _exit skips the leak check the sanitizer runs at exit.
    __lsan_do_leak_check();
#endif
    ::_exit(code);
}

}  // namespace

int main(int argc, char** argv) {
    // A holder opens no window and takes no lock: it only keeps a selection.
    if (argc > 1 && std::string_view(argv[1]) == vesk::platform::k_selection_holder_flag)
        return vesk::platform::run_selection_holder(argc, argv);
    // Before any thread or file: everything the program creates is the user's alone.
    vesk_lib::files::keep_new_files_private();
    // The web engine's own allocator keeps a thread in each of its processes
    // that wakes several times a second to hand freed pages back, most of
    // what an idle program costs; the C library's allocator hands them back
    // without one, and the pages hold no more memory with it. Under the
    // sanitizers the engine keeps its own, whose memory the leak check
    // cannot see into.
#if !defined(__SANITIZE_ADDRESS__)
    vesk::platform::set_for_web_engine("Malloc", "1");
#endif
    vesk_lib::memory::set_up_allocator();
    // A file that reaches the user's size limit (ulimit -f) is then a failed
    // write, which each writer reports and a meeting ends on with what it
    // has, rather than a signal that kills the program mid-meeting.
    ::signal(SIGXFSZ, SIG_IGN);
    note_early_quit_signals();
    vesk::shell::set_process_args(argc, argv);
    auto desktop = vesk::platform::make_gtk_desktop();
    if (const int signo = g_early_quit_signal; signo != 0 && desktop) ::raise(signo);
    if (!desktop) {
        std::fprintf(stderr, "vesk: cannot open the display (is DISPLAY set?)\n");
        return 1;
    }
    const int code = vesk_lib::lib::run(std::move(desktop), vesk::shell::embedded_assets(), install_linux_facilities);
    close_stopped_facilities();
    leave_process(code);
}
