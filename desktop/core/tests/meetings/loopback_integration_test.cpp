// The meeting's platform sources against a private PulseAudio server: the
// output's loopback hears what is played at its pitch and follows a changed
// default output, and the session poller sees a call application that
// records the microphone come and go.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "meetings/call_detection.h"
#include "meetings/loopback.h"
#include "support/pulse_fixture.h"
#include "support/pulse_server.h"

namespace vesk_lib::meetings {
namespace {

using namespace std::chrono_literals;

// Reads the writer queue on a thread of its own, as the writer would.
class Writer {
public:
    explicit Writer(recorder::WriterReceiver receiver)
        : m_receiver(std::move(receiver)), m_thread([this] { run(); }) {}
    ~Writer() {
        m_stop = true;
        m_thread.join();
    }

    // Waits until the messages so far satisfy `pred`.
    template <class Pred>
    bool wait_until(Pred pred, std::chrono::milliseconds limit) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return pred(m_messages); });
    }

private:
    void run() {
        while (!m_stop) {
            auto msg = m_receiver.recv_for(20ms);
            if (!msg) continue;
            std::lock_guard lock(m_mutex);
            m_messages.push_back(std::move(*msg));
            m_changed.notify_all();
        }
    }

    recorder::WriterReceiver m_receiver;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<recorder::WriterMsg> m_messages;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The pitch of the tone among the samples forwarded after the `nth` rate
// announcement, from the zero crossings of the part above a tenth of its
// peak; 0 before that much arrived.
double pitch_after_rate(const std::vector<recorder::WriterMsg>& messages, int nth, double min_seconds) {
    int rates = 0;
    double rate = 0;
    std::vector<float> samples;
    for (const auto& m : messages) {
        if (auto* r = std::get_if<recorder::Rate>(&m)) {
            if (++rates == nth) rate = r->rate;
        } else if (auto* s = std::get_if<recorder::Samples>(&m); s && rates == nth) {
            samples.insert(samples.end(), s->samples.begin(), s->samples.end());
        }
    }
    float peak = 0;
    for (float v : samples) peak = std::max(peak, std::abs(v));
    if (rate == 0 || peak < 0.05f) return 0;
    std::vector<std::size_t> loud;
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (std::abs(samples[i]) > peak / 10) loud.push_back(i);
    const auto first = loud.front(), last = loud.back();
    if ((last - first) / rate < min_seconds) return 0;
    std::size_t crossings = 0;
    for (std::size_t i = first + 1; i <= last; ++i)
        if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    return crossings / 2.0 / ((last - first) / rate);
}

bool has_note(const std::vector<recorder::WriterMsg>& messages, const std::string& text) {
    return std::ranges::any_of(messages, [&](const recorder::WriterMsg& m) {
        auto* n = std::get_if<recorder::SourceNote>(&m);
        return n && n->text == text;
    });
}

using MeetingSourcesIntegration = vesk_test::PulseHostTest;

TEST_F(MeetingSourcesIntegration, TheLoopbackHearsTheDefaultOutputAndFollowsItToAnotherSink) {
    auto ends = recorder::make_writer_queue();
    Writer writer(std::move(ends.receiver));
    auto handle = capture_win::start_loopback(ends.tap);
    ASSERT_TRUE(handle) << handle.error();
    ASSERT_TRUE(writer.wait_until([](auto& m) { return !m.empty(); }, 5s));

    const auto low = server->dir() / "low.wav";
    vesk_test::write_tone_wav(low, 440, 1.0, 48000, 0.5);
    auto first = server->spawn({"paplay", low.string()});
    double heard = 0;
    writer.wait_until([&](auto& m) { return (heard = pitch_after_rate(m, 1, 0.6)) > 0; }, 10s);
    EXPECT_NEAR(heard, 440, 15);
    first->wait(5000);

    ASSERT_TRUE(server->pactl({"load-module", "module-null-sink", "sink_name=second",
                               "sink_properties=device.description=Second"}));
    ASSERT_TRUE(server->pactl({"set-default-sink", "second"}));
    ASSERT_TRUE(writer.wait_until([](auto& m) { return has_note(m, "output_changed"); }, 5s));
    const auto high = server->dir() / "high.wav";
    vesk_test::write_tone_wav(high, 880, 1.0, 48000, 0.5);
    auto second = server->spawn({"paplay", high.string()});
    writer.wait_until([&](auto& m) { return (heard = pitch_after_rate(m, 2, 0.6)) > 0; }, 10s);
    EXPECT_NEAR(heard, 880, 25);
    second->wait(5000);
}

TEST_F(MeetingSourcesIntegration, ThePollerSeesACallApplicationRecordTheMicrophoneAndStop) {
    std::error_code error;
    const auto zoom = server->dir() / "zoom";
    std::filesystem::create_symlink("/usr/bin/parec", zoom, error);
    ASSERT_FALSE(error) << error.message();

    auto [sender, receiver] = channel::make_channel<calldetect::DetectorMsg>();
    ASSERT_TRUE(capture_win::spawn_session_poller(std::move(sender)));
    const auto next_names = [&receiver]() -> std::optional<std::vector<std::string>> {
        auto msg = receiver.recv_for(10s);
        if (!msg) return std::nullopt;
        return std::get<calldetect::Sessions>(*msg).names;
    };
    EXPECT_EQ(next_names(), std::vector<std::string>{});

    // The tool picks playing or recording by its own name unless told.
    auto call = server->spawn({zoom.string(), "--record", "--device=" + std::string(vesk_test::k_pulse_mic)},
                              server->dir() / "heard.raw");
    const auto names = next_names();
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, std::vector<std::string>{"zoom"});
    EXPECT_EQ(calldetect::match_call_app(names->front())->name, "Zoom");
    call->stop();
    EXPECT_EQ(next_names(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vesk_lib::meetings
