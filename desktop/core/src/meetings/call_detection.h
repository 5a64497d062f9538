#pragma once
// Call detection: notices that a known call application uses the
// microphone and offers to take meeting notes for the call. It never reads
// audio; it only learns which programs hold a recording stream open.
//
// Two threads, started once per process by start_call_detection and running
// until the process ends. The session poller lists the sound server's
// recording streams once a second and sends the sorted names of the other
// programs that record to the detector whenever that list changes. The
// detector maps the names to CALL_APPS, follows each application with a
// CallTrack and raises suggestions: the event "call-suggestion", the cue
// "notify", the tray's offer item and the offer that the command
// "meeting_call_offer" and the tray's click read (pending_call_offer).
//
//   calldetect::start_call_detection(app);   // returns at once; failures are logged
//   calldetect::wake_detector();             // a meeting started or stopped
//
// Threading: start_call_detection and wake_detector are safe from any thread
// and never wait: the wait for the poller's first answer (up to 3 s) runs on
// a starter thread of its own. Detector objects are used by one thread. The
// process-wide slots each have their own lock, held only to copy a value in
// or out (the last suggestion: while one start is decided); none is held
// while another is taken.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/loopback.h"
#include "shell/app.h"
#include "util/channel.h"
#include "util/guarded.h"
#include "util/json.h"
#include "util/result.h"

namespace vesk_lib::meetings::calldetect {

inline constexpr std::string_view k_log_target = "vesk_lib::meetings::calldetect";
inline constexpr std::string_view k_detector_thread_name = "vesk-calldetect";

inline constexpr std::string_view k_suggestion_event = "call-suggestion";
inline constexpr std::string_view k_offer_event = "call-offer";
inline constexpr std::string_view k_notify_cue = "notify";

inline constexpr std::string_view k_detection_on_line = "[calls] call detection on (which app uses the mic only, no audio)";
inline constexpr std::string_view k_detection_unavailable_line = "[calls] call detection unavailable: {}";
inline constexpr std::string_view k_detector_thread_line = "[calls] detector thread: {}";
inline constexpr std::string_view k_covered_line = "[calls] {}! covered by an earlier suggestion";
inline constexpr std::string_view k_suggestion_line = "[calls] {}";
inline constexpr std::string_view k_tray_offer_line = "[calls] tray offer: {}";
inline constexpr std::string_view k_tray_update_failed_line = "[calls] tray item update failed: {}";

// Settings read by each pass.
inline constexpr std::string_view k_call_suggest_key = "meeting_call_suggest";
inline constexpr std::string_view k_call_never_key = "meeting_call_never";

// Role 0: a dedicated call application, suggested after 5 s of use; role 1:
// a browser or messenger, after 10 s.
struct CallApp {
    std::string_view id;  // lower case: a bundle id, a Linux process name or a Windows executable without ".exe"
    std::string_view name;
    std::uint8_t role = 0;
};

inline constexpr std::array<CallApp, 48> CALL_APPS = {{
    {"us.zoom.xos", "Zoom", 0},
    {"com.microsoft.teams2", "Teams", 0},
    {"com.microsoft.teams", "Teams", 0},
    {"com.cisco.webexmeetingsapp", "Webex", 0},
    {"cisco-systems.spark", "Webex", 0},
    {"com.webex.meetingmanager", "Webex", 0},
    {"com.tinyspeck.slackmacgap", "Slack", 0},
    {"com.hnc.discord", "Discord", 0},
    {"com.apple.facetime", "FaceTime", 0},
    {"com.apple.avconferenced", "FaceTime", 0},
    {"com.skype.skype", "Skype", 0},
    {"com.google.chrome", "Chrome", 1},
    {"com.apple.safari", "Safari", 1},
    {"com.apple.webkit.gpu", "Safari", 1},
    {"com.microsoft.edgemac", "Edge", 1},
    {"org.mozilla.firefox", "Firefox", 1},
    {"company.thebrowser.browser", "Arc", 1},
    {"com.brave.browser", "Brave", 1},
    {"org.chromium.chromium", "Chromium", 1},
    {"com.vivaldi.vivaldi", "Vivaldi", 1},
    {"net.whatsapp.whatsapp", "WhatsApp", 1},
    {"desktop.whatsapp", "WhatsApp", 1},
    {"zoom", "Zoom", 0},
    {"teams-for-linux", "Teams", 0},
    {"teams", "Teams", 0},
    {"slack", "Slack", 0},
    {"discord", "Discord", 0},
    {"skypeforlinux", "Skype", 0},
    {"webex", "Webex", 0},
    {"chrome", "Chrome", 1},
    {"google-chrome", "Chrome", 1},
    {"google-chrome-stable", "Chrome", 1},
    {"chromium", "Chromium", 1},
    {"chromium-browser", "Chromium", 1},
    {"firefox", "Firefox", 1},
    {"firefox-bin", "Firefox", 1},
    {"firefox-esr", "Firefox", 1},
    {"msedge", "Edge", 1},
    {"microsoft-edge", "Edge", 1},
    {"brave", "Brave", 1},
    {"brave-browser", "Brave", 1},
    {"vivaldi-bin", "Vivaldi", 1},
    {"ms-teams", "Teams", 0},
    {"ciscocollabhost", "Webex", 0},
    {"atmgr", "Webex", 0},
    {"skype", "Skype", 0},
    {"whatsapp", "WhatsApp", 1},
    {"vivaldi", "Vivaldi", 1},
}};

struct CallMatch {
    std::string name;
    std::uint8_t role = 0;
    auto operator<=>(const CallMatch&) const = default;
};

// The first row whose id equals the trimmed, ASCII-lowered name, or that the
// name continues with "." and more ("teams.exe" is Teams, "chromeos" nothing).
std::optional<CallMatch> match_call_app(std::string_view process_name);

// The 16 display names in order of first appearance in CALL_APPS.
std::vector<std::string> call_app_names();

// True when every item of the comma-separated list, trimmed, names a call
// application exactly (case-sensitive); empty items are ignored.
bool valid_call_never_list(std::string_view value);

struct CallDetectionSettings {
    std::vector<std::string> never;  // display names never to suggest
    bool on = false;                 // the meetings switch is on and suggestions are not "false"
};

// The settings of the application's config.db; off without AppState.
CallDetectionSettings call_detection_settings(const vesk::shell::AppHandle& app);

// The payload of "call-suggestion".
struct Suggest {
    enum class Kind { Start, Ended, Gone };
    Kind kind = Kind::Start;
    std::string app;
    bool operator==(const Suggest&) const = default;
};
// {"kind": "start" | "ended" | "gone", "app": name}
Json suggest_json(const Suggest& suggest);
// `Start { app: "Zoom" }`, as the log shows it.
std::string suggest_debug(const Suggest& suggest);

// What the detector knows of one call application.
struct CallTrack {
    std::optional<std::uint64_t> gone_since;  // Unix ms; set while absent from the latest list
    std::uint64_t since = 0;                  // Unix ms of the first sighting of this presence
    std::uint8_t role = 0;
    bool active = false;          // suggested, covered or silently marked: never suggested again
    bool seen_recording = false;  // present during a pass while a meeting was live
};

struct Sessions {
    std::vector<std::string> names;  // sorted by bytes, without duplicates
};
struct Wake {};
using DetectorMsg = std::variant<Sessions, Wake>;

// Everything a pass reads or does outside the detector.
struct DetectorEnv {
    std::function<bool()> meeting_live;
    std::function<CallDetectionSettings()> settings;
    std::function<void()> play_notify;
    std::function<void(std::string_view event, const Json& payload)> emit;
    std::function<Status(const std::optional<std::string>& offer)> update_tray;
};

// The process-wide memory the detector shares with the command and the tray.
struct DetectorSlots {
    lib::Guarded<std::optional<std::uint64_t>> last_suggestion;  // Unix ms of the last shown start
    lib::Guarded<std::optional<std::string>> pending_offer;
};
DetectorSlots& detector_slots();

class Detector {
public:
    Detector(DetectorEnv env, DetectorSlots& slots);

