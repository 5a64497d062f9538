#include "startup/run.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "api/service.h"
#include "audio/capture.h"
#include "auth/account_wipe.h"
#include "auth/history_sync.h"
#include "auth/sign_out.h"
#include "auth/refresher.h"
#include "session/session.h"
#include "auth/sign_in.h"
#include "config/settings.h"
#include "config/store.h"
#include "dictionary/store.h"
#include "feedback/diagnostics_queue.h"
#include "feedback/diagnostics_start.h"
#include "reporting/diagnostics_switch.h"
#include "feedback/draft.h"
#include "feedback/screen_capture.h"
#include "feedback/voice_note.h"
#include "feedback/failure_events.h"
#include "reporting/funnel.h"
#include "feedback/panic_hook.h"
#include "failures/failure_messages.h"
#include "hotkey/combinations.h"
#include "hotkey/hotkey_commands.h"
#include "hotkey/listener.h"
#include "dictation/pipeline.h"
#include "dictation/retry_worker.h"
#include "hotkey/state_machine.h"
#include "injector/insertion.h"
#include "startup/app_context.h"
#include "app/dispatcher.h"
#include "startup/audio_warm_up.h"
#include "commands/account_commands.h"
#include "commands/dictionary_commands.h"
#include "commands/glossary_commands.h"
#include "commands/app_commands.h"
#include "commands/feature_commands.h"
#include "commands/history_commands.h"
#include "commands/meeting_commands.h"
#include "commands/meeting_control.h"
#include "commands/meeting_option_commands.h"
#include "commands/meeting_store_commands.h"
#include "commands/meeting_window_commands.h"
#include "surfaces/panels.h"
#include "commands/permission_commands.h"
#include "meetings/call_detection.h"
#include "meetings/meeting_window.h"
#include "meetings/meetings_api.h"
#include "meetings/meetings_state.h"
#include "feedback/report.h"
#include "feedback/transcribe.h"
#include "meetings/upload_task.h"
#include "surfaces/pill.h"
#include "commands/settings_commands.h"
#include "surfaces/translation.h"
#include "startup/tray_menu.h"
#include "startup/lifecycle.h"
#include "surfaces/main_window.h"
#include "slots/slots.h"
#include "startup/setup_trace.h"
#include "surfaces/speaker_mute.h"
#include "app/state.h"
#include "dictation/watchdog.h"
#include "logging.h"
#include "recordings/recordings.h"
#include "shell/plugins/basic.h"
#include "shell/plugins/single_instance.h"
#include "shell/plugins/updater.h"
#include "shell/plugins/window_events.h"
#include "util/clock.h"
#include "util/detached_thread.h"
#include "util/private_files.h"
#include "util/thread_entry.h"
#include "windows/desktop_functions.h"

namespace vesk_lib::lib {
namespace {

using vesk::shell::AppHandle;

constexpr std::string_view k_run_log_target = "vesk_lib";
constexpr std::size_t k_context_stack_bytes = 8 * 1024 * 1024;
constexpr int k_context_failure_exit_code = 101;
constexpr const char* k_audio_input_event = "audio-input";
constexpr std::string_view k_input_fell_back_log = "[audio] the chosen microphone is not connected; using the system default";
constexpr auto k_banner_log = "==================== {} v{} starting ====================";
constexpr auto k_monitor_count_log = "[setup] {} monitor(s) available:";
constexpr auto k_monitor_line_log = "[setup]   #{}: name={} pos=({}, {}) size=({}, {}) scale={}";
constexpr std::string_view k_correction_toast_label = "correction-toast";
constexpr std::string_view k_no_data_dir_error = "Failed to get app data dir";
constexpr std::string_view k_create_data_dir_error = "Failed to create data dir";
constexpr std::string_view k_pending_wipe_failed_prefix = "[setup] the last account's data is still not all removed: ";

PlatformInstaller& platform_installer() {
    static PlatformInstaller installer;
    return installer;
}

// The threads the set-up starts and owns. Each holds the application
// handle, so the managed state that keeps them is never destroyed while they
// run and its destruction cannot be what stops them: the exit does
// (stop_setup_threads).
struct SetupThreads {
    std::jthread active_window;
    std::jthread session_refresher;
    std::jthread watchdog;
    std::jthread upload_queue;
    std::jthread retry_worker;
    std::jthread pill_cursor;
    std::jthread diagnostics_uploader;
    // Set by the one exit that stops them; a thread is joined only once.
    std::atomic<bool> stopping{false};

