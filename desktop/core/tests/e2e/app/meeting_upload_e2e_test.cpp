// Meetings that meet trouble on the way, in the real application on the test
// desktop: a create the service carried out whose answer was lost, and a
// disk that fills up in the middle of a meeting. Either way the service ends
// up with every segment the recording kept, on both tracks, and the end.
#include <sys/mount.h>

#include <map>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "app_session.h"
#include "meetings/journal.h"
#include "meetings/segment_file.h"
#include "meetings/store.h"
#include "meetings/upload_journal.h"

namespace vesk_e2e {
namespace {

namespace store = vesk_lib::meetings::store;
using store::Channel;

class MeetingUpload : public AppSession {
protected:
    void TearDown() override {
        AppSession::TearDown();
        // The small disk goes once nothing writes to it any more.
        if (m_mounted) ::umount2(meetings_dir().c_str(), MNT_DETACH);
    }

    fs::path meetings_dir() const { return dir / "data" / k_app_id / "meetings"; }

    // The meetings folder on a disk of its own with room for only a few
    // seconds of both tracks; false where this user may not mount one.
    bool meetings_on_a_small_disk(std::size_t bytes) {
        fs::create_directories(meetings_dir());
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", meetings_dir().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            return false;
        m_mounted = true;
        return true;
    }

    std::string main_window() const {
        const std::string found = output_of("xdotool search --onlyvisible --name '^Vesk$' 2>/dev/null");
        return found.substr(0, found.find('\n'));
    }

    fs::path artifacts() const {
        const fs::path folder = fs::path(VESK_E2E_ARTIFACTS_DIR) / "meeting-upload";
        fs::create_directories(folder);
        return folder;
    }

    // The meetings feature on, signed in, the application started and its
    // meeting window made (hidden).
    void start_with_meetings() {
        extra_env.push_back("VESK_FEATURES=meetings");
        sign_in(vesk_lib::config::RecordingMode::Toggle);
        if (HasFatalFailure()) return;
        launch();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(eventually([&] { return log_text().find("[meetings] meeting window ready (hidden)") !=
                                            std::string::npos; },
                               60s))
            << log_text();
    }

    // A call from the tray, through the first-time introduction; its id once
    // the log says it started.
    std::string start_call() {
        EXPECT_TRUE(choose_in_tray("Call")) << read_all(dir / "tray.txt");
        through_the_introduction();
        static const std::regex line(R"(\[meetings\] meeting ([0-9A-Z]{26}) started \(Call)");
        std::smatch found;
        std::string text;
        EXPECT_TRUE(eventually([&] { return std::regex_search(text = log_text(), found, line); }, 60s))
            << text << "\n" << screen_text();
        return found.empty() ? std::string() : std::string(found[1]);
    }

    // A tone on each side until the answer is dropped: Me on the microphone,
    // Them on the speakers the call plays to. Answers once the meeting
    // window shows both sides speaking.
    std::pair<std::unique_ptr<vesk_test::BackgroundTool>, std::unique_ptr<vesk_test::BackgroundTool>> both_speak() {
        const fs::path me = dir / "tone-880.wav", them = dir / "tone-440.wav";
        vesk_test::write_tone_wav(me, 880, 120, 48000, 0.5);
        vesk_test::write_tone_wav(them, 440, 120, 48000, 0.5);
        auto pair = std::pair(play(vesk_test::k_pulse_mic_feed, me), play(vesk_test::k_pulse_speakers, them));
        std::string seen;
        EXPECT_TRUE(eventually(
            [&] {
                seen = screen_text();
                return seen.find("Me: speaking") != std::string::npos &&
                       seen.find("Them: speaking") != std::string::npos;
            },
            60s))
            << "the meeting window shows:\n" << seen;
        return pair;
    }

    // How much of the track its segment files on disk hold, in ms.
    std::uint64_t recorded_ms(const std::string& id, Channel channel) const {
        const fs::path folder = meetings_dir() / id;
        auto entries = store::read_index(folder);
        if (!entries) return 0;
        std::uint64_t total = 0;
        for (const auto& e : *entries)
            if (const auto* seg = std::get_if<store::Entry::Seg>(&e.value); seg && seg->ch == channel)
                total += vesk_lib::meetings::segment::measure_segment(folder / seg->file);
        return total;
    }

