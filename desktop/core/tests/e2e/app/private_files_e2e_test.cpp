// The user's files stay the user's in the real application on the test
// desktop, although the session starts it with the common umask 022, which
// would leave every new file readable by everyone: after a dictation, a
// short meeting and a feedback draft with a picture of the screen, nothing
// the application or its web engine wrote under the test's home and XDG
// data, state, cache and config folders lets group or others in, while it
// runs nor after it quits. The settings store the test writes before the
// first start, under the same umask, and the whole of the application's
// folders opened up before a second start stand for what an older build
// left open.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <iomanip>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_session.h"
#include "support/track_tones.h"

namespace vesk_e2e {
namespace {

class PrivateFiles : public AppSession {
protected:
    void SetUp() override {
        // The fixture's own folders and store are made under it as well.
        m_test_mask = ::umask(022);
        AppSession::SetUp();
    }
    void TearDown() override {
        AppSession::TearDown();
        ::umask(m_test_mask);
    }

    // The folders of this test's home the application writes to. The
    // runtime folder is left out: it is the session's, the user's alone by
    // its own rule, and the accessibility library's socket in it is open to
    // all by design (its server checks who connects).
    static constexpr const char* k_roots[] = {"home", "data", "state", "cache", "config"};

    struct Entry {
        fs::path path;  // relative to the test's folder
        mode_t mode = 0;
        bool folder = false;
    };

    // Every entry below them; links are left out (their own mode means nothing).
    std::vector<Entry> entries() const {
        std::vector<Entry> found;
        for (const char* root : k_roots) {
            std::error_code ec;
            for (fs::recursive_directory_iterator it(dir / root, ec), end; !ec && it != end; it.increment(ec)) {
                struct stat st {};
                if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
                found.push_back({fs::relative(it->path(), dir.path()), st.st_mode & 07777, S_ISDIR(st.st_mode)});
            }
        }
        return found;
    }

    // Those that group or others may use, one a line with the mode; then
    // every entry, for the failure message.
    std::string open_to_others() const {
        std::ostringstream open;
        for (const auto& e : entries())
            if ((e.mode & 077) != 0)
                open << std::oct << std::setw(4) << std::setfill('0') << e.mode << ' ' << e.path.string() << '\n';
        return open.str();
    }
    std::string listing() const {
        std::string all;
        for (const auto& e : entries()) all += e.path.string() + "\n";
        return all;
    }

    // What an older build that kept the session's umask left in the
    // application's own folders (named after the identifier or, the web
    // engine's, after the program): everything readable by all, folders
    // open to be listed. The folders of libraries every program shares
    // (the sound server's cookie, the graphics driver's shader cache) are
    // not ours to close and stay as they are.
    void open_our_folders_as_an_older_build_left_them() {
        const std::string program = fs::path(app_binary()).filename().string();
        for (const auto& e : entries()) {
            const auto first = std::next(e.path.begin());
            if (first == e.path.end() || (*first != k_app_id && *first != program)) continue;
            std::error_code ec;
            fs::permissions(dir / e.path, fs::perms(e.folder ? 0755 : 0644), fs::perm_options::replace, ec);
            // The web engine's storage drops its temporary files (a
            // database's -shm) when it closes them: one gone since the
            // listing has nothing left to open.
            if (ec && ec != std::errc::no_such_file_or_directory)
                ADD_FAILURE() << "cannot open " << e.path << ": " << ec.message();
        }
    }

private:
    mode_t m_test_mask = 022;
};

TEST_F(PrivateFiles, NothingTheApplicationWritesUnderAnOpenUmaskIsOpenToOthers) {
    if (!have_tool("opusdec")) GTEST_SKIP() << "opusdec is missing (scripts/setup installs it)";
    extra_env.push_back("VESK_FEATURES=meetings");
    sign_in(vesk_lib::config::RecordingMode::Toggle);
    ASSERT_NE(open_to_others(), "") << "the store the test wrote is private already";
    launch();
    ASSERT_TRUE(eventually([&] { return log_text().find("[meetings] meeting window ready (hidden)") !=
                                        std::string::npos; },
                           60s))
        << log_text();

    // A dictation: the take saved, the row in History, the log.
    focus_editor();
    dictate_a_take(vesk_lib::config::RecordingMode::Toggle);
    expect_dictated("the double heard this");

    // A short meeting from the tray, through the first-time introduction,
    // which the meeting window keeps in the web engine's storage.
    ASSERT_TRUE(choose_in_tray("Call")) << read_all(dir / "tray.txt");
    through_the_introduction();
    if (HasFatalFailure()) return;
    static const std::regex started(R"(\[meetings\] meeting ([0-9A-Z]{26}) started \(Call)");
    std::smatch found;
    std::string text;
    ASSERT_TRUE(eventually([&] { return std::regex_search(text = log_text(), found, started); }, 60s)) << text;
    const std::string id = found[1];
    {
        const fs::path tone = dir / "tone.wav";
        vesk_test::write_tone_wav(tone, 660, 120, 48000, 0.5);
        auto voice = play(vesk_test::k_pulse_mic_feed, tone);
        ASSERT_TRUE(eventually([&] { return shows("Me: speaking"); }, 60s)) << screen_text();
    }
    ASSERT_TRUE(eventually([&] { return press("push button", "End"); }, 60s)) << read_all(dir / "press.txt");
    ASSERT_TRUE(eventually([&] { return log_text().find("[meetings] meeting " + id + " ended (user)") !=
                                        std::string::npos; },
                           60s))
        << log_text();
    // Its upload keeps its own records on disk as it goes.
    ASSERT_TRUE(eventually(
        [&] {
            const auto server = service.meeting(id);
            return server && server->end_body;
        },
        120s))
        << "the meeting's end never reached the service\n" << log_text();

    // A feedback draft holding a picture of the screen.
    ASSERT_TRUE(choose_in_tray("Send Feedback…")) << read_all(dir / "tray.txt");
    ASSERT_TRUE(eventually([&] { return shows("Explain it in your own voice"); }, 60s)) << screen_text();
    ASSERT_TRUE(press("push button", "Capture screen A picture of the whole screen")) << read_all(dir / "press.txt");
    EXPECT_TRUE(eventually([&] { return shows("screenshot-1.png"); }, 60s)) << screen_text() << "\n" << log_text();

    // The web engine has written its storage by now: the meeting window
    // kept the consent there.
    EXPECT_EQ(open_to_others(), "") << "while running; every entry:\n" << listing();

    // What the quit writes is private too.
    app->signal(SIGTERM);
    ASSERT_EQ(app->wait_exit(60s), 0) << "the application did not quit cleanly\n" << log_text();
    EXPECT_EQ(open_to_others(), "") << "after the quit; every entry:\n" << listing();

    // The same data as an older build left it, open to all: the next start
    // closes it again, the web engine's folders too.
    open_our_folders_as_an_older_build_left_them();
    ASSERT_NE(open_to_others(), "");
    const std::string booted = "Vesk UI booting (label=main";
    const std::size_t boots = log_count(booted);
    spawn_app();
    expect_logged_again(booted, boots);
    EXPECT_EQ(open_to_others(), "") << "after a start on open data; every entry:\n" << listing();
}

}  // namespace
}  // namespace vesk_e2e
