// A feedback report from the real application on the test desktop, in one
// start: after a dictation has filled the log, the tray's "Send Feedback…"
// opens the dialog, a voice note is recorded from the microphone, a file is
// dragged from another program onto the window, a picture of the screen is
// taken, diagnostics are ticked and the report is sent; the service double
// receives the voice note, the file, the picture and a log tail that carries
// no secret and no dictated words.
#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "app_session.h"

namespace vesk_e2e {
namespace {

// Six words, so that the log's quoted copy of it is a text the scrub removes.
const std::string k_dictated = "please book the blue meeting room";
const std::string k_attached = "steps to see it\n";

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

class FeedbackReport : public AppSession {
protected:
    std::string main_window() const {
        return first_line(output_of("xdotool search --onlyvisible --name '^Vesk$' 2>/dev/null"));
    }

    fs::path artifacts() const {
        const fs::path folder = fs::path(VESK_E2E_ARTIFACTS_DIR) / "feedback";
        fs::create_directories(folder);
        return folder;
    }

    // The test's microphone is fed by a null sink, which renders in long
    // blocks while no recorder asks for short ones, and a busy machine
    // stretches them: a recorder of ours at a short latency keeps it flowing
    // as a real microphone does, so a recording hears the tone from its
    // first moment. Null when the microphone gave nothing.
    std::unique_ptr<vesk_test::BackgroundTool> keep_microphone_flowing() {
        const fs::path heard = dir / ("microphone-" + std::to_string(++listeners) + ".raw");
        auto listener = pulse->spawn({"parec", "--device=" + std::string(vesk_test::k_pulse_mic), "--format=s16le",
                                      "--rate=48000", "--channels=1", "--latency-msec=20"},
                                     heard);
        if (!eventually([&] { return fs::exists(heard) && fs::file_size(heard) > 0; }, 60s)) return nullptr;
        return listener;
    }
    int listeners = 0;

    // The reports sent so far; the dialog also lists earlier reports with
    // GET on the same path.
    std::vector<vesk_test::RecordedRequest> posted_reports() {
        std::vector<vesk_test::RecordedRequest> out;
        for (auto& r : service.requests("/feedback"))
            if (r.method == "POST") out.push_back(r);
        return out;
    }

    // Every file under the test's folders whose name ends in ".webm".
    std::vector<fs::path> recordings_on_disk() const {
        std::vector<fs::path> found;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir.path(), fs::directory_options::skip_permission_denied, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec))
            if (!ec && it->path().extension() == ".webm") found.push_back(it->path());
        for (const auto& entry : fs::directory_iterator("/tmp", ec))
            if (entry.path().extension() == ".webm") found.push_back(entry.path());
        return found;
    }

    void keep_picture(const std::string& xid, const std::string& shot) {
        save_window_picture(xid, artifacts() / (shot + ".png"));
    }

    // Grabs the drag source's button and carries the pointer into the
    // middle of the window, in steps, as a hand would: the toolkit starts a
    // drag only after the pointer has moved, and a drop counts only once
    // the window has taken the drag, so the pointer moves on until the
    // source says each has happened. The button stays down.
    void drag_into(const std::string& source, const std::string& target) {
        const fs::path said = dir / "drag.txt";
        ASSERT_TRUE(xdotool("mousemove --window " + source + " 60 60 mousedown 1"));
        int step = 0;
        const auto nudge = [&] { return xdotool(step++ % 2 ? "mousemove_relative -- -2 -2" : "mousemove_relative 4 4"); };
        ASSERT_TRUE(eventually([&] { return nudge() && read_all(said).find("begun") != std::string::npos; }, 60s))
            << "the drag never began: " << read_all(said);
        ASSERT_TRUE(xdotool("mousemove --window " + target + " 200 300"));
        ASSERT_TRUE(eventually([&] { return nudge() && read_all(said).find("accepted") != std::string::npos; }, 60s))
            << "the window never took the drag: " << read_all(said) << "\n" << screen_text();
    }
};