    // Waits until both tracks of the meeting have `ms` more on disk than now.
    void both_record_for(const std::string& id, std::uint64_t ms) {
        const std::uint64_t me = recorded_ms(id, Channel::me) + ms, them = recorded_ms(id, Channel::them) + ms;
        EXPECT_TRUE(eventually([&] { return recorded_ms(id, Channel::me) >= me && recorded_ms(id, Channel::them) >= them; },
                               60s))
            << "the tracks hold " << recorded_ms(id, Channel::me) << " and " << recorded_ms(id, Channel::them) << " ms";
    }

    void expect_ended(const std::string& id, const std::string& reason) {
        EXPECT_TRUE(eventually([&] { return log_text().find("[meetings] meeting " + id + " ended (" + reason + ")") !=
                                            std::string::npos; },
                               120s))
            << log_text();
    }

    // The service holds the meeting whole: a chunk for every segment of the
    // journal worth sending (not silent, not shorter than the 0.2 s the
    // uploader leaves out), each the very file on disk, chunks of both
    // tracks, and the end, which counts them.
    void expect_uploaded_whole(const std::string& id) {
        const fs::path folder = meetings_dir() / id;
        std::optional<vesk_test::ServerMeeting> server;
        ASSERT_TRUE(eventually(
            [&] {
                server = service.meeting(id);
                return server && server->end_body;
            },
            120s))
            << "the meeting's end never reached the service\n" << log_text();

        auto entries = store::read_index(folder);
        ASSERT_TRUE(entries) << entries.error();
        const auto replay = store::replay_index(*entries);
        ASSERT_TRUE(replay.stop) << "the journal has no stop line";
        std::set<std::pair<std::string, std::uint32_t>> expected;
        std::map<std::pair<std::string, std::uint32_t>, std::string> files;
        for (const auto& segment : replay.segments) {
            ASSERT_TRUE(segment.closed()) << segment.file << " is left open";
            if (segment.silent || *segment.dur_ms < 200) continue;
            const auto key = std::pair(std::string(store::channel_text(segment.ch)), segment.seq);
            expected.insert(key);
            files[key] = segment.file;
        }
        std::set<std::pair<std::string, std::uint32_t>> taken;
        std::size_t me = 0, them = 0;
        for (const auto& chunk : server->chunks) {
            const auto key = std::pair(chunk.channel, chunk.seq);
            taken.insert(key);
            (chunk.channel == "me" ? me : them) += 1;
            if (files.contains(key))
                EXPECT_TRUE(chunk.data == read_all(folder / files[key]))
                    << files[key] << ": the service's copy is not the file on disk";
        }
        EXPECT_EQ(taken, expected);
        EXPECT_GT(me, 0u) << "no chunk of the microphone track";
        EXPECT_GT(them, 0u) << "no chunk of the system-output track";
        const auto end = nlohmann::json::parse(*server->end_body);
        EXPECT_EQ(end.value("expected_me", -1), static_cast<int>(me)) << *server->end_body;
        EXPECT_EQ(end.value("expected_them", -1), static_cast<int>(them)) << *server->end_body;
    }

