/*
 * Answers the front end's feedback and meeting commands, mostly by forwarding to the feedback
 * capture and the meetings code. Two pieces of process-wide state live here: the FEEDBACK_DROPS
 * flag, and the installed stopper through which discard_voice_note ends a running note.
 */
#include "commands/feature_commands.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include "config/settings.h"
#include "db/sqlite.h"
#include "app/dispatcher.h"
#include "app/state.h"
#include "logging.h"
#include "commands/meeting_commands.h"
#include "feedback/screen_capture.h"
#include "meetings/call_detection.h"

namespace vesk_lib::lib {
namespace {

using vesk::shell::Answer;

// A function-local static is built on first use, so installing a stopper does not depend on the
// initialization order of other files.
VoiceNoteStopper& voice_note_stopper() {
    static VoiceNoteStopper stopper;
    return stopper;
}

}  // namespace

std::atomic<bool> FEEDBACK_DROPS{false};

void set_voice_note_stopper(VoiceNoteStopper stopper) { voice_note_stopper() = std::move(stopper); }

void discard_voice_note() {
    // An empty std::function tests false and would throw if called, so the check comes first. The
    // line is logged only when the stopper reports that a note was running.
    const auto& stop = voice_note_stopper();
    if (stop && stop()) log::info(k_feedback_capture_log_target, "{}", k_voice_note_discarded_log);
}

Json feedback_capabilities_json() { return feedback_capture::capture_capabilities_json(); }

Json calendar_status_json() { return meetings::commands::calendar_status_json({}); }

bool meetings_enabled(const vesk::shell::AppHandle& app) { return meetings::commands::meetings_switch_on(app); }

void register_feature_commands() {
    register_command("feedback_drops", [](CommandCall& call) {
        FEEDBACK_DROPS.exchange(call.boolean("enabled"));
        return Answer::ok(nullptr);
    });
    register_command("feedback_capabilities", [](CommandCall&) { return Answer::ok(feedback_capabilities_json()); });
    register_command("feedback_voice_cancel", [](CommandCall&) {
        discard_voice_note();
        return Answer::ok(nullptr);
    });
    // There is no permission step to run, so the call simply succeeds with null.
    register_command("feedback_screen_permission", [](CommandCall&) { return Answer::ok(nullptr); });
    register_command("meeting_call_offer", [](CommandCall&) {
        auto offer = meetings::calldetect::pending_call_offer();
        return Answer::ok(offer ? Json(*offer) : Json(nullptr));
    });
    register_command("meeting_calendar_status", [](CommandCall& call) {
        // The switch is asked on each call, before any status is built.
        if (!meetings_enabled(call.app())) return Answer::error(std::string(k_meetings_disabled_error));
        return Answer::ok(calendar_status_json());
    });
}

void reset_feature_state_for_tests() {
    FEEDBACK_DROPS = false;
    voice_note_stopper() = nullptr;
}

}  // namespace vesk_lib::lib
