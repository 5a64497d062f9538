/*
 * Checks that a take encoded piece by piece while it is being recorded comes out byte for byte the
 * same as one encoded whole. The first tests cut a take into blocks, push them into
 * TakeStreamEncoder, finish it and only then collect the stream. The later ones feed a LiveTake,
 * which also writes to a sink and gathers peak and speech figures, and end it by finishing,
 * spoiling or dropping it. The test sink copies its bytes into a shared record guarded by a mutex,
 * which the tests poll while the take is still at work.
 */
#include "audio/live_take.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/encoder.h"
#include "audio/vad.h"
#include "dictation/pipeline.h"
#include "support/eventually.h"
#include "support/speech_like.h"

namespace {

using namespace std::chrono_literals;
using namespace vesk_lib::audio;
using Bytes = std::vector<std::uint8_t>;

using vesk_test::speech_like;

// Hands `samples` to `f` in blocks whose sizes cycle through `sizes`.
template <class F>
void in_blocks(std::span<const float> samples, const std::vector<std::size_t>& sizes, F f) {
    // The sizes must not be empty and must include one above 0, or the walk could not advance. Ten
    // samples with sizes 4 and 1 arrive as 4, 1, 4, 1, the last block being cut to what is left.
    // Without samples the callback is not called.
    std::size_t at = 0;
    for (std::size_t k = 0; at < samples.size(); ++k) {
        const std::size_t n = std::min(sizes[k % sizes.size()], samples.size() - at);
        f(samples.subspan(at, n));
        at += n;
    }
}

struct Split {
    const char* name;
    std::vector<std::size_t> sizes;
};
// The first size is larger than any take used here, so everything arrives at once. The uneven
// sizes put cuts inside codec frames, and the last split starts with blocks too short for a frame
// before a long one spans many.
const std::vector<Split> k_splits = {
    {"one block", {std::size_t(1) << 30}},
    {"device blocks", {480}},
    {"uneven blocks", {1, 7, 441, 1023, 2, 160, 3}},
    {"single samples, then long blocks", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 30000}},
};

// Every push has to succeed, and finish must come before take_stream so that the last partial
// frame and the closing page are included.
Bytes streamed(std::span<const float> samples, std::uint32_t rate, const std::vector<std::size_t>& sizes) {
    capture::TakeStreamEncoder encoder(rate);
    in_blocks(samples, sizes, [&](std::span<const float> block) { EXPECT_TRUE(encoder.push(block)); });
    EXPECT_TRUE(encoder.finish());
    return encoder.take_stream();
}

TEST(TakeStreamEncoder, EqualsTheWholeTakeEncodingHoweverItIsCut) {
    // 6 s: two audio pages, and a last frame that is not full at any of these rates.
    for (std::uint32_t rate : {16000u, 44100u, 48000u}) {
        const auto take = speech_like(6.01, rate);
        const auto whole = capture::encode_ogg_opus(take, rate, 1);
        ASSERT_TRUE(whole);
        for (const auto& split : k_splits) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, " << split.name);
            const Bytes live = streamed(take, rate, split.sizes);
            EXPECT_EQ(live.size(), whole->size());
            // Compared as a plain truth value, so a mismatch does not print thousands of bytes;
            // the size check before it gives a first hint.
            EXPECT_TRUE(live == *whole);
        }
    }
}

TEST(TakeStreamEncoder, EqualsTheWholeTakeEncodingAtTheEdgesOfTheResampler) {
    // Lengths whose last outputs read past the input's end, or none at all.
    for (std::uint32_t rate : {16000u, 44100u, 48000u}) {
        for (std::size_t length : {0u, 1u, 2u, 3u, 4u, 959u, 961u, 2757u}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, " << length << " samples");
            // Dividing by the rate and multiplying again could land just below the wanted length
            // and lose a sample. The tiny addition is far less than one sample at these rates, and
            // the next line checks the count.
            const auto take = speech_like(static_cast<double>(length) / rate + 1e-9, rate);
            ASSERT_EQ(take.size(), length);
            const auto whole = capture::encode_ogg_opus(take, rate, 1);
            ASSERT_TRUE(whole);
            // With blocks of one sample, the neighbour that interpolation needs arrives only in a
            // later push, so state has to carry over between calls.
            EXPECT_TRUE(streamed(take, rate, {1}) == *whole);
            EXPECT_TRUE(streamed(take, rate, {2, 1}) == *whole);
        }
    }
}

// A sink that keeps what it is given and tells whether it was kept.
struct SinkRecord {
    // The record is shared by the test and the sink, so it can still be read after the sink is
    // gone. The bytes may be read while the sink is writing, hence the lock and the copy made by
    // snapshot.
    std::mutex mutex;
    Bytes bytes;
    bool kept = false;
    bool destroyed = false;
    Bytes snapshot() {
        std::lock_guard lock(mutex);
        return bytes;
    }
};

