#pragma once
// A test fixture on a private PulseAudio server: the real clock, the server
// (see pulse_server.h) and the Linux audio host installed against it. It
// skips when pulseaudio is not installed.

#include <memory>

#include <gtest/gtest.h>

#include "platform/audio.h"
#include "platform/linux/pulse_audio.h"
#include "support/pulse_server.h"
#include "util/clock.h"

namespace vesk_test {

class PulseHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // What runs against the server times itself by the process clock, the real one here.
        vesk_lib::clock::install_clock(std::make_shared<vesk_lib::clock::SystemClock>());
        if (!PulseServer::installed()) GTEST_SKIP() << "pulseaudio is not installed";
        auto started = PulseServer::start();
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
        host = vesk::platform::make_pulse_audio_host();
        ASSERT_TRUE(host);
        vesk::platform::install_audio_host(host);
    }
    void TearDown() override { vesk::platform::install_audio_host(nullptr); }

    std::unique_ptr<PulseServer> server;
    std::shared_ptr<vesk::platform::AudioHost> host;
};

}  // namespace vesk_test
