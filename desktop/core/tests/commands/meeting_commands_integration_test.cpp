// The meeting commands and threads on a headless application with a
// config.db, the meetings state and a capture on a fake sound server: the
// calendar switch, the microphone notice, the start-up housekeeping, the
// setup status and the clean-up after a stop with its release of the
// microphone.

#include "commands/meeting_commands.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "audio/capture.h"
#include "config/settings.h"
#include "meetings/meetings_state.h"
#include "platform/fake/fake_audio.h"
#include "support/account_fixture.h"
#include "support/log_capture.h"
#include "util/clock.h"

namespace {

using namespace vesk_lib;
using namespace vesk_lib::meetings::commands;
using vesk::platform::FakeAudioHost;
using vesk::platform::FakeDeviceSpec;

FakeDeviceSpec mic(std::string name) {
    return {.name = std::move(name), .config = {.sample_rate = 48000, .channels = 1}};
}

class MeetingCommandsTest : public vesk_test::AccountFixture {
protected:
    void SetUp() override {
        AccountFixture::SetUp();
        // The capture's stream start waits on the clock; the fixture's manual one would never let it.
        clock::install_clock(std::make_shared<clock::SystemClock>());
        host = std::make_shared<FakeAudioHost>();
        vesk::platform::install_audio_host(host);
        state->capture = audio::capture::new_audio_capture();
        meetings = new_meetings_state(shell.paths.data_dir / std::string(k_meetings_dir_name));
        ASSERT_TRUE(app().manage(meetings));
    }
    void TearDown() override {
        meetings.reset();
        state->capture.reset();
        AccountFixture::TearDown();
        vesk::platform::install_audio_host(nullptr);
    }
    void store(std::string_view key, std::string_view value) {
        auto stored = on_db([&](db::Connection& c) { return config::set_value(c, key, value); });
        ASSERT_TRUE(stored) << stored.error();
    }
    std::optional<std::string> stored(std::string_view key) {
        return on_db([&](db::Connection& c) { return config::get_value(c, key); });
    }

    std::shared_ptr<FakeAudioHost> host;
    std::shared_ptr<MeetingsState> meetings;
    vesk_test::LogCapture log;
};

TEST_F(MeetingCommandsTest, CalendarStaysOffAndIsRefusedWhileMeetingsAreOff) {
    auto refused = set_calendar(app());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "meetings_disabled");
    EXPECT_EQ(stored(config::k_key_meeting_calendar_suggest), std::nullopt);

    store(config::k_key_feature_meetings, "true");
    store(config::k_key_meeting_calendar_suggest, "true");
    auto status = set_calendar(app());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(calendar_status_json(*status).dump(), R"({"available":false,"access":"denied","on":false})");
    EXPECT_EQ(stored(config::k_key_meeting_calendar_suggest), "false");
}

TEST_F(MeetingCommandsTest, NoticeNamesTheInputInUseAndForUnheardTheDefault) {
    host->add_input(mic("USB Mic"));
    host->set_default_input(host->add_input(mic("Built-in")));
    state->capture->set_chosen_device("USB Mic");
    ASSERT_TRUE(state->capture->ensure_stream());

    emit_mic_notice(app(), "unheard");
    emit_mic_notice(app(), "gone");

    const auto notices = payloads("call-suggestion");
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].dump(), R"({"kind":"unheard","app":"microphone","device":"USB Mic","default":"Built-in"})");
    EXPECT_EQ(notices[1].dump(), R"({"kind":"gone","app":"microphone","device":"USB Mic","default":null})");
    EXPECT_EQ(log.matching("[meetings] notice: we can't hear you on USB Mic (default Built-in)").size(), 1u);
    EXPECT_EQ(log.matching("[meetings] notice").size(), 1u);
}

TEST_F(MeetingCommandsTest, NoticeWithoutAnyInputSaysSoWithQuestionMarks) {
    emit_mic_notice(app(), "unheard");
    const auto notices = payloads("call-suggestion");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].dump(), R"({"kind":"unheard","app":"microphone","device":null,"default":null})");
    EXPECT_TRUE(log.contains("[meetings] notice: we can't hear you on ? (default ?)"));
}

}  // namespace
