// The process entry point: the GTK desktop and the Linux facilities.
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "startup/run.h"
#include "platform/linux/gtk_desktop.h"
#include "platform/linux/png_image.h"
#include "platform/linux/posix_program_starter.h"
#include "platform/linux/pulse_audio.h"
#include "platform/linux/secret_service.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_keyboard.h"
#include "platform/linux/x11_selection_holder.h"
#include "platform/linux/x11_window_system.h"
#include "shell/assets.h"
#include "shell/context.h"
#include "shell/process_args.h"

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
    vesk::platform::install_program_starter(vesk::platform::make_posix_program_starter());
}

}  // namespace

int main(int argc, char** argv) {
    // A holder opens no window and takes no lock: it only keeps a selection.
    if (argc > 1 && std::string_view(argv[1]) == vesk::platform::k_selection_holder_flag)
        return vesk::platform::run_selection_holder(argc, argv);
    vesk::shell::set_process_args(argc, argv);
    auto desktop = vesk::platform::make_gtk_desktop();
    if (!desktop) {
        std::fprintf(stderr, "vesk: cannot open the display (is DISPLAY set?)\n");
        return 1;
    }
    return vesk_lib::lib::run(std::move(desktop), vesk::shell::embedded_assets(), install_linux_facilities);
}
