// The core's screenshots as the feedback view calls them, against the fake
// screen: numbered PNGs whose pixels are the screen's, the draft's limits,
// failures that leave the draft alone, the recording commands where no
// recorder is installed, and the exit clean-up of a running voice note.
#include "feedback/screen_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "commands/feature_commands.h"
#include "feedback/voice_note.h"
#include "platform/fake/fake_audio.h"
#include "platform/fake/fake_screen.h"
#include "platform/linux/png_image.h"
#include "support/app_state_fixture.h"
#include "support/command_reply.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/page_events.h"
#include "support/shell_harness.h"

namespace vesk_lib::feedback_capture {
namespace {

using vesk::platform::FakeScreen;

// Runs the feedback commands through a started shell harness, with a fake screen in place of the
// real one and the PNG encoder installed. A call passes through the command handler to the capture
// code, which changes the shared draft and announces it to the main window. The tests then compare
// the reply, the draft and the events received. Screen, encoder, command registry and draft are
// process-wide, so the fixture installs them before the shell starts and restores or clears them
// after it stops. A separate test without the fixture covers discarding a voice note at exit.
class ScreenCaptureCommands : public ::testing::Test {
protected:
    void SetUp() override {
        clear_draft();
        // The replaced capture and encoder are kept so that TearDown can put them back for later
        // tests.
        previous_screen = vesk::platform::install_screen_capture(screen);
        previous_encoder = vesk::platform::install_image_encoder(vesk::platform::make_png_encoder());
        register_screen_commands();
        lib::register_injected_state<lib::AppState>(lib::k_inject_state);
        lib::register_feature_commands();
        h.builder.invoke_handler(lib::invoke_handler);
        ASSERT_EQ(vesk_test::manage_memory_state(h, state), "");
        ASSERT_EQ(h.start(), "");
    }
    void TearDown() override {
        // The shell stops first, so no command is running while the registry, the state and the
        // platform parts are taken away.
        h.stop();
        lib::reset_command_registry_for_tests();
        lib::reset_feature_state_for_tests();
        vesk::platform::install_screen_capture(previous_screen);
        vesk::platform::install_image_encoder(previous_encoder);
        clear_draft();
    }

    vesk_test::CommandReply call(const std::string& command, const Json& args = Json::object()) {
        return vesk_test::call_command(h, command, args);
    }
    // The payloads of "feedback-draft-changed" the main window received so far.
    std::vector<Json> draft_events() {
        // The empty task is there as a barrier: events already on their way to the window get
        // through before they are read.
        h.desktop->sync([] {});
        return vesk_test::event_payloads(*h.desktop, "main", std::string(k_draft_changed_event));
    }
    static std::vector<std::string> draft_names() {
        std::vector<std::string> names;
        for (const auto& info : draft_infos()) names.push_back(info.name);
        return names;
    }
    // Writes to the draft directly, not through a command, so it adds no draft event to those the
    // tests count.
    static void add_file(const std::string& name) {
        ASSERT_TRUE(with_draft([&](FeedbackDraft& d) {
            return add_to_draft(d, AttachmentRole::file, name, "text/plain", "notes", std::nullopt, false);
        }));
    }

    std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
    std::shared_ptr<vesk::platform::ScreenCapture> previous_screen;
    std::shared_ptr<vesk::platform::ImageEncoder> previous_encoder;
    std::shared_ptr<lib::AppState> state;
    vesk_test::ShellHarness h;
};

TEST_F(ScreenCaptureCommands, ScreenshotsJoinTheDraftAsNumberedPngsOfTheScreen) {
    // Only screenshots count towards the number.
    add_file("steps.txt");
    vesk_test::LogCapture logs;
    const vesk_test::CommandReply first = call("feedback_capture_screen");
    // Stops the test on failure, because the lines below read fields and an id that an error reply
    // does not have.
    ASSERT_TRUE(first.ok) << first.value;
    EXPECT_EQ(first.value["role"], "screenshot");
    EXPECT_EQ(first.value["name"], "screenshot-1.png");
    EXPECT_EQ(first.value["mime"], "image/png");
    EXPECT_EQ(first.value["duration_ms"], nullptr);

    auto stored = copy_attachment(first.value["id"].get<std::string>());
    ASSERT_TRUE(stored);
    // The reported size is that of the encoded PNG, not of the raw pixels, and the log line gives
    // the same number.
    EXPECT_EQ(first.value["bytes"], stored->data.size());
    EXPECT_TRUE(logs.contains("[feedback] screenshot 4x2, " + std::to_string(stored->data.size()) + " bytes"));
    // The span only views the stored attachment, which has to stay alive until decoding is done.
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(stored->data.data()), stored->data.size());
    auto decoded = vesk::platform::make_png_decoder()->decode_png(bytes);
    ASSERT_TRUE(decoded) << decoded.error().detail;
    // Pixels are compared after decoding, so the test does not depend on how the encoder
    // compresses them.
    EXPECT_EQ(*decoded, FakeScreen::known_picture());

    // A changed screen gives a second picture of its own.
    vesk::platform::RgbaImage blue{.width = 1, .height = 1, .rgba = {0, 0, 255, 255}};
    screen->set_picture(blue);
    const vesk_test::CommandReply second = call("feedback_capture_screen");
    ASSERT_TRUE(second.ok) << second.value;
    EXPECT_NE(second.value["id"], first.value["id"]);
    auto second_png = copy_attachment(second.value["id"].get<std::string>());
    ASSERT_TRUE(second_png);
    const auto second_bytes =
        std::span(reinterpret_cast<const std::uint8_t*>(second_png->data.data()), second_png->data.size());
    EXPECT_EQ(*vesk::platform::make_png_decoder()->decode_png(second_bytes), blue);

