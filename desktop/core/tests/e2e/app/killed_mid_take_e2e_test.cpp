// A take is written to its saved file while it is recorded: the real
// application killed with the dictation key still down leaves a take file
// that a decoder that is not ours reads up to its last complete page.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_session.h"
#include "audio/ogg_pages.h"

using namespace std::chrono_literals;
using namespace vesk_e2e;

namespace {

std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path());
    return out;
}

vesk_test::ParsedStream parsed(const fs::path& file) {
    const std::string bytes = read_all(file);
    return vesk_test::parse_ogg(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

TEST_F(AppSession, AKillMidTakeLeavesASavedTakeThatDecodesUpToItsLastPage) {
    if (!have_tool("opusdec")) GTEST_SKIP() << "opusdec is missing (scripts/setup installs opus-tools)";
    sign_in(vesk_lib::config::RecordingMode::PushToTalk);
    write_speech_like_wav(dir / "take.wav", 8.0);
    launch();

    auto take = play_take();
    ASSERT_TRUE(xdotool("keydown Control_L"));
    // The first audio page closes after 255 packets, 5.1 s of the take.
    const fs::path folder = db_path().parent_path() / "recordings";
    ASSERT_TRUE(eventually(
        [&] {
            const auto files = files_in(folder);
            return files.size() == 1 && parsed(files[0]).pages.size() >= 3;
        },
        60s))
        << log_text();
    app->signal(SIGKILL);
    ASSERT_NE(app->wait_exit(10s), -1);
    ASSERT_TRUE(xdotool("keyup Control_L"));

    const auto files = files_in(folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].filename().string().starts_with("rec-")) << files[0];
    EXPECT_EQ(files[0].extension(), ".ogg");
    const auto pages = parsed(files[0]);
    EXPECT_EQ(pages.error, "");
    ASSERT_GE(pages.pages.size(), 3u);
    EXPECT_EQ(pages.pages[2].granule, 255 * 960) << "the first audio page holds 255 packets";

    // 16 kHz 16-bit mono out of opusdec: the 5.1 s of that page at least.
    const fs::path wav = dir / "decoded.wav";
    ASSERT_EQ(std::system(("opusdec --quiet --rate 16000 " + quoted(files[0].string()) + " " + quoted(wav.string()) +
                           " >/dev/null 2>&1").c_str()),
              0);
    EXPECT_GE(fs::file_size(wav), 44u + 2u * 16000u * 5u);
}