TEST_F(FeedbackReport, VoiceNoteDroppedFileAndScrubbedLogReachTheService) {
    service.set_default("/dictate", vesk_test::Reply::json(200, R"({"text":")" + k_dictated + R"("})"));
    service.set_default("/transcribe", vesk_test::Reply::json(200, R"({"text":"the pill stays red"})"));
    service.set_default("/feedback", vesk_test::Reply::json(200, R"({"id":"fb-e2e-0001"})"));
    sign_in(vesk_lib::config::RecordingMode::Toggle);
    launch();
    focus_editor();
    dictate_a_take(vesk_lib::config::RecordingMode::Toggle);
    ASSERT_TRUE(eventually([&] { return editor_text().find(k_dictated) != std::string::npos; }, 60s)) << log_text();

    ASSERT_TRUE(choose_in_tray("Send Feedback…")) << read_all(dir / "tray.txt");
    ASSERT_TRUE(eventually([&] { return shows("Explain it in your own voice"); }, 60s)) << screen_text();
    const std::string xid = main_window();
    ASSERT_FALSE(xid.empty());

    // The voice note hears a tone on the microphone: it plays from before
    // the microphone opens until the note is kept, and the note records
    // 1.5 s once the dialog listens (its stop button is there, unusable,
    // while the microphone is still opening).
    const fs::path tone = dir / "tone.wav";
    vesk_test::write_tone_wav(tone, 660, 120, 48000, 0.5);
    {
        auto voice = play(vesk_test::k_pulse_mic_feed, tone);
        auto listener = keep_microphone_flowing();
        ASSERT_TRUE(listener) << "the microphone gave nothing";
        ASSERT_TRUE(press("push button", "Record a voice note")) << read_all(dir / "press.txt");
        ASSERT_TRUE(eventually([&] { return shows("Listening"); }, 60s)) << screen_text() << "\n" << log_text();
        std::this_thread::sleep_for(1500ms);
        ASSERT_TRUE(press("push button", "Stop recording")) << read_all(dir / "press.txt");
        ASSERT_TRUE(eventually([&] { return shows("Your voice note"); }, 60s)) << screen_text() << "\n" << log_text();
    }
    // Its transcript becomes the report's text.
    EXPECT_TRUE(eventually([&] { return shows("the pill stays red"); }, 60s)) << screen_text();

    // A file dragged from another program: the dialog shows the drag while
    // it is over the window and attaches the file once it is dropped.
    const fs::path file = dir / "steps.txt";
    vesk_test::write_file(file, k_attached);
    auto source = std::make_unique<Child>(
        std::vector<std::string>{*python, (k_support_dir / "drag_source.py").string(), "file://" + file.string()},
        inherited_env(), dir / "drag.txt");
    const std::string source_xid = first_line(output_of("xdotool search --sync --name '^vesk-e2e-drag-source$'"));
    ASSERT_FALSE(source_xid.empty());
    drag_into(source_xid, xid);
    EXPECT_TRUE(eventually([&] { return shows("Drop to attach"); }, 60s)) << screen_text();
    ASSERT_TRUE(xdotool("mouseup 1"));
    EXPECT_TRUE(eventually([&] { return shows("steps.txt") && shows("…or drop files here."); }, 60s))
        << screen_text() << "\n" << log_text() << "\n" << read_all(dir / "drag.txt");
    source.reset();

    // A picture of the screen, which the core takes while the dialog stands
    // aside; the main window stays on screen, and in the picture.
    const auto window_at = window_geometry(xid);
    ASSERT_TRUE(window_at.has_value()) << output_of("xdotool getwindowgeometry " + xid);
    ASSERT_TRUE(press("push button", "Capture screen A picture of the whole screen")) << read_all(dir / "press.txt");
    EXPECT_TRUE(eventually([&] { return shows("screenshot-1.png"); }, 60s)) << screen_text() << "\n" << log_text();
    EXPECT_THAT(output_of("xdotool search --onlyvisible --name '^Vesk$' 2>/dev/null"), ::testing::HasSubstr(xid))
        << "the main window stays mapped";
    EXPECT_EQ(window_geometry(xid), window_at);

    // Lines a careless log call could write: the scrubbed tail must not
    // carry them. They go at the end of this run's own log.
    {
        std::ofstream log(log_file(), std::ios::app);
        log << "[auth] request with Authorization: Bearer " << k_session_token << "\n"
            << "[auth] signed in as e2e@example.test\n"
            << "[pipeline] result \"" << k_dictated << "\"\n";
    }

    ASSERT_TRUE(press("check box", "Attach diagnostics (Vesk's version, your system and recent log lines; helps "
                                   "with bugs)"))
        << read_all(dir / "press.txt");
    ASSERT_TRUE(eventually([&] { return shows("log lines"); }, 60s)) << screen_text();
    // The pointer leaves the dialog first: a tooltip would cover the picture.
    ASSERT_TRUE(xdotool("mousemove 5 5"));
    keep_picture(xid, "dialog-before-sending");

    ASSERT_TRUE(press("push button", "Send report")) << read_all(dir / "press.txt");
    ASSERT_TRUE(eventually([&] { return posted_reports().size() == 1; }, 60s)) << log_text();
    const auto report = posted_reports().front();
    EXPECT_EQ(report.header("Authorization"), "Bearer " + k_session_token);
    ASSERT_NE(report.part("body"), nullptr);
    EXPECT_EQ(report.part("body")->data, "the pill stays red");

    const auto* voice_note = report.part("voice");
    ASSERT_NE(voice_note, nullptr) << ::testing::PrintToString(report.part_names());
    EXPECT_TRUE(voice_note->data.starts_with("OggS"));
    std::map<std::string, vesk_test::RecordedPart> attached;
    for (const auto& part : report.parts)
        if (part.name == "attachment") attached[part.filename] = part;
    ASSERT_TRUE(attached.contains("steps.txt")) << ::testing::PrintToString(report.part_names());
    EXPECT_EQ(attached["steps.txt"].data, k_attached);
    ASSERT_TRUE(attached.contains("screenshot-1.png")) << ::testing::PrintToString(report.part_names());
    EXPECT_EQ(attached["screenshot-1.png"].content_type, "image/png");
    EXPECT_TRUE(attached["screenshot-1.png"].data.starts_with("\x89PNG\r\n\x1a\n"));
    {
        // Where the main window stood, the picture shows it: the page's
        // light background, not the black of an empty screen.
        const fs::path picture = artifacts() / "screenshot-1.png";
        vesk_test::write_file(picture, attached["screenshot-1.png"].data);
        const int inset = 40;
        const std::string mean = output_of(support("picture_area.py") + " " + quoted(picture.string()) + " " +
                                           std::to_string(window_at->x + inset) + " " +
                                           std::to_string(window_at->y + inset) + " " +
                                           std::to_string(window_at->width - 2 * inset) + " " +
                                           std::to_string(window_at->height - 2 * inset));
        int r = -1, g = -1, b = -1;
        std::istringstream(mean) >> r >> g >> b;
        EXPECT_GT(std::min({r, g, b}), 120) << "the window's area in " << picture << " is " << mean;
    }

    // The log tail holds the real lines, without the session, the address
    // or the words dictated, although the log itself now carries them.
    const auto* log = report.part("log");
    ASSERT_NE(log, nullptr);
    EXPECT_THAT(log->data, ::testing::HasSubstr("Hotkey listener started"));
    for (const std::string& secret : {k_session_token, std::string("e2e@example.test"), k_dictated}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(log->data.find(secret), std::string::npos);
    }
    // The thanks name the service's reference.
    EXPECT_TRUE(eventually([&] { return shows("#fb-e2e-0"); }, 60s)) << screen_text();
}

