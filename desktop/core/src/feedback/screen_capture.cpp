/*
 * Takes a still picture of the screen into the feedback draft and attaches the capture commands to
 * the dispatcher. A still is done in one call, from the screen through the PNG encoder to the
 * draft, while a recording is spread over a start and a stop command and keeps its state in the
 * screen recording code. The two commands that add an attachment emit the draft-changed event
 * before they answer; start, status and cancel emit nothing.
 */
#include "feedback/screen_capture.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "app/dispatcher.h"
#include "app/state.h"
#include "feedback/screen_recording.h"
#include "feedback/voice_note.h"
#include "logging.h"
#include "platform/image.h"
#include "platform/screen.h"

namespace vesk_lib::feedback_capture {
namespace {

using vesk::shell::Answer;

// Gives the log and the caller the same reason. Errors of the draft itself do not pass through
// here, so they reach the front end without the prefix.
std::string screenshot_failed(std::string_view reason) {
    log::warn(k_log_target, fmt::runtime(k_screenshot_failed_log), reason);
    return std::string(k_screenshot_failed_prefix) + std::string(reason);
}

}  // namespace

Json capture_capabilities_json() {
    Json out = Json::object();
    out["screenshot"] = "native";
    out["recording"] = screen_recording_available() ? "native" : "unavailable";
    out["needs_permission"] = false;
    out["hint"] = nullptr;
    return out;
}

Result<AttachmentInfo> capture_screen_to_draft() {
    const auto screen = vesk::platform::screen_capture();
    if (!screen) return fail(screenshot_failed("no screen to capture on this desktop"));
    const auto encoder = vesk::platform::image_encoder();
    if (!encoder) return fail(screenshot_failed("no PNG encoder"));
    auto picture = screen->capture_screen();
    if (!picture) return fail(screenshot_failed(picture.error()));
    auto png = encoder->encode_png(*picture);
    if (!png) return fail(screenshot_failed(png.error()));

    // Read before the add, because the bytes are moved into the draft there.
    const std::size_t bytes = png->size();
    // The number is counted under the same lock as the add, so two captures
    // at once cannot both take it.
    auto added = with_draft([&](FeedbackDraft& d) {
        // Only screenshots count towards the number: a draft with one screenshot and one voice
        // note gives 1 + 1, so "screenshot-2.png".
        const auto shots = std::ranges::count_if(
            d.items, [](const Attachment& a) { return a.info.role == AttachmentRole::screenshot; });
        const std::string name = fmt::format("screenshot-{}.png", shots + 1);
        // A still has no duration and no voice to be missing, hence the empty value and the false.
        return add_to_draft(d, AttachmentRole::screenshot, name, k_screenshot_mime, std::move(*png), std::nullopt,
                            false);
    });
    if (added) log::info(k_log_target, fmt::runtime(k_screenshot_log), picture->width, picture->height, bytes);
    return added;
}

Json record_status_json() { return screen_recording_status(); }

void discard_captures() {
    if (stop_voice_thread()) log::info(k_log_target, "{}", k_voice_discarded_log);
    cancel_screen_recording();
}

void register_screen_commands() {
    lib::register_command("feedback_capture_screen", [](lib::CommandCall& call) {
        auto added = capture_screen_to_draft();
        if (!added) return Answer::error(std::move(added.error()));
        call.app().emit(std::string(k_draft_changed_event), Json::array());
        return Answer::ok(info_json(*added));
    });
    lib::register_command("feedback_record_start", [](lib::CommandCall& call) {
        const bool with_voice = call.boolean("withVoice");
        const auto& capture = call.state<lib::AppState>().capture;
        // Without a capture object, or without a chosen microphone, this stays empty and the
        // recording opens the default one.
        const auto chosen = capture ? capture->device_choice().chosen : std::nullopt;
        auto started = start_screen_recording(with_voice, chosen);
        return started ? Answer::ok(nullptr) : Answer::error(started.error());
    });
    lib::register_command("feedback_record_stop", [](lib::CommandCall& call) {
        auto added = finish_screen_recording();
        if (!added) return Answer::error(std::move(added.error()));
        // An empty list: the recording went in, with no dropped file refused.
        call.app().emit(std::string(k_draft_changed_event), Json::array());
        return Answer::ok(info_json(*added));
    });
    lib::register_command("feedback_record_status",
                          [](lib::CommandCall&) { return Answer::ok(record_status_json()); });
    lib::register_command("feedback_record_cancel", [](lib::CommandCall&) {
        // The result is dropped on purpose: cancelling with nothing running answers ok as well.
        cancel_screen_recording();
        return Answer::ok(nullptr);
    });
}

}  // namespace vesk_lib::feedback_capture