    auto all() {
        return std::array{&active_window, &session_refresher, &watchdog,
                          &upload_queue,  &retry_worker,      &pill_cursor,
                          &diagnostics_uploader};
    }
};

// How long the exit waits for them once asked to stop. Each looks at its
// stop request at least every 250 ms between steps; one still inside a
// request to the service, or waiting on the main thread after its loop has
// ended, is left to the end of the process instead of holding the exit.
constexpr std::chrono::milliseconds k_thread_stop_wait{2000};
constexpr auto k_threads_still_busy_log = "[exit] background threads still busy after {} ms; the process ends around them";

// Run by the capture after each opening of the input.
void on_audio_input_fallback(const AppHandle& app) {
    auto state = app.try_state<AppState>();
    if (!state || !state->capture) return;
    const auto choice = state->capture->device_choice();
    if (choice.fell_back) log::warn(k_run_log_target, "{}", k_input_fell_back_log);
    app.emit(k_audio_input_event, audio::capture::serialize_device_choice(choice));
}

struct ContextJob {
    std::span<const vesk::shell::EmbeddedAsset> assets;
    std::shared_ptr<const vesk::shell::Context> result;
    bool failed = false;
};

void* context_thread_body(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->result = generated_context(job->assets);
    } catch (...) {
        job->failed = true;
    }
    return nullptr;
}

// Which monitors the pill and the panels can use, for support logs.
void log_monitors(const std::vector<vesk::platform::Monitor>& monitors) {
    log::info(k_run_log_target, k_monitor_count_log, monitors.size());
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const auto& m = monitors[i];
        log::info(k_run_log_target, k_monitor_line_log, i, m.name.empty() ? std::string("None") : m.name, m.x, m.y,
                  m.width, m.height, m.scale);
    }
}

void register_commands() {
    register_injected_state<AppState>(k_inject_state);
    // Sign-out, account deletion and their check stop a live meeting first.
    register_injected_state<meetings::commands::MeetingsState>(k_inject_meetings);
    register_shell_commands();
    auth::register_auth_commands();
    auth::register_sign_out_commands();
    auth::register_sync_commands();
    auth::register_sign_in_commands();
    register_account_commands();
    register_glossary_commands();
    register_dictionary_commands();
    hotkey::listener::register_hotkey_commands();
    register_history_commands();
    register_settings_commands();
    register_app_commands();
    register_permission_commands();
    register_feature_commands();
    feedback_capture::register_draft_commands();
    feedback_capture::install_drop_slot(FEEDBACK_DROPS);
    feedback_capture::register_voice_commands();
    set_voice_note_stopper([] { return feedback_capture::stop_voice_thread().has_value(); });
    feedback_capture::register_screen_commands();
    slots::slots().discard_feedback_captures = [] {
        feedback_capture::discard_captures();
        feedback_capture::clear_draft();
    };
    meetings::commands::register_meeting_commands();
    meetings::commands::register_meeting_control_commands();
    meetings::commands::register_meeting_store_commands();
    meeting_window::register_meetings_api_command();
    meeting_window::register_meeting_window_commands();
    feedback::register_report_commands();
    diagnostics::register_error_reports_command();
    feedback_capture::register_transcribe_command();
    meetings::commands::register_meeting_option_commands();
    register_pill_commands();
    register_translate_commands(hide_lang_pill);
    hotkey::register_hotkey_flow_commands();
    hotkey::register_pipeline_commands();
    injector::linux::register_injector_commands();
    slots::slots().release_injector_clipboard = [] { injector::linux::release_clipboard(); };
    funnel::install_funnel_sender();
    // The tray's click on the call offer starts notes for what call detection offers now.
    slots::slots().start_meetings_background = [](const AppHandle& app) { meetings::commands::start_background(app); };
    slots::slots().meeting_call_offer = [](const AppHandle&) { return meetings::calldetect::pending_call_offer(); };
    meetings::commands::install_meeting_slots();
    // The tray's language rows set the language as they are, without the switch test.
    slots::slots().set_meeting_language = [](const AppHandle& app, const std::string& code) -> Status {
        auto set = meetings::commands::set_meeting_language(app, code);
        if (!set) return fail(std::move(set.error()));
        return {};
    };
    slots::slots().restore_speaker_mute = [](const AppHandle& handle) {
        if (auto s = handle.try_state<AppState>()) restore_speaker_mute(*s);
    };
}

}  // namespace

