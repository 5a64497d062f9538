/*
 * Turns run events, second launches and quit requests into window changes or an orderly exit. The
 * first exit request that is not a restart is held back while a detached thread runs exit_cleanup
 * and then asks for the exit again with the same code. EXIT_HANDLED is the state shared between
 * the two passes: it lets the repeated request through and keeps the final Exit event from
 * cleaning up twice. Work owned by other modules is reached through slots, which may be empty and
 * are tested before each call.
 */
#include "startup/lifecycle.h"

#include <thread>

#include "app/process_flags.h"
#include "meetings/meeting_window.h"
#include "surfaces/main_window.h"
#include "slots/slots.h"
#include "startup/run.h"
#include "app/state.h"
#include "logging.h"
#include "util/clock.h"
#include "util/text.h"
#include "util/thread_entry.h"

namespace vesk_lib::lib {
namespace {

using vesk::shell::AppHandle;
using vesk::shell::RunEvent;

constexpr std::string_view k_lifecycle_log_target = "vesk_lib";
constexpr const char* k_meeting_label = "meeting";
constexpr std::chrono::milliseconds k_upload_settle_wait{8000};
// Compared with whole elapsed seconds, so the wait ends at 15 s: 14,999 ms gives 14 and goes on,
// 15,000 ms gives 15 and stops.
constexpr std::int64_t k_dictation_wait_whole_seconds = 14;
constexpr std::chrono::milliseconds k_dictation_poll{50};

bool starts_with_scheme(const std::string& arg) {
    static constexpr std::string_view scheme = "vesk:";
    return arg.size() >= scheme.size() && text::ascii_iequals(std::string_view(arg).substr(0, scheme.size()), scheme);
}

}  // namespace

bool second_launch_shows_window(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        const auto& a = args[i];
        if (starts_with_scheme(a) && a != k_signed_in_link && a != std::string(k_signed_in_link) + "/") return false;
    }
    return true;
}

void on_second_instance(const AppHandle& app, const std::vector<std::string>& args, const std::string&) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        // The toggle wins over any link beside it and never shows the window, even when the slot
        // is empty.
        if (args[i] == k_toggle_arg) {
            if (auto& send = slots::slots().send_manual_start) send();
            return;
        }
    }
    const bool show = second_launch_shows_window(args);
    log::info(k_lifecycle_log_target, "[deep-link] second launch, window shown: {}", show);
    if (show) show_main_window(app);
}

void request_quit(const AppHandle& app) {
    const ExitBusy busy = exit_busy_state(app);
    // A dictation alone needs no question, because exit_cleanup waits for it.
    if (!busy.meeting) {
        app.exit(0);
        return;
    }
    log::info(k_lifecycle_log_target, "[exit] quit asked during a meeting: confirming first");
    show_main_window(app);
    app.emit(k_quit_requested_event, vesk::shell::Json{{"meeting", busy.meeting}, {"dictation", busy.dictation}});
}

void exit_cleanup(const AppHandle& app) {
    auto& state = app.state<AppState>();
    auto& svc = slots::slots();
    // An empty slot counts as no meeting, which skips the upload wait.
    if (auto ended = svc.end_active_meeting ? svc.end_active_meeting(app, "quit") : std::nullopt) {
        const bool reached = svc.wait_upload_settled && svc.wait_upload_settled(app, *ended, k_upload_settle_wait);
        log::info(k_lifecycle_log_target, "[exit] meeting ended (its end on the server: {})", reached);
    }

    const std::int64_t start = clock::monotonic_ms();
    while (state.transcription_busy.load() || state.stop_in_progress.load()) {
        if ((clock::monotonic_ms() - start) / 1000 > k_dictation_wait_whole_seconds) break;
        clock::sleep_for(k_dictation_poll);
    }
    log::info(k_lifecycle_log_target, "[exit] waited {} ms for a dictation", clock::monotonic_ms() - start);

    if (svc.release_injector_clipboard) svc.release_injector_clipboard();
    stop_setup_threads(app);
}

// Takes the handle by value, since the thread is detached and outlives the event that started it.
void exit_cleanup_thread(AppHandle app, std::optional<int> code) {
    exit_cleanup(app);
    app.exit(code.value_or(0));
}

void remove_running_marker(const std::filesystem::path& data_dir) {
    // With an error code, remove does not throw on a file system error, and a missing file is no
    // error.
    std::error_code ec;
    std::filesystem::remove(data_dir / k_running_marker, ec);
}

void on_run_event(const AppHandle& app, RunEvent& event) {
    switch (event.kind) {
        case RunEvent::Kind::CloseRequested:
            if (event.label == k_main_label || event.label == k_meeting_label) {
                event.prevent();
                if (event.label == k_meeting_label)
                    meeting_window::mark_meeting_window_hidden(app);
                if (auto w = app.window(event.label)) w->hide();
            }
            break;
        case RunEvent::Kind::FilesDropped:
            if (event.label == k_main_label)
                if (auto& add = slots::slots().add_dropped_files) add(app, event.paths);
            break;
        case RunEvent::Kind::ExitRequested: {
            // The restart test comes first, so a restart leaves the flag unset and the Exit case
            // does the clean-up.
            if (event.code == vesk::shell::k_restart_code || EXIT_HANDLED.exchange(true)) break;
            event.prevent();
            try {
                // The waits can add up to about 23 s, too long to block the event loop.
                std::thread(threads::guarded_entry(exit_cleanup_thread), app, event.code).detach();
            } catch (const std::system_error&) {
                log::error(k_lifecycle_log_target, "failed to spawn thread");
                std::abort();
            }
            break;
        }
        case RunEvent::Kind::Exit: {
            if (!EXIT_HANDLED.exchange(true)) exit_cleanup(app);
            remove_running_marker(app.state<AppState>().data_dir);
            if (auto& discard = slots::slots().discard_feedback_captures) discard();
            log::info(k_lifecycle_log_target, "[exit] restoring speaker mute if a recording held it");
            if (auto& restore = slots::slots().restore_speaker_mute) restore(app);
            break;
        }
        case RunEvent::Kind::Ready:
            break;
    }
}

}  // namespace vesk_lib::lib