    // A Sessions list replaces the latest one; a Wake leaves it.
    void take(DetectorMsg msg);
    // One pass at the wall-clock time now_ms.
    void pass(std::uint64_t now_ms);
    // Whether a pass is due within a second even without a message: a track
    // is absent or still waiting for its activation.
    bool has_pending_timer() const;

    const std::map<std::string, CallTrack>& tracks() const { return m_tracks; }

private:
    DetectorEnv m_env;
    DetectorSlots& m_slots;
    std::vector<std::string> m_names;
    std::map<std::string, CallTrack> m_tracks;
    std::optional<std::string> m_published;
};

// What the application's detector reads and does: the live meeting as
// active_meeting_id answers it (waiting for a start in progress), the
// settings of call_detection_settings, the notify cue, the events and the
// tray's call offer.
DetectorEnv app_env(const vesk::shell::AppHandle& app);

// The detector's thread body: passes until the queue closes.
void run_detector(const vesk::shell::AppHandle& app, channel::Receiver<DetectorMsg> receiver);

// Starts detection once per process; later calls return at once. Never
// waits for the poller: the start goes on on a thread of its own.
void start_call_detection(const vesk::shell::AppHandle& app);
// Makes the detector run one pass; nothing before detection started.
void wake_detector();
// The application offered now, for "meeting_call_offer" and the tray's click.
std::optional<std::string> pending_call_offer();

}  // namespace vesk_lib::meetings::calldetect

namespace vesk_lib::meetings::capture_win {

inline constexpr std::string_view k_poller_thread_name = "vesk-callpoll";
inline constexpr std::string_view k_sessions_failed = "audio sessions: {}";
inline constexpr std::string_view k_sessions_timed_out = "audio sessions timed out";
inline constexpr auto k_first_answer_timeout = std::chrono::seconds(3);

// The names of the programs that record now, sorted by bytes without
// duplicates: active sessions of a known process other than `own_pid`,
// named by `name_of`; empty names are dropped. A session whose process does
// not run the executable the session names (`runs` says no: a program in a
// sandbox of its own process ids) is named by that executable, in lower case.
std::vector<std::string> session_names(const std::vector<vesk::platform::CaptureSession>& sessions,
                                       std::uint32_t own_pid,
                                       const std::function<std::optional<std::string>(std::uint32_t)>& name_of,
                                       const std::function<bool(std::uint32_t, std::string_view)>& runs);

// Starts the poller thread and waits (up to k_first_answer_timeout) for its
// first listing: "audio sessions: {}" when that fails, "audio sessions timed
// out" without an answer, the system's text when the thread cannot start.
// The thread then sends Sessions on each change until the detector is gone.
Status spawn_session_poller(channel::Sender<calldetect::DetectorMsg> detector);

}  // namespace vesk_lib::meetings::capture_win
