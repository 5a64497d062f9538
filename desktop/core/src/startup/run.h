#pragma once
// The process's start: registers the plug-ins, builds the application
// context on a thread with an 8 MiB stack, attaches the setup sequence and
// the command dispatcher, builds the application and runs its event loop.
//
// Threading: called once, on the main thread, by the process entry point.

#include <functional>
#include <memory>
#include <span>

#include "platform/desktop.h"
#include "shell/app.h"
#include "shell/assets.h"

namespace vesk_lib::lib {

// Installs the real platform facilities (audio, secrets, keyboard, windows,
// clipboard) that the executable links. Run first thing in the set-up, once
// the log is open, so their warnings land in it.
using PlatformInstaller = std::function<void(const vesk::shell::Context& context)>;

// Answers the exit code the event loop ended with.
int run(std::shared_ptr<vesk::platform::Desktop> desktop, std::span<const vesk::shell::EmbeddedAsset> assets,
        PlatformInstaller install_platform = {});

// The setup hook: what start-up does once the application is built.
Status app_setup(const vesk::shell::AppHandle& app);

// The exit's last clean-up step: asks the threads the set-up started to stop
// and waits up to two seconds for them; one still busy after that is left to
// the end of the process. Only the first call does anything. Safe from any
// thread but those threads themselves.
void stop_setup_threads(const vesk::shell::AppHandle& app);

// Builds the context on its own thread with an 8 MiB stack, as the large
// generated tables need; ends the process with code 101 when that fails.
std::shared_ptr<const vesk::shell::Context> build_context_on_big_stack(
    std::span<const vesk::shell::EmbeddedAsset> assets);

}  // namespace vesk_lib::lib
