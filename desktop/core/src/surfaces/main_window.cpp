/*
 * Brings the main window to the front, and can then tell the front end which view to open or that
 * the window was opened.
 */
#include "surfaces/main_window.h"

#include "app/dispatcher.h"

namespace vesk_lib::lib {


void show_main_window(const vesk::shell::AppHandle& app) {
    auto w = app.window(k_main_label);
    // A missing window is passed over silently, and the callers below still send their events.
    if (!w) return;
    w->show();
    w->set_focus();
    w->unminimize();
}

void show_main_window_cmd(const vesk::shell::AppHandle& app, const std::optional<std::string>& nav) {
    show_main_window(app);
    if (nav) app.emit(k_navigate_event, *nav);
}

void open_main_window(const vesk::shell::AppHandle& app) {
    show_main_window(app);
    app.emit(k_main_window_opened_event, nullptr);
}

void register_shell_commands() {
    register_command("show_main_window_cmd", [](CommandCall& call) {
        show_main_window_cmd(call.app(), call.opt_text("nav"));
        return vesk::shell::Answer::ok(nullptr);
    });
}

}  // namespace vesk_lib::lib