// Keeps everything in memory: keep only sets a flag and returns a fixed name without creating a
// file, and the destructor notes that the sink was let go.
class RecordingTakeSink final : public capture::TakeSink {
public:
    explicit RecordingTakeSink(std::shared_ptr<SinkRecord> record) : m_record(std::move(record)) {}
    ~RecordingTakeSink() override {
        std::lock_guard lock(m_record->mutex);
        m_record->destroyed = true;
    }
    vesk_lib::Status write(std::span<const std::uint8_t> bytes) override {
        std::lock_guard lock(m_record->mutex);
        m_record->bytes.insert(m_record->bytes.end(), bytes.begin(), bytes.end());
        return {};
    }
    vesk_lib::Result<std::filesystem::path> keep() override {
        std::lock_guard lock(m_record->mutex);
        m_record->kept = true;
        return std::filesystem::path("kept.ogg");
    }

private:
    std::shared_ptr<SinkRecord> m_record;
};

capture::TakeSinkOpener opener_for(const std::shared_ptr<SinkRecord>& record) {
    // The lambda holds its own reference to the record, and a sink it makes writes to that same
    // record.
    return [record] { return std::make_unique<RecordingTakeSink>(record); };
}

using vesk_test::eventually;

// The two header pages: 47 + 48 bytes.
constexpr std::size_t k_header_bytes = 95;

TEST(LiveTake, WritesPagesAsTheyCompleteAndEndsWithTheWholeTakesStreamAndGate) {
    struct Case {
        std::uint32_t rate;
        std::size_t block;
    };
    for (const Case c : {Case{48000, 480}, Case{44100, 441}, Case{16000, 333}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz");
        const auto take = speech_like(6.01, c.rate);
        auto record = std::make_shared<SinkRecord>();
        capture::LiveTake live(c.rate, opener_for(record));
        in_blocks(take, {c.block}, [&](std::span<const float> block) { live.feed(block); });

        // The first audio page (255 packets, 5.1 s) reaches the sink before the release.
        EXPECT_TRUE(eventually([&] { return record->snapshot().size() > k_header_bytes; }));

        auto done = live.finish();
        ASSERT_TRUE(done) << done.error();
        const auto whole = capture::encode_ogg_opus(take, c.rate, 1);
        EXPECT_TRUE(done->stream == *whole);
        // Once finish has returned, the sink must already hold the same bytes as the returned
        // stream.
        EXPECT_TRUE(record->snapshot() == done->stream);
        EXPECT_EQ(done->samples, take.size());
        ASSERT_TRUE(done->gate.peak);
        // Peak and speech, gathered block by block, must equal what the whole-take functions find
        // in the same samples.
        EXPECT_EQ(*done->gate.peak, vesk_lib::hotkey::peak_level(take));
        EXPECT_EQ(done->gate.speech, vad::detect_speech(take, c.rate));
        EXPECT_TRUE(done->gate.speech.has_speech);
        EXPECT_FALSE(record->kept) << "keeping the file is its owner's call";
    }
}

// Closed at the stop, the take's last pages reach its sink before its owner
// asks for the stream, and the stream is the same as one closed by finish().
TEST(LiveTake, ClosedAtTheStopItsWholeStreamReachesTheSinkWithoutWaitingForTheOwner) {
    const auto take = speech_like(2.37, 48000);
    auto record = std::make_shared<SinkRecord>();
    capture::LiveTake live(48000, opener_for(record));
    in_blocks(take, {480}, [&](std::span<const float> block) { live.feed(block); });
    // 2.37 s are 118.5 frames and so 119 packets, too few to fill a page. The audio can therefore
    // reach the sink only because the take is closed, and the wait below comes before finish to
    // show that.
    live.close_soon();

    const auto whole = capture::encode_ogg_opus(take, 48000, 1);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(eventually([&] { return record->snapshot() == *whole; }));
    auto done = live.finish();
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(done->stream == *whole);
    EXPECT_EQ(done->samples, take.size());
}

// 319 samples are one short of a 20 ms frame at 16 kHz, so no peak is set and the speech figures
// keep their defaults. The take is still encoded in full, and without an opener there is no sink
// to hand back.
TEST(LiveTake, AShortTakeLeavesItsPeakToTheCaller) {
    capture::LiveTake live(16000, nullptr);
    live.feed(std::vector<float>(319, 0.5f));
    auto done = live.finish();
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->gate.peak);
    EXPECT_EQ(done->gate.speech, vad::SpeechStats{});
    EXPECT_EQ(done->sink, nullptr);
    EXPECT_TRUE(done->stream == *capture::encode_ogg_opus(std::vector<float>(319, 0.5f), 16000, 1));
}

// One take is spoiled and then finished, the other simply goes out of scope. The inner blocks
// destroy each take before its record is read, so the destroyed flag is final by then.
TEST(LiveTake, ASpoiledOrAbandonedTakeGivesNoStreamAndItsSinkIsNotKept) {
    auto spoiled_record = std::make_shared<SinkRecord>();
    {
        capture::LiveTake live(48000, opener_for(spoiled_record));
        live.feed(speech_like(0.5, 48000));
        live.spoil();
        EXPECT_FALSE(live.finish());
    }
    auto abandoned_record = std::make_shared<SinkRecord>();
    {
        capture::LiveTake live(48000, opener_for(abandoned_record));
        live.feed(speech_like(0.5, 48000));
    }
    for (const auto& record : {spoiled_record, abandoned_record}) {
        EXPECT_TRUE(record->destroyed);
        EXPECT_FALSE(record->kept);
    }
}

}  // namespace
