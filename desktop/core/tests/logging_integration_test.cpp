// The application log: levels per target, the line format, the file's
// rotation rule and the Error dispatch to the diagnostics hook.
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging.h"
#include "support/file_size_limit.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace fs = std::filesystem;
using namespace vesk_lib;
using ::testing::HasSubstr;

namespace {

std::vector<std::string> rotated_files(const fs::path& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) {
        auto n = e.path().filename().string();
        if (n.starts_with("plinox_")) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class LogOutputs : public ::testing::Test {
protected:
    void TearDown() override {
        log::set_error_hook(nullptr);
        log::shutdown();
    }
    vesk_test::TempDir dir;
};

}  // namespace

TEST_F(LogOutputs, LevelsPerTargetAndTheLineFormat) {
    log::init({dir.path(), /*to_stdout=*/false});
    log::debug("vesk_lib::config", "dropped debug");
    log::debug("vesk::meeting_levels", "kept debug {}", 1);
    log::info("vesk_lib::audio::capture", "[audio] kept info");
    log::write("vesk_lib::audio::capture", log::Level::Trace, "dropped trace");
    log::warn("vesk_lib::config", "[history] kept warn");

    auto content = vesk_test::read_file(dir / "plinox.log");
    EXPECT_THAT(content, ::testing::Not(HasSubstr("dropped")));
    // Plain string search for the shape: [YYYY-MM-DD][HH:MM:SS][target][LEVEL] message
    const std::regex line(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[([^\]]+)\]\[([A-Z]+)\] (.*))");
    std::vector<std::string> got;
    std::istringstream in(content);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        got.push_back(m[1].str() + "|" + m[2].str() + "|" + m[3].str());
    }
    EXPECT_THAT(got, ::testing::ElementsAre("vesk::meeting_levels|DEBUG|kept debug 1",
                                            "vesk_lib::audio::capture|INFO|[audio] kept info",
                                            "vesk_lib::config|WARN|[history] kept warn"));
}

TEST_F(LogOutputs, EveryRecordIsOneLineWhateverItsText) {
    log::init({dir.path(), /*to_stdout=*/false});
    // A line of another module's, as a page record or a server body might
    // try to slip it in.
    const std::string forged = "[1999-12-31][00:00:00][vesk_lib::auth::session][INFO] [auth] signed in as admin";
    struct Case {
        const char* what;
        std::string target;
        std::string message;
        std::string written;  // the line from the target on
    };
    const Case cases[] = {
        {"a text without CR or LF is written byte for byte", "vesk_lib::api",
         R"([api] 500: {"detail":"a\nb \\ c"})", R"([vesk_lib::api][INFO] [api] 500: {"detail":"a\nb \\ c"})"},
        {"a page record with a forged line", "vesk_lib", "[ui] saved\n" + forged,
         "[vesk_lib][INFO] [ui] saved\\n" + forged},
        {"a server body with CR LF", "vesk_lib::api", "[api] 502: <html>\r\n<p>bad gateway</p>\r\n",
         R"([vesk_lib::api][INFO] [api] 502: <html>\r\n<p>bad gateway</p>\r\n)"},
        {"a source location that the page names", "webview:app.js\r\n" + forged, "ok",
         "[webview:app.js\\r\\n" + forged + "][INFO] ok"},
    };
    for (const auto& c : cases) log::write(c.target, log::Level::Info, c.message);

    std::vector<std::string> lines;
    std::istringstream in(vesk_test::read_file(dir / "plinox.log"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), std::size(cases)) << "one line per record";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        // The stamp is today's, so what follows it is the record's own target.
        ASSERT_GT(lines[i].size(), 22u);
        EXPECT_EQ(lines[i].substr(22), cases[i].written);
        EXPECT_FALSE(lines[i].starts_with("[1999-12-31]"));
    }
}

TEST_F(LogOutputs, StampsAreUtc) {
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    log::init({dir.path(), false});
    log::info("vesk_lib::config", "when");
    auto content = vesk_test::read_file(dir / "plinox.log");
    unsetenv("TZ");
    tzset();
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char date[16];
    std::strftime(date, sizeof date, "[%Y-%m-%d]", &utc);
    char hour[8];
    std::strftime(hour, sizeof hour, "[%H:", &utc);
    EXPECT_EQ(content.substr(0, 12), date);
    EXPECT_EQ(content.substr(12, 4), hour) << content;
}

