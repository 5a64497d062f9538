// The process entry point: the GTK desktop and the Linux facilities.
#include <cstdio>

#include "startup/run.h"
#include "platform/linux/gtk_desktop.h"
#include "platform/linux/png_image.h"
#include "platform/linux/pulse_audio.h"
#include "platform/linux/secret_service.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_keyboard.h"
#include "platform/linux/x11_window_system.h"
#include "shell/assets.h"
#include "shell/context.h"
#include "shell/process_args.h"

namespace {

void install_linux_facilities(const vesk::shell::Context& context) {
    // Without a sound server the capture reports "No input device available"
    // on each take, so the rest of the program still runs.
    vesk::platform::install_audio_host(vesk::platform::make_pulse_audio_host());
    vesk::platform::install_secret_store(vesk::platform::make_secret_store(context.identity.identifier));
    // Each X facility keeps its own connection; without a display they stay
    // empty and the features that need them report why.
    vesk::platform::install_window_system(vesk::platform::make_x11_window_system());
    vesk::platform::install_keyboard(vesk::platform::make_x11_keyboard());
    vesk::platform::install_clipboard(vesk::platform::make_x11_clipboard());
    vesk::platform::install_image_decoder(vesk::platform::make_png_decoder());
}

}  // namespace

int main(int argc, char** argv) {
    vesk::shell::set_process_args(argc, argv);
    auto desktop = vesk::platform::make_gtk_desktop();
    if (!desktop) {
        std::fprintf(stderr, "vesk: cannot open the display (is DISPLAY set?)\n");
        return 1;
    }
    return vesk_lib::lib::run(std::move(desktop), vesk::shell::embedded_assets(), install_linux_facilities);
}
