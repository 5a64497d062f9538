// The microphone warm-up at start, on the fake audio host.
#include "startup/audio_warm_up.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "audio/capture.h"
#include "config/settings.h"
#include "config/store.h"
#include "app/state.h"
#include "platform/fake/fake_audio.h"
#include "support/log_capture.h"
#include "support/shell_harness.h"

using namespace vesk_lib;
using vesk::platform::FakeAudioHost;
using vesk::platform::FakeStreamDirection;

// Each case runs one start with its own fake host, writes the setting into an in-memory database
// and calls the warm-up directly, then compares the log and the host's stream counts. The
// microphone is the second input: with the setting on but no input device, the warm-up has to log
// the failure and leave nothing playing.
TEST(AudioWarmUp, OpensTheStreamOnlyWhenTheMicrophoneStaysOn) {
    struct Case {
        const char* name;
        bool always_on;
        bool microphone;
        bool opened;
        std::string line;
    };
    const Case cases[] = {
        {"setting off", false, true, false,
         "[warmup] mic_always_on=false \xe2\x80\x94 stream opens lazily on first hotkey press"},
        {"setting on", true, true, true, "[warmup] always-on audio stream up"},
        {"setting on, no microphone", true, false, false, "[warmup] couldn't open audio stream: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = std::make_shared<FakeAudioHost>();
        vesk::platform::install_audio_host(host);
        if (c.microphone) host->set_default_input(host->add_input({.name = "Desk mic"}));

        vesk_test::ShellHarness h;
        auto store = config::open_app_db(":memory:");
        ASSERT_TRUE(store);
        auto state = std::make_shared<lib::AppState>(h.paths.data_dir, std::move(*store));
        state->capture = audio::capture::new_audio_capture();
        ASSERT_TRUE(state->with_db([&](db::Connection& conn) {
            return config::write_config_text(conn, config::k_key_mic_always_on, c.always_on ? "true" : "false");
        }));
        h.builder.setup([&](const vesk::shell::AppHandle& app) {
            app.manage(state);
            return Status{};
        });
        ASSERT_EQ(h.start(), "");

        // The capture begins after the start, so the count of exactly one "[warmup]" line covers
        // the direct call below and nothing logged earlier.
        vesk_test::LogCapture logs;
        lib::audio_warm_up(*h.handle);
        EXPECT_EQ(logs.matching("[warmup]").size(), 1u);
        EXPECT_EQ(logs.matching(c.line).size(), 1u) << c.line;
        EXPECT_EQ(host->playing_streams(FakeStreamDirection::Input), c.opened ? 1u : 0u);
        // No playing stream would also be the result of a stream that was built and never played,
        // so with the setting off the build calls have to be zero too.
        if (!c.always_on) {
            EXPECT_EQ(host->calls().build_input_stream, 0u);
        }

        // The application is stopped first and the capture is let go before its host is
        // uninstalled. The null host at the end keeps this case's device and call counts out of
        // the next one.
        h.stop();
        state->capture.reset();
        state.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        vesk::platform::install_audio_host(nullptr);
    }
}
