#include "commands/permission_commands.h"

#include "commands/settings_commands.h"

#include <chrono>
#include <future>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "commands/app_commands.h"
#include "app/dispatcher.h"
#include "logging.h"
#include "shell/runtime.h"
#include "util/clock.h"

namespace vesk_lib::lib {
namespace {

using vesk::shell::Answer;

constexpr std::string_view k_permission_target = k_permission_log_target;

// The request step of the microphone permission: nothing asks here, so it
// answers at once.
std::string request_mic_permission_step() { return std::string(k_mic_granted); }

}  // namespace

Guarded<std::optional<std::string>>& last_mic_permission() {
    static Guarded<std::optional<std::string>> slot;
    return slot;
}

Guarded<std::optional<std::string>>& last_accessibility_answer() {
    static Guarded<std::optional<std::string>> slot;
    return slot;
}

void emit_accessibility_status_later(const vesk::shell::AppHandle& app) {
    clock::sleep_for(std::chrono::seconds(1));
    app.emit(std::string(k_accessibility_status_event), true);
}

std::string accessibility_settings_failure() {
    const std::string not_found = std::make_error_code(std::errc::no_such_file_or_directory).message();
    return fmt::format(fmt::runtime(k_open_settings_failed_error), not_found);
}

void register_permission_commands() {
    register_command("check_microphone_permission", [](CommandCall&) {
        const std::string_view value = k_mic_granted;
        if (remember_if_changed(last_mic_permission(), value)) log::info(k_permission_target, fmt::runtime(k_check_mic_log), value);
        return Answer::ok(std::string(value));
    });

    register_command("request_microphone_permission", [](CommandCall& call) {
        log::info(k_permission_target, "{}", k_request_mic_log);
        // The step runs on the blocking pool; a step that never delivers
        // (dropped by a runtime that is shutting down) breaks the promise.
        auto promise = std::make_shared<std::promise<std::string>>();
        auto answer = promise->get_future();
        call.app().runtime().spawn_blocking(
            [promise = std::move(promise)] { promise->set_value(request_mic_permission_step()); });
        std::string value;
        try {
            value = answer.get();
        } catch (const std::future_error&) {
            value = std::string(k_mic_not_determined);
        }
        log::info(k_permission_target, fmt::runtime(k_request_mic_answer_log), value);
        return Answer::ok(value);
    });

    register_command("open_microphone_settings", [](CommandCall& call) {
        log::info(k_permission_target, "{}", k_open_mic_settings_log);
        auto opened = open_external(call.app(), std::string(k_mic_settings_uri));
        return opened ? Answer::ok(nullptr) : Answer::error(opened.error());
    });

    register_command("open_accessibility_settings", [](CommandCall&) {
        log::info(k_permission_target, "{}", k_open_accessibility_log);
        // A program called "open" on this desktop's search path is not the
        // settings opener the argument is meant for (it can be a console
        // tool that starts programs on other terminals), so it is never
        // started and the command answers as if it were missing.
        return Answer::error(accessibility_settings_failure());
    });

    register_command("request_accessibility_permission", [](CommandCall&) {
        log::info(k_permission_target, fmt::runtime(k_request_accessibility_log), true);
        return Answer::ok(true);
    });

    // Typing into other programs needs no right on this desktop, so the
    // answer is always true; the log shows it once.
    register_command("check_accessibility", [](CommandCall&) {
        constexpr std::string_view value = "true";
        if (remember_if_changed(last_accessibility_answer(), value))
            log::info(k_permission_target, fmt::runtime(k_check_accessibility_log), value);
        return Answer::ok(true);
    });

    register_command("repair_accessibility", [](CommandCall&) { return Answer::ok(false); });
    register_command("allow_typing", [](CommandCall&) { return Answer::ok(nullptr); });
    register_command("test_hotkey_tap", [](CommandCall&) { return Answer::ok(true); });
}

void reset_permission_state_for_tests() {
    last_mic_permission().set(std::nullopt);
    last_accessibility_answer().set(std::nullopt);
}

}  // namespace vesk_lib::lib
