// Meeting notes in the real application on the test desktop, in one start:
// a call program that opens the microphone makes the pill offer notes, and
// taking them (through the first-time introduction) starts a meeting; then a
// call started from the tray's "Start meeting notes" → "Call" records a tone
// on each track while the meeting window shows its clock and levels, the
// meeting window's "End" stops it, its recording reaches the service double,
// and the main window shows the meeting with the service's notes and lists it.
// A meeting started while the user already speaks has it on its microphone
// track from the start.
#include <regex>

#include "app_session.h"
#include "meetings/journal.h"
#include "support/track_tones.h"

namespace vesk_e2e {
namespace {

using vesk_lib::meetings::store::Channel;

const std::string k_summary = "Two tones were played, one on each side.";

class MeetingNotes : public AppSession {
protected:
    fs::path meetings_dir() const { return dir / "data" / k_app_id / "meetings"; }

    // The id of the n-th meeting the log says started, once it has.
    std::string started_meeting(std::size_t n) {
        static const std::regex line(R"(\[meetings\] meeting ([0-9A-Z]{26}) started \(Call)");
        std::vector<std::string> ids;
        const bool seen = eventually(
            [&] {
                ids.clear();
                const std::string text = log_text();
                for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
                    ids.push_back((*it)[1]);
                return ids.size() >= n;
            },
            60s);
        EXPECT_TRUE(seen) << log_text() << "\n" << screen_text();
        return seen ? ids[n - 1] : std::string();
    }


    // A tone on the device for 1.5 s and until the meeting window shows the
    // text, then silence: one loud stretch on the track that device feeds,
    // long enough for its pitch to be measured closely.
    void speaks(const std::string& device, double hz, const std::string& shown) {
        const fs::path tone = dir / ("tone-" + std::to_string(static_cast<int>(hz)) + ".wav");
        vesk_test::write_tone_wav(tone, hz, 120, 48000, 0.5);
        auto player = play(device, tone);
        const auto started = std::chrono::steady_clock::now();
        std::string seen;
        EXPECT_TRUE(eventually(
            [&] {
                seen = screen_text();
                return seen.find(shown) != std::string::npos;
            },
            60s))
            << "the meeting window shows:\n" << seen;
        std::this_thread::sleep_until(started + 1500ms);
        player->stop();
    }

    // Signed in, in toggle mode, with meetings on, once the meeting window is
    // ready behind the scenes.
    void launch_signed_in_with_meetings() {
        extra_env.push_back("VESK_FEATURES=meetings");
        sign_in(vesk_lib::config::RecordingMode::Toggle);
        launch();
        ASSERT_TRUE(eventually([&] { return log_text().find("[meetings] meeting window ready (hidden)") !=
                                            std::string::npos; },
                               60s))
            << log_text();
    }

    void end_in_the_meeting_window(const std::string& id) {
        ASSERT_TRUE(eventually([&] { return press("push button", "End"); }, 60s)) << read_all(dir / "press.txt");
        ASSERT_TRUE(eventually([&] { return log_text().find("[meetings] meeting " + id + " ended (user)") !=
                                            std::string::npos; },
                               60s))
            << log_text();
    }
};

TEST_F(MeetingNotes, OfferedFromACallAndStartedFromTheTrayRecordedUploadedAndListed) {
    if (!have_tool("opusdec")) GTEST_SKIP() << "opusdec is missing (scripts/setup installs it)";
    ASSERT_NO_FATAL_FAILURE(launch_signed_in_with_meetings());

    // A call program records the microphone: the pill offers to take notes.
    const fs::path zoom = dir / "zoom";
    fs::create_symlink("/usr/bin/parec", zoom);
    auto call = pulse->spawn({zoom.string(), "--record", "--device=" + std::string(vesk_test::k_pulse_mic)},
                             dir / "call.raw");
    ASSERT_TRUE(eventually([&] { return press("push button", "take notes"); }, 60s))
        << read_all(dir / "press.txt") << "\n" << log_text();
    through_the_introduction();
    const std::string offered = started_meeting(1);
    ASSERT_FALSE(offered.empty());
    end_in_the_meeting_window(offered);
    call.reset();

    // From the tray: the consent is on record now, so the call starts at once.
    const auto before_start = std::chrono::steady_clock::now();
    ASSERT_TRUE(choose_in_tray("Call")) << read_all(dir / "tray.txt");
    const std::string id = started_meeting(2);
    const auto after_start = std::chrono::steady_clock::now();
    ASSERT_FALSE(id.empty());
    ASSERT_NE(id, offered);
    EXPECT_TRUE(eventually([&] { return shows("REC"); }, 60s)) << screen_text();

    // Me speaks, then the other side; the window's meters follow. A meter
    // shows the level of the last tenth of a second, so each tone plays
    // until its meter has been seen to say so, however long the window and
    // the reader take on a busy machine, and stops then.
    speaks(vesk_test::k_pulse_mic_feed, 880, "Me: speaking");
    speaks(vesk_test::k_pulse_speakers, 440, "Them: speaking");
    const auto before_end = std::chrono::steady_clock::now();
    end_in_the_meeting_window(id);
    const auto after_end = std::chrono::steady_clock::now();

    // Each track holds its tone.
    const fs::path folder = meetings_dir() / id;
    const auto heard_me = vesk_test::tones_in(vesk_test::track_audio(folder, Channel::me));
    const auto heard_them = vesk_test::tones_in(vesk_test::track_audio(folder, Channel::them));
    ASSERT_EQ(heard_me.size(), 1u) << "one loud stretch on the microphone track";
    ASSERT_EQ(heard_them.size(), 1u) << "one loud stretch on the system-output track";
    EXPECT_NEAR(heard_me[0].hz, 880, 880 * 0.03);
    EXPECT_NEAR(heard_them[0].hz, 440, 440 * 0.03);

    // The recording reaches the service, both tracks and the end.
    ASSERT_TRUE(eventually(
        [&] {
            const auto server = service.meeting(id);
            if (!server || !server->end_body) return false;
            bool me_sent = false, them_sent = false;
            for (const auto& chunk : server->chunks) (chunk.channel == "me" ? me_sent : them_sent) = true;
            return me_sent && them_sent;
        },
        120s))
        << log_text();

    // The service writes its notes; the main window, opened at the ended
    // meeting, shows them and the meetings list holds the meeting.
    ASSERT_TRUE(service.set_meeting_view(
        id, R"({"status":"ready","notes":{"content":{"summary":[{"text":")" + k_summary +
                R"(","t_ms":0}],"decisions":[],"action_items":[],"open_questions":[]}}})"));
    EXPECT_TRUE(eventually([&] { return shows(k_summary); }, 60s)) << screen_text() << "\n" << log_text();
    ASSERT_TRUE(press("push button", "\u2190 Meetings")) << read_all(dir / "press.txt");
    // As long as the meeting lasted, in whole minutes and at least one: a
    // busy machine can stretch it past the minute and a half.
    const auto whole_minutes = [](std::chrono::steady_clock::duration d) {
        return std::max<long>(1, std::lround(std::chrono::duration<double>(d).count() / 60.0));
    };
    const long fewest = whole_minutes(before_end - after_start), most = whole_minutes(after_end - before_start);
    EXPECT_TRUE(eventually(
        [&] {
            for (long m = fewest; m <= most; ++m)
                if (shows(std::to_string(m) + " min")) return true;
            return false;
        },
        60s))
        << "no meeting of " << fewest << " to " << most << " min listed:\n" << screen_text();
}


