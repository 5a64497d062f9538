#pragma once
// The process's start: registers the plug-ins, builds the application
// context on a thread with an 8 MiB stack, attaches the setup sequence and
// the command dispatcher, builds the application and runs its event loop.
//
// Threading: called once, on the main thread, by the process entry point.

#include <memory>
#include <span>

#include "platform/desktop.h"
#include "shell/app.h"
#include "shell/assets.h"

namespace vesk_lib::lib {

// Answers the exit code the event loop ended with.
int run(std::shared_ptr<vesk::platform::Desktop> desktop, std::span<const vesk::shell::EmbeddedAsset> assets);

// The setup hook: what start-up does once the application is built.
Status app_setup(const vesk::shell::AppHandle& app);

// Builds the context on its own thread with an 8 MiB stack, as the large
// generated tables need; ends the process with code 101 when that fails.
std::shared_ptr<const vesk::shell::Context> build_context_on_big_stack(
    std::span<const vesk::shell::EmbeddedAsset> assets);

}  // namespace vesk_lib::lib