    // After a write failed: the journal's stop says so, the service holds
    // the meeting whole and the main window, opened at the meeting, says
    // what happened; its picture is kept under the name given.
    void expect_stopped_by_the_failure_and_uploaded(const std::string& id, const std::string& picture) {
        auto entries = store::read_index(meetings_dir() / id);
        ASSERT_TRUE(entries) << entries.error();
        const auto replay = store::replay_index(*entries);
        ASSERT_TRUE(replay.stop) << "the journal has no stop line";
        EXPECT_EQ(replay.stop->reason, "error");
        expect_uploaded_whole(id);
        if (HasFatalFailure()) return;
        // The main window comes up at the meeting. The strip above it that
        // says the recording stopped early is not reached through the
        // accessibility bus here (the web engine leaves the page's strips
        // out of the tree), so the picture kept below shows it; the front
        // end's own tests check its text for such a meeting.
        EXPECT_TRUE(eventually([&] { return shows("\u2190 Meetings") && shows("Turning the call into notes."); }, 60s))
            << screen_text() << "\n" << log_text();
        const std::string main = main_window();
        ASSERT_FALSE(main.empty()) << "the main window is not on screen";
        save_window_picture(main, artifacts() / (picture + ".png"));
    }

private:
    bool m_mounted = false;
};

TEST_F(MeetingUpload, AMeetingWhoseCreateAnswerIsLostOnceIsUploadedWhole) {
    // The service stores the first create of a meeting, then closes the
    // connection before it answers.
    service.drop_answers("/meetings", 1, "POST");
    start_with_meetings();
    if (HasFatalFailure()) return;
    const std::string id = start_call();
    ASSERT_FALSE(id.empty());
    {
        auto voices = both_speak();
        // Long enough on both sides for a chunk of each that is no mere blip.
        both_record_for(id, 1500);
    }
    ASSERT_TRUE(eventually([&] { return press("push button", "End"); }, 60s)) << read_all(dir / "press.txt");
    expect_ended(id, "user");
    expect_uploaded_whole(id);

    // The create went out again, found the meeting there and went on.
    std::size_t creates = 0;
    for (const auto& r : service.requests("/meetings"))
        if (r.method == "POST" && r.body.find(id) != std::string::npos) ++creates;
    EXPECT_GE(creates, 2u) << "the lost answer was not followed by a second create";
    // The upload journal says so once the end's answer is in.
    EXPECT_TRUE(eventually([&] { return vesk_lib::meetings::uploader::read_upload_state(meetings_dir() / id).ended; },
                           60s));
    EXPECT_FALSE(vesk_lib::meetings::uploader::read_upload_state(meetings_dir() / id).rejected)
        << "the meeting was kept on this computer for good";
    EXPECT_TRUE(eventually([&] { return shows("\u2190 Meetings"); }, 60s)) << screen_text();
    EXPECT_FALSE(shows("this computer only")) << screen_text();
}

// The stop line of the meeting's journal, once it is there.
std::optional<store::MeetingStop> stop_of(const fs::path& folder) {
    auto entries = store::read_index(folder);
    if (!entries) return std::nullopt;
    return store::replay_index(*entries).stop;
}

// The room for a meeting runs out while both sides speak: the recording
// stops by itself with the reason "error", closes every segment it began,
// and what it kept reaches the service whole, with the end; the main
// window, opened at the meeting, says why it stopped.
TEST_F(MeetingUpload, AMeetingWhoseDiskFillsUpEndsAndUploadsWhatItHas) {
    // Room for the journals and a few seconds of both tracks.
    if (!meetings_on_a_small_disk(64 * 1024)) GTEST_SKIP() << "mounting a small disk needs root";
    start_with_meetings();
    if (HasFatalFailure()) return;
    const std::string id = start_call();
    ASSERT_FALSE(id.empty());
    {
        auto voices = both_speak();
        expect_ended(id, "error");
    }
    EXPECT_NE(log_text().find("[meetings] write failed, stopping: "), std::string::npos) << log_text();
    expect_stopped_by_the_failure_and_uploaded(id, "stopped-by-a-full-disk");
}

// The same with the user's file size limit (ulimit -f) reached, lowered on
// the running application to just above its meeting journals: each
// segment file soon grows past it. Every write past the limit fails from
// then on, the log's too, so the test follows the journal and the service.
TEST_F(MeetingUpload, AMeetingThatReachesTheFileSizeLimitEndsAndUploadsWhatItHas) {
    if (!have_tool("prlimit")) GTEST_SKIP() << "prlimit is missing (util-linux)";
    start_with_meetings();
    if (HasFatalFailure()) return;
    const std::string id = start_call();
    ASSERT_FALSE(id.empty());
    const fs::path folder = meetings_dir() / id;
    {
        auto voices = both_speak();
        std::uintmax_t journals = 0;
        for (const char* name : {"index.jsonl", "upload.jsonl"}) {
            std::error_code error;
            const auto size = fs::file_size(folder / name, error);
            if (!error) journals = std::max(journals, size);
        }
        const std::uintmax_t limit = journals + 4096;
        ASSERT_EQ(std::system(("prlimit --pid " + std::to_string(app->pid()) + " --fsize=" + std::to_string(limit) +
                               ": >/dev/null")
                                  .c_str()),
                  0);
        std::optional<store::MeetingStop> stop;
        EXPECT_TRUE(eventually(
            [&] {
                stop = stop_of(folder);
                return stop.has_value() || !app->running();
            },
            120s))
            << "the meeting never stopped at a file size limit of " << limit << " bytes";
        ASSERT_TRUE(app->running()) << "the application ended (" << app->wait_exit(0ms)
                                    << ") when a file reached the size limit";
        ASSERT_TRUE(stop);
    }
    expect_stopped_by_the_failure_and_uploaded(id, "stopped-at-the-file-size-limit");
    EXPECT_TRUE(app->running());
}

}  // namespace
}  // namespace vesk_e2e
