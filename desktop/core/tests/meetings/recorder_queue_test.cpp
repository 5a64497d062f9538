// The writer queue: its bound, what is dropped and counted when it is full,
// what waits for room, the order across senders and a closed queue.
#include "meetings/recorder_queue.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "util/clock.h"

namespace vesk_lib::meetings::recorder {
namespace {

using namespace std::chrono_literals;

// A manual clock makes the time stamped on samples an exact value. The system clock goes back
// afterwards, because the installed clock outlives the fixture.
class WriterQueueTest : public ::testing::Test {
protected:
    void SetUp() override { clock::install_clock(manual); }
    void TearDown() override { clock::install_clock(std::make_shared<clock::SystemClock>()); }

    std::shared_ptr<clock::ManualClock> manual = std::make_shared<clock::ManualClock>(1'700'000'123'456);
};

TEST_F(WriterQueueTest, AFullQueueDropsAndCountsSamplesButKeepsWhatItHolds) {
    auto ends = make_writer_queue(3);
    auto other_source = ends.tap;  // copies share the counter
    // Lengths 1, 2 and 3 mark the messages, so the loop below can tell which survived and in what
    // order.
    for (int i = 0; i < 3; ++i) send_samples(ends.tap, Channel::Me, std::vector<float>(static_cast<std::size_t>(i + 1)));
    send_samples(ends.tap, Channel::Me, {9.0f});
    send_samples(other_source, Channel::Them, {9.0f});
    // One drop through each copy of the tap, counted together.
    EXPECT_EQ(ends.tap.dropped->load(), 2u);
    EXPECT_EQ(ends.receiver.size(), 3u);
    // The oldest messages stay and the newcomers are lost: a full queue does not push anything out
    // to make room.
    for (std::size_t want = 1; want <= 3; ++want) {
        auto msg = ends.receiver.try_recv();
        ASSERT_TRUE(msg && std::holds_alternative<Samples>(*msg));
        EXPECT_EQ(std::get<Samples>(*msg).samples.size(), want);
        EXPECT_EQ(std::get<Samples>(*msg).t_ms, 1'700'000'123'456u);
    }
}

TEST_F(WriterQueueTest, NotesAndRatesWaitForRoomAndKeepTheirOrder) {
    auto ends = make_writer_queue(2);
    send_samples(ends.tap, Channel::Me, {1.0f});
    send_source_rate(ends.tap, Channel::Them, 48000);
    // Full now: the note waits until the writer takes a message.
    auto note = std::async(std::launch::async, [&] { send_source_event(ends.tap, Channel::Them, "output_lost"); });
    EXPECT_NE(note.wait_for(50ms), std::future_status::ready);
    // Takes the samples at the front, which frees the one place the note needs.
    ASSERT_TRUE(ends.receiver.recv());
    note.get();
    // The rate and the note fill both places again, so these samples are dropped at once instead
    // of waiting.
    send_samples(ends.tap, Channel::Me, {2.0f});
    EXPECT_EQ(ends.tap.dropped->load(), 1u);

    auto rate = ends.receiver.try_recv();
    ASSERT_TRUE(rate && std::holds_alternative<Rate>(*rate));
    EXPECT_EQ(std::get<Rate>(*rate).rate, 48000u);
    auto lost = ends.receiver.try_recv();
    ASSERT_TRUE(lost && std::holds_alternative<SourceNote>(*lost));
    EXPECT_EQ(std::get<SourceNote>(*lost).text, "output_lost");
    EXPECT_EQ(std::get<SourceNote>(*lost).channel, Channel::Them);
    // The dropped samples left no trace in the queue, only in the counter.
    EXPECT_FALSE(ends.receiver.try_recv());
}

TEST_F(WriterQueueTest, AGoneWriterDropsEverySendSilentlyAndFreesAWaitingOne) {
    auto ends = make_writer_queue(1);
    send_source_rate(ends.tap, Channel::Me, 16000);
    auto waiting = std::async(std::launch::async, [&] { send_source_error(ends.tap, Channel::Me, "source unavailable: x"); });
    // The single place is taken by the rate, so the error has to wait until the receiver is
    // destroyed in the block below.
    EXPECT_NE(waiting.wait_for(50ms), std::future_status::ready);
    { auto gone = std::move(ends.receiver); }
    EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);
    send_samples(ends.tap, Channel::Me, {1.0f});
    send_source_rate(ends.tap, Channel::Me, 16000);
    // The counter covers only samples lost to a full queue, not those sent after the writer has
    // gone.
    EXPECT_EQ(ends.tap.dropped->load(), 0u);
    // Unlike the tap functions, the control end reports that nobody will receive the message.
    EXPECT_FALSE(ends.control.send(Stop{"user"}));
}

TEST_F(WriterQueueTest, TheReceiverEndsOnceEverySenderIsGone) {
    auto ends = make_writer_queue();
    // Queued before both senders go, so it must still be delivered; only then does recv() report
    // the end.
    ends.control.send(Stop{"user"});
    { auto tap = std::move(ends.tap); auto control = std::move(ends.control); }
    auto stop = ends.receiver.recv();
    ASSERT_TRUE(stop && std::holds_alternative<Stop>(*stop));
    // This would block if either the tap or the control end still counted as a sender.
    EXPECT_FALSE(ends.receiver.recv());
}

TEST_F(WriterQueueTest, TheMicrophoneSinkSendsOnChannelMe) {
    auto ends = make_writer_queue();
    // The sink's calls take no channel; it adds Me to both the rate and the samples.
    auto sink = microphone_sink(ends.tap);
    sink->send_source_rate(44100);
    sink->send_samples({0.5f, 0.25f});
    auto rate = ends.receiver.try_recv();
    ASSERT_TRUE(rate && std::holds_alternative<Rate>(*rate));
    EXPECT_EQ(std::get<Rate>(*rate).channel, Channel::Me);
    auto samples = ends.receiver.try_recv();
    ASSERT_TRUE(samples && std::holds_alternative<Samples>(*samples));
    EXPECT_EQ(std::get<Samples>(*samples).channel, Channel::Me);
    EXPECT_EQ(std::get<Samples>(*samples).samples, (std::vector<float>{0.5f, 0.25f}));
}

}  // namespace
}  // namespace vesk_lib::meetings::recorder
