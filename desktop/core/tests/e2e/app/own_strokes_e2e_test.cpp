// The paste's own key strokes on a real (virtual) desktop are never the
// dictation key. With left Control as the dictation key, the Ctrl+V that
// types a transcript looks, to the X server, like the user pressing it
// (xdotool, which plays the user here, sends through the same XTest device),
// yet it must neither start a take in toggle mode nor count as a press that
// was too short in push-to-talk mode.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_session.h"

using namespace std::chrono_literals;
using namespace vesk_e2e;

namespace {

// A stroke of ours that counted as a press would be handled within
// milliseconds of the paste; this is ample time for it to show.
constexpr auto k_quiet_after_paste = 2s;

std::size_t occurrences(const std::string& text, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

class OwnStrokes : public AppSession {
protected:
    std::size_t presses_handled() const { return occurrences(log_text(), "[hotkey] Pressed mode="); }
    std::size_t takes_started() const { return occurrences(log_text(), "[overlay] recording-started"); }

    void switch_to_push_to_talk() {
        auto opened = vesk_lib::config::open_app_db(db_path().string());
        ASSERT_TRUE(opened) << opened.error();
        ASSERT_TRUE(vesk_lib::config::write_config_text(
            opened->conn, vesk_lib::config::k_key_recording_mode,
            vesk_lib::config::serialize_recording_mode(vesk_lib::config::RecordingMode::PushToTalk)));
    }
};

}  // namespace

TEST_F(OwnStrokes, ThePastesCtrlVIsNeverTheDictationKey) {
    sign_in(vesk_lib::config::RecordingMode::Toggle);
    launch();
    focus_editor();

    // Toggle: two presses are one take, and typing it starts no other.
    dictate_a_take(vesk_lib::config::RecordingMode::Toggle);
    expect_dictated("the double heard this");
    std::this_thread::sleep_for(k_quiet_after_paste);
    EXPECT_EQ(presses_handled(), 2u) << log_text();
    EXPECT_EQ(takes_started(), 1u) << "a take started by itself after the paste\n" << log_text();
    EXPECT_EQ(service.count("/dictate"), 1u);

    // Push-to-talk, as the settings screen would store it; the mode is read
    // on every press. The typed take leaves no press that was too short.
    switch_to_push_to_talk();
    service.set_default("/dictate", vesk_test::Reply::json(200, R"({"text":"and a second take"})"));
    dictate_a_take(vesk_lib::config::RecordingMode::PushToTalk);
    EXPECT_TRUE(eventually([&] { return editor_text().find("and a second take") != std::string::npos; }, 60s))
        << "editor holds: \"" << editor_text() << "\"\n" << log_text();
    EXPECT_TRUE(eventually([&] { return occurrences(log_text(), "[overlay] paste-result ") == 2; }, 30s))
        << log_text();
    std::this_thread::sleep_for(k_quiet_after_paste);
    const std::string log = log_text();
    EXPECT_EQ(presses_handled(), 3u) << log;
    EXPECT_EQ(takes_started(), 2u) << log;
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("[overlay] recording-too-short")));
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("→ ignored, nothing kept")));
    EXPECT_EQ(service.count("/dictate"), 2u);
    EXPECT_TRUE(eventually([&] { return clipboard_text() == k_users_clipboard; }, 30s))
        << "clipboard holds: \"" << clipboard_text() << "\"";
}
