// A whole dictation through the real application on a real (virtual)
// desktop: the transcript must land in a focused editor window, in History,
// with the user's clipboard given back and the recording pill shown and
// hidden again.

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_session.h"

using namespace std::chrono_literals;
using namespace vesk_e2e;

namespace {

class Dictation : public AppSession {};

}  // namespace

TEST_F(Dictation, HoldingTheKeyWhileSpeakingTypesTheTranscriptIntoTheFocusedWindow) {
    sign_in(vesk_lib::config::RecordingMode::PushToTalk);
    launch();
    focus_editor();

    dictate_a_take(vesk_lib::config::RecordingMode::PushToTalk, "Control_L",
                   [&] { EXPECT_TRUE(pill_on_screen()) << "no pill while recording"; });
    expect_dictated("the double heard this");

    // The main window's history, open since the start, shows the new row
    // without being reloaded.
    EXPECT_TRUE(eventually([&] { return screen_text().find("the double heard this") != std::string::npos; }, 60s))
        << screen_text();
    // The pill followed the take from the recording to the paste.
    for (const char* line : {"[overlay] recording-started", "[overlay] paste-result "})
        EXPECT_TRUE(eventually([&] { return log_text().find(line) != std::string::npos; }, 30s)) << line << "\n" << log_text();
}

TEST_F(Dictation, InToggleModeOnePressStartsAndTheNextStops) {
    sign_in(vesk_lib::config::RecordingMode::Toggle);
    launch();
    focus_editor();

    dictate_a_take(vesk_lib::config::RecordingMode::Toggle, "Control_L", [&] {
        // Still recording after the key went up: toggle mode waits for the next press.
        EXPECT_TRUE(pill_on_screen()) << "no pill while recording";
        EXPECT_EQ(service.count("/dictate"), 0u);
        EXPECT_EQ(editor_text(), "");
    });
    expect_dictated("the double heard this");
}

TEST_F(Dictation, ATakeTheServiceCouldNotHearIsSavedAndSentAgainWhenItIsBack) {
    // Down: every connection is dropped without an answer.
    service.set_default("/dictate", vesk_test::Reply::dropped());
    sign_in(vesk_lib::config::RecordingMode::PushToTalk);
    launch();
    focus_editor();

    dictate_a_take(vesk_lib::config::RecordingMode::PushToTalk);

    // The row is written before the first attempt; the take is queued for
    // good once every attempt has failed.
    ASSERT_TRUE(eventually([&] { return log_text().find("[retry] take queued: ") != std::string::npos; }, 60s))
        << log_text();
    EXPECT_EQ(retry_rows(), 1);
    EXPECT_TRUE(history_texts().empty());
    EXPECT_TRUE(eventually([&] { return clipboard_text() == k_users_clipboard; }, 30s))
        << "clipboard holds: \"" << clipboard_text() << "\"";

    // Back: the next answer is a transcript; the retry worker's first pass
    // comes 30 s after the start.
    const auto sent_while_down = service.count("/dictate");
    service.set_default("/dictate", vesk_test::Reply::json(200, R"({"text":"sent again later"})"));
    ASSERT_TRUE(eventually([&] { return retry_rows() == 0; }, 90s)) << log_text();
    EXPECT_GT(service.count("/dictate"), sent_while_down);
    EXPECT_THAT(history_texts(), ::testing::ElementsAre(::testing::HasSubstr("sent again later")));
    EXPECT_THAT(log_text(), ::testing::HasSubstr("[retry] saved take transcribed, in History: "));
    expect_session_sent();
}