// The core records the screen here (the web view has no display capture):
// a discarded recording adds nothing; one with the voice on, stopped after
// about three seconds, joins the draft and reaches the service as a WebM
// file with a picture of that length and a voice track; quitting while a
// recording runs leaves no file anywhere.
TEST_F(FeedbackReport, TheCoreRecordsTheScreenWithTheVoiceAndADiscardedOrInterruptedRecordingLeavesNothing) {
    if (!have_tool("gst-discoverer-1.0")) GTEST_SKIP() << "gst-discoverer-1.0 is missing (scripts/setup installs it)";
    service.set_default("/feedback", vesk_test::Reply::json(200, R"({"id":"fb-e2e-0002"})"));
    sign_in(vesk_lib::config::RecordingMode::Toggle);
    launch();
    ASSERT_TRUE(choose_in_tray("Send Feedback…")) << read_all(dir / "tray.txt");
    ASSERT_TRUE(eventually([&] { return shows("Explain it in your own voice"); }, 60s)) << screen_text();
    const std::string xid = main_window();
    ASSERT_FALSE(xid.empty());
    const std::string tile = "Record screen Up to 60 s, you stop it";
    // Other programs may keep such files in the shared temporary folder.
    const auto before = recordings_on_disk();

    // Discarded: the form comes back with nothing added.
    ASSERT_TRUE(press("push button", tile)) << read_all(dir / "press.txt");
    ASSERT_TRUE(eventually([&] { return shows("Recording your screen and voice"); }, 60s)) << screen_text()
                                                                                           << "\n" << log_text();
    ASSERT_TRUE(press("push button", "Discard")) << read_all(dir / "press.txt");
    ASSERT_TRUE(eventually([&] { return log_text().find("[feedback] screen recording discarded") != std::string::npos; },
                           60s))
        << log_text();
    ASSERT_TRUE(eventually([&] { return shows("…or drop files here."); }, 60s)) << screen_text();
    EXPECT_FALSE(shows("screen-recording.webm")) << screen_text();

    // With the voice: a tone plays into the microphone the whole time.
    const fs::path tone = dir / "tone.wav";
    vesk_test::write_tone_wav(tone, 660, 120, 48000, 0.5);
    {
        auto voice = play(vesk_test::k_pulse_mic_feed, tone);
        auto listener = keep_microphone_flowing();
        ASSERT_TRUE(listener) << "the microphone gave nothing";
        ASSERT_TRUE(press("push button", tile)) << read_all(dir / "press.txt");
        ASSERT_TRUE(eventually([&] { return shows("Recording your screen and voice"); }, 60s)) << screen_text();
        ASSERT_TRUE(eventually(
            [&] { return log_text().find("[feedback] screen recording started with voice") != std::string::npos; },
            60s))
            << log_text();
        keep_picture(xid, "recording-bar");
        // The recording's length is what is measured below.
        std::this_thread::sleep_for(3s);
        ASSERT_TRUE(press("push button", "Stop")) << read_all(dir / "press.txt");
        ASSERT_TRUE(eventually([&] { return shows("screen-recording.webm"); }, 60s)) << screen_text() << "\n"
                                                                                   << log_text();
    }
    EXPECT_FALSE(shows("We heard nothing from your microphone")) << screen_text();
    keep_picture(xid, "recording-attached");

    // Sent with a line of text, the service gets the file as it was made.
    ASSERT_TRUE(click("entry", "What happened, or what you would like")) << read_all(dir / "press.txt");
    ASSERT_TRUE(xdotool("type --delay 20 'the pill stays red'"));
    ASSERT_TRUE(eventually([&] { return shows("the pill stays red"); }, 60s)) << screen_text();
    ASSERT_TRUE(press("push button", "Send report")) << read_all(dir / "press.txt");
    ASSERT_TRUE(eventually([&] { return posted_reports().size() == 1; }, 60s)) << log_text();
    const auto report = posted_reports().front();
    const vesk_test::RecordedPart* recording = nullptr;
    for (const auto& part : report.parts)
        if (part.name == "attachment" && part.filename == "screen-recording.webm") recording = &part;
    ASSERT_NE(recording, nullptr) << ::testing::PrintToString(report.part_names());
    EXPECT_EQ(recording->content_type, "video/webm");
    const fs::path kept = artifacts() / "screen-recording.webm";
    vesk_test::write_file(kept, recording->data);
    const std::string found = output_of("gst-discoverer-1.0 " + quoted(kept.string()) + " 2>&1");
    EXPECT_THAT(found, ::testing::HasSubstr("container #0: WebM")) << found;
    EXPECT_THAT(found, ::testing::ContainsRegex("video #[0-9]+: VP8")) << found;
    EXPECT_THAT(found, ::testing::ContainsRegex("audio #[0-9]+: Opus")) << found;
    std::smatch length;
    ASSERT_TRUE(std::regex_search(found, length, std::regex(R"(Duration: 0:00:(\d+\.\d+))"))) << found;
    // Three seconds, and whatever a busy machine added between the presses.
    EXPECT_GE(std::stod(length[1]), 2.8) << found;
    EXPECT_LE(std::stod(length[1]), 10.0) << found;
    // A frame from the middle, to look at.
    (void)output_of("gst-launch-1.0 -q filesrc location=" + quoted(kept.string()) +
                    " ! matroskademux ! vp8dec ! videoconvert ! pngenc snapshot=true ! filesink location=" +
                    quoted((artifacts() / "screen-recording-frame.png").string()) + " 2>&1");
    EXPECT_TRUE(eventually([&] { return shows("#fb-e2e-0"); }, 60s)) << screen_text();

    // Quitting while a recording runs: the recording is dropped at the exit
    // and nothing of it is left on disk.
    ASSERT_TRUE(press("page tab", "New report")) << read_all(dir / "press.txt");
    ASSERT_TRUE(eventually([&] { return shows("Explain it in your own voice"); }, 60s)) << screen_text();
    ASSERT_TRUE(press("push button", tile)) << read_all(dir / "press.txt");
    ASSERT_TRUE(eventually([&] { return log_count("[feedback] screen recording started") == 3u; }, 60s))
        << log_text();
    ASSERT_TRUE(choose_in_tray("Quit Vesk")) << read_all(dir / "tray.txt");
    EXPECT_EQ(app->wait_exit(60s), 0) << log_text();
    EXPECT_EQ(log_count("[feedback] screen recording discarded"), 2u) << log_text();
    EXPECT_EQ(recordings_on_disk(), before);
}

}  // namespace
}  // namespace vesk_e2e
