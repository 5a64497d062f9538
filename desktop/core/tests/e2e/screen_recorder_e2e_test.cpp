// The screen recorder on a real X display: three seconds of the screen with
// a voice track decode as a WebM file with a VP8 picture of about that
// length and an Opus track, and a frame of it shows what was on the screen;
// a cancelled or finished recording keeps no memory file open.
//
// Run inside a private test desktop: scripts/with-desktop ctest -L e2e.
// Without a display the test is skipped.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/linux/gst_screen_recorder.h"
#include "platform/linux/png_image.h"
#include "e2e/support/orange_window.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        std::array<char, 4096> chunk{};
        std::size_t n = 0;
        while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
        ::pclose(pipe);
    }
    return out;
}

// The memory files this process holds open, by their names.
int open_recording_files() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = fs::read_symlink(entry.path(), ec);
        if (!ec && target.string().find("vesk-screen-recording") != std::string::npos) ++count;
    }
    return count;
}

fs::path artifacts() {
    const fs::path folder = fs::path(VESK_E2E_ARTIFACTS_DIR) / "screen-recorder";
    fs::create_directories(folder);
    return folder;
}

// Seconds from gst-discoverer's "Duration: 0:00:03.012000000".
double duration_seconds(const std::string& report) {
    std::smatch m;
    static const std::regex pattern(R"(Duration: (\d+):(\d+):(\d+\.\d+))");
    if (!std::regex_search(report, m, pattern)) return -1;
    return std::stod(m[1]) * 3600 + std::stod(m[2]) * 60 + std::stod(m[3]);
}

class ScreenRecorderOnX : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display; run through scripts/with-desktop";
        recorder = vesk::platform::make_gst_screen_recorder();
        ASSERT_TRUE(recorder->available()) << "GStreamer or its plug-ins are missing";
    }
    std::shared_ptr<vesk::platform::ScreenRecorder> recorder;
};

TEST_F(ScreenRecorderOnX, ThreeSecondsWithVoiceDecodeAsPictureAndSoundOfThatLength) {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const int screen = DefaultScreen(display);
    const Window window = vesk_e2e::show_orange_window(display, 60, 60, 300, 200);
    ASSERT_NE(window, None);
    const int screen_width = DisplayWidth(display, screen);

    vesk::platform::ScreenRecordingOptions options;
    options.voice_rate = 48000;
    auto live = recorder->start(options);
    ASSERT_TRUE(live) << live.error();
    EXPECT_EQ(open_recording_files(), 1);

    // Three seconds of a 440 Hz tone in 20 ms blocks, at the pace a
    // microphone delivers them.
    const auto begun = std::chrono::steady_clock::now();
    std::vector<float> block(960);
    std::size_t phase = 0;
    for (int i = 0; i < 150; ++i) {
        for (float& s : block) s = 0.4f * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(phase++) / 48000.0);
        (*live)->push_voice(block);
        std::this_thread::sleep_until(begun + (i + 1) * 20ms);
    }
    EXPECT_EQ((*live)->failure(), std::nullopt);
    auto file = (*live)->finish();
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(open_recording_files(), 0);
    XDestroyWindow(display, window);
    XCloseDisplay(display);

    const fs::path path = artifacts() / "three-seconds.webm";
    std::ofstream(path, std::ios::binary) << *file;
    const std::string report = run("gst-discoverer-1.0 " + path.string());
    EXPECT_THAT(report, ::testing::HasSubstr("container #0: WebM")) << report;
    EXPECT_THAT(report, ::testing::ContainsRegex("video #[0-9]+: VP8")) << report;
    EXPECT_THAT(report, ::testing::ContainsRegex("audio #[0-9]+: Opus")) << report;
    const double seconds = duration_seconds(report);
    EXPECT_GT(seconds, 2.5) << report;
    EXPECT_LT(seconds, 3.8) << report;
    // At most 1,280 pixels wide, whatever the screen.
    std::smatch width;
    ASSERT_TRUE(std::regex_search(report, width, std::regex(R"(Width: (\d+))"))) << report;
    EXPECT_EQ(std::stoi(width[1]), std::min(screen_width, 1280)) << report;

    // A frame from the middle of the recording shows the window in its place.
    for (const auto& entry : fs::directory_iterator(artifacts()))
        if (entry.path().filename().string().starts_with("frame-")) fs::remove(entry.path());
    run("gst-launch-1.0 -q filesrc location=" + path.string() +
        " ! matroskademux ! vp8dec ! videoconvert ! pngenc ! multifilesink location=" +
        (artifacts() / "frame-%02d.png").string());
    // The middle one of the frames written: a loaded machine records fewer
    // than ten a second (the encoder drops what it cannot keep up with).
    std::vector<fs::path> frames;
    for (const auto& entry : fs::directory_iterator(artifacts()))
        if (entry.path().filename().string().starts_with("frame-")) frames.push_back(entry.path());
    ASSERT_FALSE(frames.empty()) << "no frame could be taken from " << path;
    std::ranges::sort(frames);
    const fs::path frame = frames[frames.size() / 2];
    std::ifstream in(frame, std::ios::binary);
    const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(png.empty()) << "no frame could be taken from " << path;
    auto picture = vesk::platform::make_png_decoder()->decode_png(
        std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
    ASSERT_TRUE(picture);
    const double scale = static_cast<double>(picture->width) / screen_width;
    const auto at = (static_cast<std::size_t>(160 * scale) * picture->width + static_cast<std::size_t>(210 * scale)) * 4;
    ASSERT_LT(at + 2, picture->rgba.size());
    // VP8 keeps colours close, not exact.
    EXPECT_NEAR(picture->rgba[at], 0xf0, 24);
    EXPECT_NEAR(picture->rgba[at + 1], 0x80, 24);
    EXPECT_NEAR(picture->rgba[at + 2], 0x10, 24);
}

TEST_F(ScreenRecorderOnX, ACancelledRecordingLeavesNothingAndAnotherCanStart) {
    auto first = recorder->start({});
    ASSERT_TRUE(first) << first.error();
    (*first)->cancel();
    EXPECT_EQ(open_recording_files(), 0);
    EXPECT_FALSE((*first)->finish());
    // A recording without voice ignores voice it is handed.
    auto second = recorder->start({});
    ASSERT_TRUE(second) << second.error();
    std::vector<float> block(960, 0.5f);
    (*second)->push_voice(block);
    std::this_thread::sleep_for(300ms);
    auto file = (*second)->finish();
    ASSERT_TRUE(file) << file.error();
    EXPECT_TRUE(file->starts_with("\x1a\x45\xdf\xa3")) << "a WebM file begins with the EBML header";
    second->reset();
    EXPECT_EQ(open_recording_files(), 0);
}

}  // namespace
