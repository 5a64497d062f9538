/*
 * Checks audio samples as they change form: device formats to float and back, several channels
 * down to one, and captured blocks into a capped buffer. Most tests walk a table of inputs and
 * wanted outputs, with SCOPED_TRACE naming the row that failed. The input tests go through the
 * closure from input_to_f32_callback, which hands its callback a view of the converted block. The
 * loopback tests feed raw samples to a similar closure and look at the mono samples left in a
 * shared buffer.
 */
#include "audio/convert.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "feedback/capture_chunks.h"
#include "logging.h"
#include "meetings/loopback_callbacks.h"
#include "audio/segment_downmix.h"
#include "support/log_capture.h"

namespace {

using vesk::platform::SampleFormat;
using namespace vesk_lib;

// Listed by hand, because C++ cannot walk an enum. A format missing here would drop out of the
// accept-or-refuse test below without any failure.
constexpr SampleFormat k_all_formats[] = {SampleFormat::I8,  SampleFormat::I16, SampleFormat::I32, SampleFormat::I64,
                                          SampleFormat::U8,  SampleFormat::U16, SampleFormat::U32, SampleFormat::U64,
                                          SampleFormat::F32, SampleFormat::F64};

// Runs one block through the format's data closure and answers what the callback saw.
template <class T>
std::vector<float> through_closure(SampleFormat format, const std::vector<T>& raw) {
    std::vector<float> seen;
    int calls = 0;
    auto closure = audio::inputs::input_to_f32_callback(format, [&](std::span<const float> block) {
        seen.assign(block.begin(), block.end());
        ++calls;
    });
    // EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
    // function that returns a vector. The early return below keeps the empty optional from being
    // dereferenced.
    EXPECT_TRUE(closure.has_value());
    if (!closure) return {};
    (*closure)(raw.data(), raw.size());
    EXPECT_EQ(calls, 1);
    return seen;
}

TEST(ConvertInput, EverySupportedFormatScalesToUnitRange) {
    struct Case {
        const char* name;
        std::vector<float> got;
        std::vector<float> want;
    };
    // Signed formats divide by half their range, and U16 first moves its midpoint to zero: 49152 -
    // 32768 = 16384, and 16384 / 32768 = 0.5. The top I32 value, 2147483647 / 2147483648, is too
    // close to 1.0 for a float to tell apart.
    const Case cases[] = {
        {"I16", through_closure<std::int16_t>(SampleFormat::I16, {-32768, 0, 16384, 32767}),
         {-1.0f, 0.0f, 0.5f, 32767.0f / 32768.0f}},
        {"U16", through_closure<std::uint16_t>(SampleFormat::U16, {0, 32768, 49152, 65535}),
         {-1.0f, 0.0f, 0.5f, 32767.0f / 32768.0f}},
        {"I32", through_closure<std::int32_t>(SampleFormat::I32, {std::numeric_limits<std::int32_t>::min(), 0, 1 << 30,
                                                                 std::numeric_limits<std::int32_t>::max()}),
         {-1.0f, 0.0f, 0.5f, 1.0f}},
        // F32 is passed through unchanged, out-of-range values included: no clamping on input.
        {"F32", through_closure<float>(SampleFormat::F32, {-1.5f, 0.25f, 1.0f, 2.0f}), {-1.5f, 0.25f, 1.0f, 2.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.got.size(), c.want.size());
        for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_FLOAT_EQ(c.got[i], c.want[i]) << "sample " << i;
    }
    EXPECT_NEAR(audio::inputs::to_f32(std::int16_t{32767}), 0.999969f, 1e-6f);
}

TEST(ConvertInput, OnlyTheFourFormatsAreAccepted) {
    for (auto format : k_all_formats) {
        SCOPED_TRACE(vesk::platform::sample_format_name(format));
        const bool supported = format == SampleFormat::I16 || format == SampleFormat::U16 ||
                               format == SampleFormat::I32 || format == SampleFormat::F32;
        EXPECT_EQ(audio::inputs::is_supported_format(format), supported);
        // The callback holds a copy of the token, so the weak pointer shows whether that callback
        // is still alive without looking inside the closure.
        auto token = std::make_shared<int>(0);
        std::weak_ptr<int> watch = token;
        auto closure = audio::inputs::input_to_f32_callback(format, [token](std::span<const float>) {});
        // The test's own reference has to go first, or watch could not expire for a refused
        // format.
        token.reset();
        EXPECT_EQ(closure.has_value(), supported);
        // A refused format releases the callback it was given.
        EXPECT_EQ(watch.expired(), !supported);
    }
}

TEST(ConvertInput, ClosureKeepsBlockLengthsApart) {
    // The closure reuses its buffer; a short block after a long one must not carry old samples.
    std::vector<std::size_t> lengths;
    auto closure = audio::inputs::input_to_f32_callback(
        SampleFormat::I16, [&](std::span<const float> block) { lengths.push_back(block.size()); });
    std::vector<std::int16_t> long_block(480, 100), short_block(3, 100);
    (*closure)(long_block.data(), long_block.size());
    (*closure)(short_block.data(), short_block.size());
    (*closure)(nullptr, 0);
    // The empty block is still passed on, as a length of 0, and its null pointer has to be
    // accepted along with it.
    EXPECT_EQ(lengths, (std::vector<std::size_t>{480, 3, 0}));
}

TEST(ConvertOutput, FloatToDeviceFormatsSaturateAndSilenceNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float v;
        std::int16_t i16;
        std::uint16_t u16;
        std::int32_t i32;
    };
    // The scale is 32768 for the 16-bit formats and 2147483648 for I32, so 0.5 gives 16384, 49152
    // (16384 + 32768) and 1 << 30. Infinities stop at the nearest end and NaN becomes silence. In
    // the last row, -0.99999 of an I16 step truncates to 0, and U16 adds its offset after that, so
    // it stays at 32768; in I32 steps the input is about -65535.3.
    const Case cases[] = {
        {1.0f, 32767, 65535, 2147483647},
        {-1.0f, -32768, 0, std::numeric_limits<std::int32_t>::min()},
        {0.0f, 0, 32768, 0},
        {0.5f, 16384, 49152, 1 << 30},
        {2.0f, 32767, 65535, 2147483647},
        {-2.0f, -32768, 0, std::numeric_limits<std::int32_t>::min()},
        {inf, 32767, 65535, 2147483647},
        {-inf, -32768, 0, std::numeric_limits<std::int32_t>::min()},
        {nan, 0, 32768, 0},
        // Truncation toward zero, not rounding.
        {-0.99999f / 32768.0f, 0, 32768, -65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(audio::convert::f32_to_i16(c.v), c.i16);
        EXPECT_EQ(audio::convert::f32_to_u16(c.v), c.u16);
        EXPECT_EQ(audio::convert::f32_to_i32(c.v), c.i32);
    }
    // Silence for U16 is the midpoint, since 0 there means -1.0.
    EXPECT_EQ(audio::convert::silence<std::uint16_t>(), 32768);
    EXPECT_EQ(audio::convert::silence<std::int16_t>(), 0);
    EXPECT_EQ(audio::convert::from_f32<float>(1.5f), 1.5f);
}

TEST(Downmix, EnergyRuleTable) {
    struct Case {
        const char* name;
        std::vector<float> in;
        std::uint16_t channels;
        std::vector<float> want;
    };
    // A plain average would weaken or cancel sound that sits in one channel or in opposite phase,
    // so those rows want the loudest channel: {0.1, -0.5} averages to -0.2 but must give -0.5.
    // Similar channels are averaged, (0.4 + 0.2) / 2 = 0.3, and equal energy in opposite phase
    // falls to channel 0. Seven samples in two channels make three frames, and the last 0.9 is
    // dropped.
    const Case cases[] = {
        {"mono is copied", {0.1f, -0.2f, 0.3f}, 1, {0.1f, -0.2f, 0.3f}},
        {"zero channels is copied", {0.1f, -0.2f, 0.3f}, 0, {0.1f, -0.2f, 0.3f}},
        {"right silent gives left", {0.4f, 0.0f, -0.2f, 0.0f}, 2, {0.4f, -0.2f}},
        {"left silent gives right", {0.0f, 0.4f, 0.0f, -0.2f}, 2, {0.4f, -0.2f}},
        {"identical channels average", {0.4f, 0.4f, -0.2f, -0.2f}, 2, {0.4f, -0.2f}},
        {"opposite phase equal gives channel 0", {0.5f, -0.5f, -0.25f, 0.25f}, 2, {0.5f, -0.25f}},
        {"opposite phase louder right", {0.1f, -0.5f, -0.1f, 0.5f}, 2, {-0.5f, 0.5f}},
        {"all zero averages", {0.0f, 0.0f, 0.0f, 0.0f}, 2, {0.0f, 0.0f}},
        {"similar channels average", {0.4f, 0.2f, 0.6f, 0.4f}, 2, {0.3f, 0.5f}},
        {"partial frame ignored", {0.2f, 0.2f, 0.4f, 0.4f, 0.6f, 0.6f, 0.9f}, 2, {0.2f, 0.4f, 0.6f}},
        {"shorter than a frame", {0.5f}, 2, {}},
        {"one loud of three", {0.0f, 0.9f, 0.0f, 0.0f, -0.9f, 0.0f}, 3, {0.9f, -0.9f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = meetings::segment::downmix_with_energy(c.in, c.channels);
        ASSERT_EQ(got.size(), c.want.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.want[i]) << "sample " << i;
    }
}

TEST(Downmix, LongStereoBlocksFollowTheSameRule) {
    // Blocks as a microphone delivers them, across the lengths where the
    // stereo path's groups of frames and their runs begin and end.
    auto wave = [](std::size_t f) { return 0.5f * std::sin(static_cast<float>(f) * 0.05f); };
    struct Signal {
        const char* name;
        float left, right;  // each channel is this times the wave
        float want;         // the mono sample is this times the wave
    };
    // An average would give 0.5 and 0.35 times the wave for the first and last signals, so a group
    // of frames that wrongly falls back to averaging stands out.
    const Signal signals[] = {
        {"left alone gives left", 1.0f, 0.0f, 1.0f},
        {"equal channels average", 0.8f, 0.8f, 0.8f},
        {"opposite phase gives the louder right", -0.2f, 0.9f, 0.9f},
    };
    for (const std::size_t frames : {std::size_t{8}, std::size_t{9}, std::size_t{255}, std::size_t{256},
                                     std::size_t{257}, std::size_t{8823}}) {
        for (const auto& signal : signals) {
            SCOPED_TRACE(std::string(signal.name) + ", " + std::to_string(frames) + " frames");
            std::vector<float> in(frames * 2);
            for (std::size_t f = 0; f < frames; ++f) {
                in[2 * f] = signal.left * wave(f);
                in[2 * f + 1] = signal.right * wave(f);
            }
            auto got = meetings::segment::downmix_with_energy(in, 2);
            ASSERT_EQ(got.size(), frames);
            for (std::size_t f = 0; f < frames; ++f) ASSERT_NEAR(got[f], signal.want * wave(f), 1e-6f) << "frame " << f;
        }
    }
}

TEST(Downmix, WideLayoutsBeyondTheInlineChannelsWork) {
    // 40 channels, only channel 37 carries sound.
    std::vector<float> in(40 * 2, 0.0f);
    in[37] = 0.5f;
    in[40 + 37] = -0.5f;
    // Channel 37 of the second frame sits at index 77. An average over the layout would give 0.5 /
    // 40 = 0.0125, so the exact match shows that the loud channel is taken unscaled.
    auto got = meetings::segment::downmix_with_energy(in, 40);
    EXPECT_EQ(got, (std::vector<float>{0.5f, -0.5f}));
}

TEST(FrameAverage, ChunksTable) {
    struct Case {
        const char* name;
        std::vector<float> in;
        std::size_t chunk, divisor;
        std::vector<float> want;
    };
    // The sum of a chunk is divided by divisor even when the last chunk is short: 1.0 / 2 = 0.5.
    // No energy rule applies here, so opposite phases cancel to 0. A chunk or divisor of 0 counts
    // as 1.
    const Case cases[] = {
        {"short last chunk keeps the full divisor", {0.2f, 0.4f, 0.6f, 0.8f, 1.0f}, 2, 2, {0.3f, 0.7f, 0.5f}},
        {"mono is unchanged", {0.2f, -0.4f}, 1, 1, {0.2f, -0.4f}},
        {"opposite phase cancels", {0.5f, -0.5f}, 2, 2, {0.0f}},
        {"empty", {}, 2, 2, {}},
        {"zero raised to one", {0.25f, 0.5f}, 0, 0, {0.25f, 0.5f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = feedback_capture::collect_sample_chunks(c.in, c.chunk, c.divisor);
        ASSERT_EQ(got.size(), c.want.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.want[i]);
    }
}

TEST(Loopback, BufferCapDropsWholeBlocks) {
    struct Case {
        const char* name;
        std::size_t already;
        std::size_t want_after;
    };
    // Cap 100; a stereo block of 20 frames gives 20 mono samples.
    const Case cases[] = {
        {"empty buffer takes the block", 0, 20},
        {"one below the cap takes the whole block", 99, 119},
        {"at the cap drops it", 100, 100},
        {"above the cap drops it", 130, 130},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto buffer = std::make_shared<meetings::capture_win::LoopbackBuffer>();
        buffer->samples.assign(c.already, 0.0f);
        // The cap is compared with the size before the block is added, and the block is not split,
        // so the buffer can end above the cap: 99 + 20 = 119.
        auto closure = meetings::capture_win::on_loopback_samples(SampleFormat::I16, buffer, 100, 2);
        ASSERT_TRUE(closure);
        // These are 20 stereo frames at 0.5 in both channels, so the mono samples are 0.5 and can
        // be told from the zeros already in the buffer.
        std::vector<std::int16_t> block(40, 16384);
        (*closure)(block.data(), block.size());
        EXPECT_EQ(buffer->samples.size(), c.want_after);
        if (c.want_after > c.already) EXPECT_FLOAT_EQ(buffer->samples.back(), 0.5f);
    }
    // An unsupported format gives no closure, the same answer as from input_to_f32_callback.
    EXPECT_FALSE(meetings::capture_win::on_loopback_samples(SampleFormat::F64,
                                                            std::make_shared<meetings::capture_win::LoopbackBuffer>(),
                                                            100, 2));
}

TEST(Loopback, ErrorLogsAndRaisesTheFlag) {
    vesk_test::LogCapture logs;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto handler = meetings::capture_win::on_loopback_error(flag);
    handler("device gone");
    EXPECT_TRUE(flag->load());
    EXPECT_TRUE(logs.contains("[meetings] them: loopback stream error: device gone"));
    EXPECT_TRUE(logs.contains("[WARN]") || logs.contains("[WARNING]"));
}

}  // namespace