    // The text file takes no number: with one file present the first screenshot is still 1, and
    // the next is 2.
    EXPECT_EQ(draft_names(), (std::vector<std::string>{"steps.txt", "screenshot-1.png", "screenshot-2.png"}));
    // One event per screenshot, each with an empty array as payload, so the event says that the
    // draft changed but not how.
    EXPECT_EQ(draft_events(), (std::vector<Json>{Json::array(), Json::array()}));
}

TEST_F(ScreenCaptureCommands, FailuresAnswerWhyAndLeaveTheDraftAsItWas) {
    struct Case {
        const char* label;
        std::function<void()> arrange;
        std::string error;
    };
    // The kept file and five more make six entries, and the next is refused as too_many, without
    // the screenshot_failed prefix. A 3x1 picture needs 3 * 1 * 4 = 12 bytes, so four cannot be
    // encoded. The other rows pass on the screen's own error or report that no capture is
    // installed.
    const Case cases[] = {
        {"the draft is full", [] { for (int i = 1; i < 6; ++i) add_file("file-" + std::to_string(i) + ".txt"); },
         "too_many"},
        {"the X server refuses", [this] { screen->fail_with("cannot open the X display"); },
         "screenshot_failed: cannot open the X display"},
        {"no screen on this desktop", [] { vesk::platform::install_screen_capture(nullptr); },
         "screenshot_failed: no screen to capture on this desktop"},
        {"pixels that do not fill the picture",
         [this] { screen->set_picture({.width = 3, .height = 1, .rgba = {1, 2, 3, 4}}); },
         "screenshot_failed: cannot encode a 3x1 picture of 4 bytes as PNG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Everything an earlier row may have changed is reset before arrange runs: the draft, the
        // forced error, the picture and the installed screen.
        clear_draft();
        add_file("kept.txt");
        screen->fail_with(std::nullopt);
        screen->set_picture(FakeScreen::known_picture());
        vesk::platform::install_screen_capture(screen);
        c.arrange();
        // Taken after arrange, so files added to fill the draft belong to the state that must
        // survive.
        const auto before = draft_infos();
        // Events add up over all rows, so the count is compared with its earlier value and not
        // with zero.
        const auto events_before = draft_events().size();

        const vesk_test::CommandReply reply = call("feedback_capture_screen");
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, c.error);
        const auto after = draft_infos();
        ASSERT_EQ(after.size(), before.size());
        // Equal ids in equal order show that the entries themselves stayed, not just their number.
        for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].id, before[i].id);
        EXPECT_EQ(draft_events().size(), events_before) << "nothing changed, so nothing is announced";
    }
}

TEST_F(ScreenCaptureCommands, WithoutARecorderTheRecordingCommandsOfferNoRecording) {
    struct Case {
        const char* command;
        Json args;
        bool ok;
        const char* value;
    };
    // Stop and cancel differ when nothing runs: stop fails with not_recording, while cancel
    // succeeds with null and can be called at any time. Starting is refused with or without voice.
    // Values are dumped JSON, so a text keeps its quotes.
    const Case cases[] = {
        {"feedback_capabilities", Json::object(), true,
         R"({"screenshot":"native","recording":"unavailable","needs_permission":false,"hint":null})"},
        {"feedback_record_start", {{"withVoice", true}}, false, R"("unavailable")"},
        {"feedback_record_start", {{"withVoice", false}}, false, R"("unavailable")"},
        {"feedback_record_status", Json::object(), true, R"({"recording":false,"elapsed_ms":0})"},
        {"feedback_record_stop", Json::object(), false, R"("not_recording")"},
        {"feedback_record_cancel", Json::object(), true, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        const vesk_test::CommandReply reply = call(c.command, c.args);
        EXPECT_EQ(reply.ok, c.ok);
        EXPECT_EQ(reply.value.dump(), c.value);
    }
    EXPECT_TRUE(draft_infos().empty());
    // Asking for the capabilities reports a native screenshot without taking one.
    EXPECT_EQ(screen->captures(), 0u);
}

TEST(DiscardCaptures, TheExitDropsARunningVoiceNoteAndLogsIt) {
    auto host = std::make_shared<vesk::platform::FakeAudioHost>();
    vesk::platform::install_audio_host(host);
    const auto mic = host->add_input({.name = "Desk Mic"});
    host->set_default_input(mic);
    clear_draft();

    // A first discard with nothing running must stay silent, so the later log line can only come
    // from the running note.
    vesk_test::LogCapture quiet;
    discard_captures();
    EXPECT_FALSE(quiet.contains("[feedback] voice note discarded")) << "nothing ran, so nothing was discarded";

    ASSERT_TRUE(start_voice_note(std::nullopt));
    const std::vector<float> block(480, 0.25f);
    // Feeds 50 blocks of 480 samples, 24,000 in all, so the note holds sound when it is dropped
    // and the empty draft below means something.
    for (int i = 0; i < 50; ++i) host->push_f32_to_device(mic, block);
    vesk_test::LogCapture logs;
    discard_captures();
    EXPECT_TRUE(logs.contains("[vesk_lib::feedback_capture][INFO] [feedback] voice note discarded"));
    // After the discard there is no note left to finish, so nothing can reach the draft later.
    EXPECT_EQ(finish_voice_note().error(), "not_recording");
    EXPECT_TRUE(draft_infos().empty());
    // The input stream may close shortly after discard_captures returns, so the check waits for
    // the count to reach zero.
    EXPECT_TRUE(vesk_test::eventually(
        [&] { return host->live_streams(vesk::platform::FakeStreamDirection::Input) == 0; }));
    // The audio host is process-wide and no fixture restores it here, so the test removes its own.
    vesk::platform::install_audio_host(nullptr);
}

}  // namespace
}  // namespace vesk_lib::feedback_capture