std::shared_ptr<const vesk::shell::Context> build_context_on_big_stack(
    std::span<const vesk::shell::EmbeddedAsset> assets) {
    ContextJob job{assets, nullptr, false};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, k_context_stack_bytes);
    pthread_t thread;
    if (pthread_create(&thread, &attr, context_thread_body, &job) != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        std::abort();
    }
    pthread_setname_np(thread, "generated-context");
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    if (job.failed || !job.result) {
        std::fprintf(stderr, "creating the generated application context failed\n");
        std::exit(k_context_failure_exit_code);
    }
    return job.result;
}

Status app_setup(const AppHandle& app) {
    const auto& ctx = app.context();
    // One set-up per process; a new record each time keeps test runs apart.
    auto& trace = setup_trace();
    trace.clear();

    // ---- Process and windows ----
    log::info(k_run_log_target, k_banner_log, ctx.identity.product_name, ctx.identity.version);
    trace.record("banner");
    if (platform_installer()) platform_installer()(ctx);

    auto threads = std::make_shared<SetupThreads>();
    app.manage(threads);
    threads->active_window = win::start_active_window_watcher(ctx.identity.identifier);
    trace.record("active_window_watcher");

    if (auto toast = app.window(std::string(k_correction_toast_label))) toast->hide();
    trace.record("hide_correction_toast");

    // ---- Data folder and stores ----
    const auto data_dir = app.paths().data_dir;
    if (data_dir.empty()) return fail(std::string(k_no_data_dir_error));
    // The voice, the dictionary and the session are the user's alone, also
    // when an older build or a loose umask left them open to others.
    files::keep_new_files_private();
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return fail(std::string(k_create_data_dir_error));
    {
        const auto& paths = app.paths();
        // Our own folders only, the web engine's among them: the runtime
        // folder is the session's, shared with every other program.
        for (const auto& folder : {paths.data_dir, paths.local_data_dir, paths.cache_dir, paths.config_dir,
                                   paths.web_data_dir, paths.web_cache_dir})
            if (!folder.empty()) files::tighten_tree(folder);
    }
    trace.record("data_dir");

    auto store = config::open_app_db_or_recover((data_dir / "config.db").string(), "config");
    trace.record("config_db");
    diagnostics::apply_error_reports_setting(store.conn);
    trace.record("error_reports");
    // Failure events from here on reach the queue; it is loaded from its
    // file by the diagnostics start-up, and keeps them in memory until then.
    diagnostics::set_diagnostics_app(app);
    diagnostics::install_queue_recorder();
    diagnostics::install_failure_recorders();
    diagnostics::install_panic_hook(data_dir);
    trace.record("panic_hook");
    threads->diagnostics_uploader = diagnostics::init(app, data_dir);
    trace.record("running_marker");
    // Never fails: a damaged file is moved aside, and the last resort is an
    // empty store in memory that tells the user it could not be opened.
    auto dictionary_store = dictionary::store::open_dictionary_db_or_recover((data_dir / "dictionary.db").string());
    trace.record("dictionary_db");

    lift_stale_speaker_mute(data_dir);
    trace.record("lift_speaker_mute");
    {
        const auto meetings_dir = data_dir / meetings::commands::k_meetings_dir_name;
        std::filesystem::create_directories(meetings_dir, ec);  // best effort: the writers create it too
        app.manage(meetings::commands::new_meetings_state(meetings_dir));
    }
    trace.record("meetings_state");

    // ---- Application state, microphone and session ----
    auto state = std::make_shared<AppState>(data_dir, std::move(store), std::move(dictionary_store));
    state->capture = audio::capture::new_audio_capture();
    state->http_client = api::build_http_client();
    app.manage(state);
    trace.record("app_state");

    // An unreadable setting counts as absent: the system default.
    const auto chosen = state->with_db([](db::Connection& conn) {
        return config::get_value(conn, config::k_key_audio_input);
    });
    state->capture->set_chosen_device(chosen);
    trace.record("audio_input");
    // Held weakly: the capture belongs to the managed state, which a handle
    // in its own listener would keep alive for ever.
    state->capture->set_device_listener([core = std::weak_ptr(app.core())] {
        if (auto alive = core.lock()) on_audio_input_fallback(AppHandle(std::move(alive)));
    });
    // Each take is encoded and written to its saved file while it is recorded.
    state->capture->set_take_sink_opener([core = std::weak_ptr(app.core())]() -> std::unique_ptr<audio::capture::TakeSink> {
        if (auto alive = core.lock()) return recordings::open_live_take_file(AppHandle(std::move(alive)));
        return nullptr;
    });
    trace.record("device_listener");

    // A wipe of the last account's data that stopped part way is finished
    // before the session is looked at and before the uploader can start;
    // while it stays pending the uploader sends nothing.
    if (auto finished = auth::finish_pending_wipe(app); !finished)
        log::warn(k_run_log_target, "{}{}", k_pending_wipe_failed_prefix, finished.error());
    auth::apply_session_at_start(*state);
    trace.record("stored_credential");

    // The bodies of the named commands; nothing can call one before the
    // event loop runs, so their place among the steps does not matter.
    register_commands();

    // ---- Background work ----
    threads->session_refresher = auth::start_session_refresher(app);
    trace.record("session_refresher");
    // The uploader wakes on every new or refreshed session; it starts now only
    // when meetings are on, and otherwise with the first meeting command.
    auth::install_session_stored_hook([core = std::weak_ptr(app.core())] {
        if (auto alive = core.lock())
            if (auto meetings = AppHandle(std::move(alive)).try_state<meetings::commands::MeetingsState>())
                meetings->uploader_hook->wake();
    });
    meetings::commands::start_background(app);
    trace.record("meetings_background");
    threads->upload_queue = recordings::start_upload_queue(app);
    trace.record("upload_queue");
    threads->retry_worker = hotkey::start_retry_worker(app);
    trace.record("retry_worker");

    state->with_db([](db::Connection& conn) { funnel::stamp_first_launch(conn, clock::now_ms()); });
    trace.record("first_launch_stamp");

    std::thread(vesk_lib::threads::guarded_entry([app] { emit_accessibility_status_later(app); })).detach();
    trace.record("accessibility_status");
    // Opens the always-on microphone when the setting asks for it; it may
    // wait up to 5 s for the device, so it runs beside the start.
    std::thread(vesk_lib::threads::guarded_entry([app] { audio_warm_up(app); })).detach();
    trace.record("audio_warm_up");

    api::spawn_api_warmup(app.runtime(), state->http_client);
    trace.record("api_warmup");

    // ---- Recording pill, watchdog and hotkey ----
    create_recording_pill(app);
    trace.record("recording_pill");

    threads->watchdog =
        std::jthread(vesk_lib::threads::guarded_entry([app, capture = state->capture](std::stop_token stop) {
            recording_watchdog(app, watchdog_capture(capture), dictation_watchdog_services(), stop);
        }));
    trace.record("watchdog");

    log_monitors(app.monitors());
    trace.record("monitors");

    threads->pill_cursor = start_pill_cursor_watcher(app);
    trace.record("pill_cursor");

    // The hotkey, the combinations and the translation pair read one record.
    const auto cfg = state->with_db([](db::Connection& conn) { return config::load_app_config(conn); });
    hotkey::listener::apply_hotkey_settings(cfg);
    trace.record("hotkey");
    restore_translate_pair(app, cfg, hide_lang_pill);
    trace.record("translate_pair");

    hotkey::listener::spawn_hotkey_threads(app, hotkey::hotkey_event_loop);
    trace.record("hotkey_threads");

    // ---- Tray, meetings and panels ----
    auto menu = build_tray_menu(ctx.identity);
    trace.record("tray_menu");
    if (meeting_window::meetings_feature_enabled(*state)) {
        insert_meeting_submenu(menu, meeting_window::build_meeting_submenu(meetings::commands::meeting_language(app)));
        meeting_window::create_meeting_window(app);
    }
    trace.record("meeting_submenu");

    prebuild_panel_windows(app);
    trace.record("panels");

    slots::slots().open_recordings_folder = open_recordings_folder;
    if (auto tray = create_tray(app, std::move(menu)); !tray) return fail(tray.error());
    trace.record("tray");
    return {};
}

