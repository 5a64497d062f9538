// The process entry point.
#include <cstdio>

#include "lib/run.h"
#include "platform/linux/gtk_desktop.h"
#include "shell/assets.h"
#include "shell/process_args.h"

int main(int argc, char** argv) {
    vesk::shell::set_process_args(argc, argv);
    auto desktop = vesk::platform::make_gtk_desktop();
    if (!desktop) {
        std::fprintf(stderr, "vesk: cannot open the display (is DISPLAY set?)\n");
        return 1;
    }
    return vesk_lib::lib::run(std::move(desktop), vesk::shell::embedded_assets());
}
