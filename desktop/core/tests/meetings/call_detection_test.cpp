// Call detection without a sound server: matching process names to call
// applications, the never list, the detector's timers and suggestions over
// a timeline of session lists, the poller's name list, and a start that
// never holds its caller.
#include "meetings/call_detection.h"

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/fake/fake_audio.h"
#include "support/log_capture.h"
#include "support/shell_harness.h"

namespace vesk_lib::meetings::calldetect {
namespace {

using namespace std::chrono_literals;
using vesk::platform::CaptureSession;

TEST(CallApps, NamesMatchTheirRowsOrNothing) {
    struct Case {
        std::string name;
        std::optional<CallMatch> match;
    };
    // Case and surrounding space do not matter, and a name may go on after a separator, as in
    // teams-for-linux. Without a separator it is another program: chromeos is not Chrome. The
    // number is the role, which in the timelines below goes with a wait of 5 s for Zoom (0) and 10
    // s for Chrome (1).
    const std::vector<Case> cases = {
        {"zoom", CallMatch{"Zoom", 0}},
        {"  Zoom\n", CallMatch{"Zoom", 0}},
        {"ms-teams", CallMatch{"Teams", 0}},
        {"teams.exe", CallMatch{"Teams", 0}},
        {"teams-for-linux", CallMatch{"Teams", 0}},
        {"com.google.chrome.helper", CallMatch{"Chrome", 1}},
        {"google-chrome-stable", CallMatch{"Chrome", 1}},
        {"chromeos", std::nullopt},
        {"chrome-", std::nullopt},
        {"teams.", CallMatch{"Teams", 0}},
        {"parec", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(match_call_app(c.name), c.match) << c.name;
}

TEST(CallApps, TheSixteenNamesInOrderAndTheNeverList) {
    EXPECT_EQ(call_app_names(), (std::vector<std::string>{"Zoom", "Teams", "Webex", "Slack", "Discord", "FaceTime",
                                                          "Skype", "Chrome", "Safari", "Edge", "Firefox", "Arc",
                                                          "Brave", "Chromium", "Vivaldi", "WhatsApp"}));
    // A display name has one role, whichever of its rows matched.
    std::map<std::string_view, std::uint8_t> roles;
    // try_emplace keeps the first role stored for a name and returns it, so a later row with the
    // same name and another role fails here and prints its id.
    for (const auto& app : CALL_APPS) EXPECT_EQ(roles.try_emplace(app.name, app.role).first->second, app.role) << app.id;
    EXPECT_EQ(roles["Zoom"], 0);
    EXPECT_EQ(roles["WhatsApp"], 1);
    struct Case {
        std::string value;
        bool valid;
    };
    // Entries are trimmed and empty ones skipped, but a name must match the display name exactly,
    // case included. One unknown entry makes the whole list invalid.
    for (const auto& c : {Case{" Zoom , Teams,", true}, Case{"", true}, Case{" , ", true}, Case{"zoom", false},
                          Case{"Zoom,Unknown", false}, Case{"FaceTime,WhatsApp", true}})
        EXPECT_EQ(valid_call_never_list(c.value), c.valid) << c.value;
}

TEST(CallApps, SuggestionsInTheirTwoForms) {
    // The JSON form is the payload of the call-suggestion event; the debug form is what the log
    // shows.
    EXPECT_EQ(suggest_json({Suggest::Kind::Ended, "Zoom"}).dump(), R"({"kind":"ended","app":"Zoom"})");
    EXPECT_EQ(suggest_debug({Suggest::Kind::Start, "Teams"}), R"(Start { app: "Teams" })");
}

// One moment of a timeline: the time since its start, the session list
// when it changed, whether a meeting is live, and what the pass did then.
struct Step {
    // Milliseconds from the start of the timeline, not from the step before.
    std::uint64_t at = 0;
    // Left empty, written {}, no new list arrived and the last one still holds. An empty list,
    // written {{}}, means that no program is capturing any more.
    std::optional<std::vector<std::string>> names;
    bool live = false;
    // Compared in full and in order, so a step that leaves it out expects the pass to do nothing.
    std::vector<std::string> done;
};

const CallDetectionSettings k_on{.never = {}, .on = true};

struct Timeline {
    std::string what;
    CallDetectionSettings settings;
    std::vector<Step> steps;
};

// These strings have the form the emit callback below records: event name, a space, the payload as
// JSON. No offer is sent as null.
const std::string k_offer_zoom = R"(call-offer "Zoom")";
const std::string k_offer_chrome = R"(call-offer "Chrome")";
const std::string k_offer_none = "call-offer null";
std::string suggestion(std::string_view kind, std::string_view app) {
    return fmt::format(R"(call-suggestion {{"kind":"{}","app":"{}"}})", kind, app);
}
const std::string k_cue = "cue notify";

TEST(Detector, FollowsApplicationsOverTime) {
    // Some cases turn on exact times. Zoom missing from 6000 to 8900 is away 2900 ms and keeps its
    // track; missing from 6000 to 9000 it reaches 3 s and is Gone. Chrome, first seen at 6000, is
    // due at 16000; that is 11 s after Zoom's suggestion at 5000, inside the 10 minutes, so it
    // becomes the offer without a cue or suggestion. After Zoom's Gone the same wait gives Chrome
    // a full suggestion.
    const std::vector<Timeline> timelines = {
        {"a call application held for 4 s is never suggested",
         k_on,
         {{0, {{"zoom"}}}, {4000, {{}}}, {5000}, {7000}, {9000}}},
        {"one held for 5 s is suggested at the first pass from 5000 ms",
         k_on,
         {{0, {{"zoom", "parec"}}}, {4999}, {5000, {}, false, {k_cue, suggestion("start", "Zoom"), k_offer_zoom}}}},
        {"a browser waits 10 s",
         k_on,
         {{0, {{"chrome"}}}, {9999}, {10000, {}, false, {k_cue, suggestion("start", "Chrome"), k_offer_chrome}}}},
        {"an absence under 3 s keeps the track: no second suggestion",
         k_on,
         {{0, {{"zoom"}}},
          {5000, {}, false, {k_cue, suggestion("start", "Zoom"), k_offer_zoom}},
          {6000, {{}}},
          {8900, {{"zoom"}}},
          {20000}}},
        {"a second start within 10 minutes is covered but can still be the offer",
         k_on,
         {{0, {{"zoom"}}},
          {5000, {}, false, {k_cue, suggestion("start", "Zoom"), k_offer_zoom}},
          {6000, {{"chrome", "zoom"}}},
          {16000, {}, false, {k_offer_chrome}}}},
        {"the predecessor's Gone clears the cover",
         k_on,
         {{0, {{"zoom"}}},
          {5000, {}, false, {k_cue, suggestion("start", "Zoom"), k_offer_zoom}},
          {6000, {{}}},
          {9000, {}, false, {suggestion("gone", "Zoom"), k_offer_none}},
          {10000, {{"chrome"}}},
          {20000, {}, false, {k_cue, suggestion("start", "Chrome"), k_offer_chrome}}}},
        {"a live meeting takes the offer away and an application leaving it gives Ended",
         k_on,
         {{0, {{"zoom"}}},
          {5000, {}, false, {k_cue, suggestion("start", "Zoom"), k_offer_zoom}},
          {6000, {}, true, {k_offer_none}},
          {7000, {{}}, true},
          {10000, {}, true, {suggestion("ended", "Zoom")}}}},
        {"an application seen during the meeting is offered after it without a suggestion",
         k_on,
         {{0, {{"zoom"}}, true}, {6000, {}, true}, {7000, {}, false, {k_offer_zoom}}}},
        {"the never list: no suggestion, no offer, but its Gone",
         {.never = {"Zoom"}, .on = true},
         {{0, {{"zoom"}}}, {5000}, {6000, {{}}}, {9000, {}, false, {suggestion("gone", "Zoom")}}}},
        {"suggestions off: an application leaving a meeting gives Gone, not Ended",
         {.never = {}, .on = false},
         {{0, {{"zoom"}}, true}, {1000, {{}}, true}, {4000, {}, true, {suggestion("gone", "Zoom")}}}},
    };
    for (const auto& timeline : timelines) {
        SCOPED_TRACE(timeline.what);
        // New slots and a new detector for each timeline, so no track, cover or offer carries
        // over.
        DetectorSlots slots;
        // The callback reads this by reference, so setting it before a pass changes what that pass
        // sees.
        bool live = false;
        std::vector<std::string> done;
        std::vector<std::optional<std::string>> tray;
        Detector detector(
            DetectorEnv{
                .meeting_live = [&] { return live; },
                .settings = [&] { return timeline.settings; },
                .play_notify = [&] { done.push_back(k_cue); },
                .emit = [&](std::string_view event, const Json& payload) {
                    // Events and cues go into one list, which pins their order: cue, then
                    // suggestion, then offer.
                    done.push_back(std::string(event) + " " + payload.dump());
                },
                .update_tray = [&](const std::optional<std::string>& offer) {
                    tray.push_back(offer);
                    return Status{};
                },
            },
            slots);
        // A start far from zero shows that the timers work on differences between passes, not on
        // absolute values.
        constexpr std::uint64_t origin = 1'700'000'000'000;
        for (const auto& step : timeline.steps) {
            SCOPED_TRACE(step.at);
            live = step.live;
            if (step.names) detector.take(Sessions{*step.names});
            // Cleared after the list is handed over, so what remains is the work of the pass
            // alone.
            done.clear();
            detector.pass(origin + step.at);
            EXPECT_EQ(done, step.done);
            // The tray list is not cleared between steps, so the slot must equal the last offer
            // the tray was given even when a step changes nothing. Before the first update both
            // are empty.
            EXPECT_EQ(slots.pending_offer.get(), tray.empty() ? std::nullopt : tray.back());
        }
    }
}

TEST(Detector, WaitsWithoutLimitOnlyWhenNothingIsPending) {
    DetectorSlots slots;
    // Only the settings callback is set; the detector has to run with the others empty, even when
    // the pass at 6000 makes a suggestion.
    Detector detector(DetectorEnv{.settings = [] { return CallDetectionSettings{.on = true}; }}, slots);
    detector.pass(0);
    EXPECT_FALSE(detector.has_pending_timer());
    detector.take(Sessions{{"zoom"}});
    // Zoom is first seen at 1000, so its 5 s wait is pending until 6000. Once it has been
    // suggested, an application that simply stays needs no timer.
    detector.pass(1000);
    EXPECT_TRUE(detector.has_pending_timer());
    detector.pass(6000);
    EXPECT_FALSE(detector.has_pending_timer());
    detector.take(Sessions{{}});
    detector.pass(7000);
    // Zoom's absence starts a new wait, the 3 s before it counts as gone.
    EXPECT_TRUE(detector.has_pending_timer());
}

TEST(Detector, ALoggedOfferAndAFailedTrayUpdate) {
    vesk_test::LogCapture logs;
    DetectorSlots slots;
    Detector detector(DetectorEnv{.settings = [] { return CallDetectionSettings{.on = true}; },
                                  .update_tray = [](const std::optional<std::string>&) { return Status(fail("no menu")); }},
                      slots);
    detector.take(Sessions{{"zoom"}});
    detector.pass(0);
    detector.pass(5000);
    EXPECT_TRUE(logs.contains(R"([calls] Start { app: "Zoom" })"));
    EXPECT_TRUE(logs.contains(R"([calls] tray offer: Some("Zoom"))"));
    EXPECT_TRUE(logs.contains("[calls] tray item update failed: no menu"));
    // The offer is stored although the tray refused it, so a failed menu update does not lose it.
    EXPECT_EQ(slots.pending_offer.get(), "Zoom");
    // Chrome is first seen at 5500 and due at 15500, within 10 minutes of Zoom's suggestion at
    // 5000. It is logged as covered.
    detector.take(Sessions{{"chrome", "zoom"}});
    detector.pass(5500);
    detector.pass(15500);
    EXPECT_TRUE(logs.contains(R"([calls] Start { app: "Chrome" }! covered by an earlier suggestion)"));
}

TEST(SessionPoller, NamesOtherActiveProgramsOnceEach) {
    // Three sessions must be dropped before any name lookup: the inactive 12, the one with process
    // id 0, and 7, which is passed below as the caller's own id. 10 and 13 are both zoom and count
    // once, and 14 has an empty name and gives none.
    const std::vector<CaptureSession> sessions = {
        {.pid = 10, .active = true}, {.pid = 11, .active = true}, {.pid = 12, .active = false},
        {.pid = 0, .active = true},  {.pid = 7, .active = true},  {.pid = 13, .active = true},
        {.pid = 14, .active = true},
        // A program that runs what it names is named by its process.
        {.pid = 15, .active = true, .binary = "slack-bin"},
        // One whose id names another process here (a sandbox's own ids) by its executable.
        {.pid = 2, .active = true, .binary = "Teams"},
    };
    // The marker text would turn up in the result if a dropped session were looked up and kept.
    const auto name_of = [](std::uint32_t pid) -> std::optional<std::string> {
        switch (pid) {
            case 10: return "zoom";
            case 11: return "chrome";
            case 13: return "zoom";
            case 14: return "";
            case 15: return "slack";
            case 2: return "kthreadd";
            case 12:
            case 0:
            case 7: return "should not be asked";
            default: return std::nullopt;
        }
    };
    // Tells whether the process runs the binary its session names. For 15 it does, so the process
    // name slack is used; for 2 it does not, so the binary Teams is used, in lower case. Sessions
    // without a binary go by process name, whatever this would answer.
    const auto runs = [](std::uint32_t pid, std::string_view binary) {
        EXPECT_NE(pid, 7u) << binary;
        return pid == 15;
    };
    const auto names = capture_win::session_names(sessions, 7, name_of, runs);
    // The result is sorted, not in session order: zoom comes first in the input and last here.
    EXPECT_EQ(names, (std::vector<std::string>{"chrome", "slack", "teams", "zoom"}));
}

// The start is made from a synchronous command on the main thread, so a
// sound server that takes its time must not hold the caller; once its
// listing fails, detection reports itself unavailable.
TEST(CallDetectionStart, NeverWaitsForTheFirstListing) {
    vesk_test::LogCapture logs;
    auto host = std::make_shared<vesk::platform::FakeAudioHost>();
    vesk::platform::install_audio_host(host);
    // Blocks the listing until it is released, like a sound server that does not answer.
    host->hold_capture_sessions();
    vesk_test::ShellHarness harness;
    ASSERT_EQ(harness.start(), "");
    // Run on another thread so that a start that hangs shows up as a timeout in the next check
    // instead of stopping the test there.
    auto started = std::async(std::launch::async, [&] { start_call_detection(*harness.handle); });
    EXPECT_EQ(started.wait_for(2s), std::future_status::ready);  // a bound on hanging, not a timing
    // Makes sure the listing was really reached and held; otherwise the quick return above would
    // prove nothing.
    ASSERT_TRUE(host->wait_for_held_capture_sessions(10s));
    // Set before the release, so that the held listing wakes up to the error.
    host->set_capture_sessions_error("the server went away");
    host->release_capture_sessions();
    // The message comes from another thread, so it is polled for with a limit. The check after the
    // loop fails the test if the limit passed first.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!logs.contains("[calls] call detection unavailable: audio sessions: the server went away") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(logs.contains("[calls] call detection unavailable: audio sessions: the server went away"));
    // A second start does nothing.
    start_call_detection(*harness.handle);
    // Still one listing: neither the failure nor the second start led to another.
    EXPECT_EQ(host->calls().capture_sessions, 1u);
    // The host is installed for the whole process, so the fake is taken out before other tests
    // run.
    vesk::platform::install_audio_host(nullptr);
}

}  // namespace
}  // namespace vesk_lib::meetings::calldetect