void stop_setup_threads(const AppHandle& app) {
    auto threads = app.try_state<SetupThreads>();
    if (!threads || threads->stopping.exchange(true)) return;
    for (auto* t : threads->all()) t->request_stop();
    // The joins run beside this thread, so that one thread that does not
    // come back cannot hold the exit for longer than the wait.
    auto joined = std::make_shared<std::promise<void>>();
    auto all_joined = joined->get_future();
    threads::spawn_detached(
        [threads, joined] {
            for (auto* t : threads->all())
                if (t->joinable()) t->join();
            joined->set_value();
        },
        // Without a thread for the joins they are only asked to stop.
        [](const std::system_error&) {});
    if (all_joined.wait_for(k_thread_stop_wait) != std::future_status::ready)
        log::warn(k_run_log_target, k_threads_still_busy_log, k_thread_stop_wait.count());
    // The process ends without waiting for the queue's writer.
    diagnostics::flush_queue();
}

int run(std::shared_ptr<vesk::platform::Desktop> desktop, std::span<const vesk::shell::EmbeddedAsset> assets,
        PlatformInstaller install_platform) {
    platform_installer() = std::move(install_platform);
    vesk::shell::Builder builder;
    builder.plugin(std::make_shared<vesk::shell::plugins::SingleInstance>(on_second_instance))
        .plugin(std::make_shared<vesk::shell::plugins::OpenerPlugin>())
        .plugin(std::make_shared<vesk::shell::plugins::UpdaterPlugin>())
        .plugin(std::make_shared<vesk::shell::plugins::ProcessPlugin>())
        .plugin(std::make_shared<vesk::shell::plugins::AutostartPlugin>())
        .plugin(std::make_shared<vesk::shell::plugins::LogPlugin>())
        .plugin(std::make_shared<vesk::shell::plugins::EventPlugin>())
        .plugin(std::make_shared<vesk::shell::plugins::WindowPlugin>())
        // A dictation run blocks a worker for its request; with two more
        // workers the front end's commands never queue behind it.
        .runtime_threads(4, 4)
        .setup(app_setup)
        .invoke_handler(invoke_handler)
        .on_tray_event(on_tray_icon_event)
        .on_menu_event(on_tray_menu_event);

    auto context = build_context_on_big_stack(assets);
    auto app = builder.build(context, std::move(desktop));
    if (!app) {
        std::fprintf(stderr, "building the application failed: %s\n", app.error().c_str());
        std::abort();
    }
    return app->run(on_run_event);
}

}  // namespace vesk_lib::lib
