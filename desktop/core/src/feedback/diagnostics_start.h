#pragma once
// The diagnostics start-up: the event queue read back from its file, the
// previous run's crash record turned into its "panic" event, its left marker turned into an "unclean_exit" event, this
// run's marker written, and the uploader started over the real queue.
//
// Threading: init runs once, on the main thread during set-up, after the
// error-report switch has its stored value and the queue recorder is
// installed. The uploader it starts belongs to the caller, which stops it
// at the exit; upload_queue may be used from any thread.

#include <filesystem>
#include <thread>

#include "feedback/diagnostics_upload.h"
#include "shell/app.h"

namespace vesk_lib::diagnostics {

// The process-wide event queue as the uploader reaches it; each call takes
// the queue lock and releases it before it returns.
UploadQueue upload_queue();

// Loads "diagnostics.json" from the data folder, records a crash record the
// last run's signal handler left, then a left-over "running.marker" as one "unclean_exit" event, writes this run's marker and
// starts the uploader, whose thread is handed back to be stopped at the exit.
std::jthread init(const vesk::shell::AppHandle& app, const std::filesystem::path& data_dir);

// The command "error_reports": keeps the front end's locale for the events
// when it sends one, and answers whether error reporting is on.
void register_error_reports_command();

}  // namespace vesk_lib::diagnostics