// The user speaks before pressing "Start" and goes on speaking: the Me
// track begins with the meeting, and its first segment holds the voice (a
// tone) from its first tenth of a second.
TEST_F(MeetingNotes, TheMicrophoneTrackHoldsWhatWasSaidFromTheStart) {
    if (!have_tool("opusdec")) GTEST_SKIP() << "opusdec is missing (scripts/setup installs it)";
    ASSERT_NO_FATAL_FAILURE(launch_signed_in_with_meetings());

    // Plays from before the start until the meeting has ended.
    const fs::path voice = dir / "tone-660.wav";
    vesk_test::write_tone_wav(voice, 660, 120, 48000, 0.5);
    auto speaking = play(vesk_test::k_pulse_mic_feed, voice);
    ASSERT_TRUE(choose_in_tray("Call")) << read_all(dir / "tray.txt");
    through_the_introduction();
    const std::string id = started_meeting(1);
    ASSERT_FALSE(id.empty());
    // The meeting's own clock has counted two seconds, each heard as it
    // came; a slow reader of the screen may see a later second first.
    static const std::regex clock(R"(REC (\d+):(\d\d))");
    std::string seen;
    EXPECT_TRUE(eventually(
        [&] {
            seen = screen_text();
            std::smatch m;
            return std::regex_search(seen, m, clock) && std::stoi(m[1]) * 60 + std::stoi(m[2]) >= 2;
        },
        60s))
        << seen;
    end_in_the_meeting_window(id);
    speaking.reset();

    const fs::path folder = meetings_dir() / id;
    auto entries = vesk_lib::meetings::store::read_index(folder);
    ASSERT_TRUE(entries) << entries.error();
    std::optional<std::uint64_t> started_ms, me_ms;
    fs::path first;
    for (const auto& e : *entries) {
        using vesk_lib::meetings::store::Entry;
        if (auto* s = std::get_if<Entry::Start>(&e.value); s && !started_ms) started_ms = s->t_ms;
        if (auto* s = std::get_if<Entry::Seg>(&e.value); s && s->ch == Channel::me && !me_ms) {
            me_ms = s->t_ms;
            first = folder / s->file;
        }
    }
    ASSERT_TRUE(started_ms && me_ms) << read_all(folder / "index.jsonl");
    EXPECT_NEAR(static_cast<double>(*me_ms), static_cast<double>(*started_ms), 100.0)
        << "the Me track begins " << static_cast<std::int64_t>(*me_ms - *started_ms) << " ms after the start";

    // Loud through the first 100 ms (less the decoder's first few ms), at the voice's pitch.
    const auto pcm = vesk_test::decode_opus(first, vesk_test::k_decode_rate);
    const std::size_t tenth = vesk_test::k_decode_rate / 10;
    ASSERT_GE(pcm.size(), tenth) << first;
    const auto opening = vesk_test::tones_in({pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(tenth)});
    ASSERT_EQ(opening.size(), 1u) << "one loud stretch in the segment's first 100 ms";
    EXPECT_GE(opening[0].seconds, 0.09) << "the voice fills the first 100 ms";
    const auto whole = vesk_test::tones_in(pcm);
    ASSERT_EQ(whole.size(), 1u) << "the voice goes on through the segment";
    EXPECT_NEAR(whole[0].hz, 660, 660 * 0.03);
}

}  // namespace
}  // namespace vesk_e2e