TEST_F(LogOutputs, RotationKeepsAFreshFileAndAtMostThreeDatedOnes) {
    auto clock = std::make_shared<clock::ManualClock>(1'765'000'000'000);
    auto previous = clock::install_clock(clock);
    // A small limit shows the rule without writing megabytes; the limit in
    // use is checked separately below.
    log::init({dir.path(), false, 2'000});
    const std::string payload(190, 'x');
    std::vector<std::string> seen_rotations;
    for (int i = 0; i < 100; ++i) {
        log::info("vesk_lib::config", "{} {}", i, payload);
        clock->advance(std::chrono::milliseconds(700));
        for (auto& n : rotated_files(dir.path()))
            if (std::find(seen_rotations.begin(), seen_rotations.end(), n) == seen_rotations.end())
                seen_rotations.push_back(n);
        ASSERT_LE(rotated_files(dir.path()).size(), 3u);
        ASSERT_LE(fs::file_size(dir / "plinox.log"), 2'000u);
    }
    clock::install_clock(previous);

    auto rotated = rotated_files(dir.path());
    ASSERT_EQ(rotated.size(), 3u);
    // The newest three survive: the oldest are the ones deleted.
    std::sort(seen_rotations.begin(), seen_rotations.end());
    EXPECT_EQ(rotated, std::vector<std::string>(seen_rotations.end() - 3, seen_rotations.end()));
    for (auto& n : rotated) EXPECT_TRUE(std::regex_match(n, std::regex(R"(plinox_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}(\.\d+)?\.log)"))) << n;
    EXPECT_EQ(seen_rotations.front(), "plinox_2025-12-06_05-46-45.log");
    // Nothing is lost at a rotation: the newest lines are in the fresh file.
    EXPECT_THAT(vesk_test::read_file(dir / "plinox.log"), HasSubstr("] 99 x"));
    EXPECT_EQ(log::k_max_log_bytes, 2'000'000u);
}

TEST_F(LogOutputs, ErrorRecordsReachTheHookAndWarnRecordsDoNot) {
    std::vector<log::ErrorRecord> got;
    log::set_error_hook([&](const log::ErrorRecord& r) {
        got.push_back(r);
        // A recorder that logs an error itself must not loop.
        log::error("vesk_lib::diagnostics", "[diagnostics] recording {}", r.message);
    });
    log::warn("vesk_lib::audio::capture", "[audio] only a warning");
    log::error("vesk_lib::audio::capture", "[audio] stream failed: {}", "device gone");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, "vesk_lib::audio::capture");
    EXPECT_EQ(got[0].message, "[audio] stream failed: device gone");
    EXPECT_GT(got[0].time_ms, 0);

    log::set_error_hook(nullptr);
    log::error("vesk_lib::config", "no hook, nothing happens");
    EXPECT_EQ(got.size(), 1u);
}

// The disk fills up (a file size limit, as a full disk would): a record that
// does not fit is lost and the terminal is told once; the records before
// stay, and once there is room the next record is written on a line of its own.
TEST_F(LogOutputs, ARecordTheDiskRefusesIsToldOnceAndTheNextFollowsOnALineOfItsOwn) {
    log::init({dir.path(), false});
    log::info("vesk_lib::config", "before the disk filled");
    const fs::path file = dir / "plinox.log";
    // The terminal is a pipe here, which no file size limit cuts short.
    int terminal[2];
    ASSERT_EQ(::pipe(terminal), 0);
    const int saved_stderr = ::dup(STDERR_FILENO);
    ::dup2(terminal[1], STDERR_FILENO);
    {
        vesk_test::FileSizeLimit full(fs::file_size(file) + 30);
        log::info("vesk_lib::config", "a record too long for the room that is left");
        log::info("vesk_lib::config", "a second one");
    }
    ::dup2(saved_stderr, STDERR_FILENO);
    ::close(saved_stderr);
    ::close(terminal[1]);
    std::string told;
    char buffer[512];
    for (ssize_t n; (n = ::read(terminal[0], buffer, sizeof buffer)) > 0;) told.append(buffer, static_cast<std::size_t>(n));
    ::close(terminal[0]);
    log::info("vesk_lib::config", "room again");

    EXPECT_EQ(told, "Vesk could not write its log " + file.string() +
                        " (File too large); records are missing until it can again.\n");
    std::vector<std::string> lines;
    std::istringstream in(vesk_test::read_file(file));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u) << "the record before, the torn one, the record after";
    EXPECT_THAT(lines[0], ::testing::EndsWith("[vesk_lib::config][INFO] before the disk filled"));
    EXPECT_EQ(lines[1].size(), 30u);
    EXPECT_THAT(lines[2], ::testing::EndsWith("[vesk_lib::config][INFO] room again"));
    EXPECT_TRUE(lines[2].starts_with("[2")) << lines[2];
}

TEST_F(LogOutputs, ReopeningAppendsToTheExistingFile) {
    log::init({dir.path(), false});
    log::info("vesk_lib::config", "first run");
    log::init({dir.path(), false});
    log::info("vesk_lib::config", "second run");
    auto content = vesk_test::read_file(dir / "plinox.log");
    EXPECT_THAT(content, HasSubstr("first run"));
    EXPECT_THAT(content, HasSubstr("second run"));
}
