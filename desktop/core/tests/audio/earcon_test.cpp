// The cue player's pure parts: the built-in cue files, WAV reading,
// resampling, the volume rule and the per-format output closures.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/earcon.h"
#include "platform/fake/fake_audio.h"
#include "support/log_capture.h"
#include "util/clock.h"

using namespace vesk_lib;
using vesk::platform::SampleFormat;

namespace {

// A RIFF/WAVE file built from its parts, so each case shows its fault.
struct WavBuilder {
    // The defaults describe a valid mono file of 16-bit PCM, so a case sets only the fields it
    // wants to break. The designated initialisers below need this to stay an aggregate and must
    // follow the member order.
    std::uint16_t tag = 1;
    std::uint16_t channels = 1;
    std::uint32_t rate = 48000;
    std::uint16_t bits = 16;
    std::vector<std::int16_t> samples;
    std::string riff = "RIFF";
    std::string wave = "WAVE";
    bool with_fmt = true;
    bool with_data = true;
    std::vector<std::uint8_t> extra_chunk;  // inserted before the data chunk
    std::size_t cut_data_bytes = 0;         // bytes cut off the end of the file

    // WAV numbers are little-endian, so the low byte goes first: 48000 (0xBB80) becomes 80 BB.
    static void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
        out.push_back(v & 0xFF);
        out.push_back(v >> 8);
    }
    static void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back((v >> (8 * i)) & 0xFF);
    }
    static void put_tag(std::vector<std::uint8_t>& out, const std::string& t) { out.insert(out.end(), t.begin(), t.end()); }

    // The body is built first because the RIFF header holds its length, counted from the WAVE tag
    // on. The cut comes last, after the lengths are written, so a shortened file still announces
    // its full data.
    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> body;
        put_tag(body, wave);
        if (with_fmt) {
            put_tag(body, "fmt ");
            put_u32(body, 16);
            put_u16(body, tag);
            put_u16(body, channels);
            put_u32(body, rate);
            put_u32(body, rate * channels * bits / 8);
            put_u16(body, static_cast<std::uint16_t>(channels * bits / 8));
            put_u16(body, bits);
        }
        body.insert(body.end(), extra_chunk.begin(), extra_chunk.end());
        if (with_data) {
            put_tag(body, "data");
            // Samples are written as 16 bits whatever the bits field says, hence two bytes for
            // each.
            put_u32(body, static_cast<std::uint32_t>(samples.size() * 2));
            for (auto s : samples) put_u16(body, static_cast<std::uint16_t>(s));
        }
        std::vector<std::uint8_t> out;
        put_tag(out, riff);
        put_u32(out, static_cast<std::uint32_t>(body.size()));
        out.insert(out.end(), body.begin(), body.end());
        // The cut must not exceed the file's length, since the subtraction is unsigned.
        out.resize(out.size() - cut_data_bytes);
        return out;
    }
};

Result<std::vector<float>> read_all(const std::vector<std::uint8_t>& bytes) {
    auto reader = earcon::open_wav(bytes);
    if (!reader) return fail(reader.error());
    return earcon::collect_wav_samples(*reader);
}

// The fundamental of a window of samples from its zero crossings, timed
// with linear interpolation: the cue's tones cross zero exactly twice a
// period (the second harmonic is too weak to add crossings).
double pitch_hz(const std::vector<float>& s, double from, double to, double rate) {
    // The window is given as fractions of the length, so cues of different lengths are measured at
    // the same stage. For 9600 samples, 0.10 to 0.25 covers 960 to 2400.
    const auto begin = static_cast<std::size_t>(from * s.size());
    const auto end = static_cast<std::size_t>(to * s.size());
    double first = -1, last = -1;
    int crossings = 0;
    for (std::size_t i = begin; i + 1 < end; ++i) {
        if ((s[i] < 0) != (s[i + 1] < 0)) {
            // A straight line between the two samples places the crossing: 0.3 and -0.1 cross at
            // 0.3 / 0.4 = 0.75 of the step. The divisor cannot be zero because exactly one of the
            // two is negative.
            const double t = i + s[i] / (s[i] - s[i + 1]);
            if (first < 0) first = t;
            last = t;
            ++crossings;
        }
    }
    // Two crossings span only one half period, too little to measure. The 0.0 returned then fails
    // the caller's lower bound of 180 Hz.
    if (crossings < 3) return 0.0;
    // A run of n crossings spans n - 1 half periods. With 11 crossings spread over 1200 samples at
    // 48000 Hz that is 10 / (2 x 0.025 s) = 200 Hz.
    return (crossings - 1) / (2.0 * (last - first) / rate);
}

}  // namespace

// ---- The built-in cues ----

TEST(EarconCues, EveryCueHasItsTableFormatLengthAndPitchCharacter) {
    enum class Shape { Rising, Falling, Steady, FallThenRise };
    struct Case {
        const char* name;
        std::size_t frames;
        std::size_t file_bytes;
        Shape shape;
    };
    // File sizes are the 44-byte header plus two bytes per frame: 44 + 2 x 9600 = 19244.
    const Case cases[] = {
        {"start", 9600, 19244, Shape::Rising},     {"stop", 9600, 19244, Shape::Falling},
        {"done", 12480, 25004, Shape::Rising},     {"kept", 11040, 22124, Shape::Steady},
        {"error", 11520, 23084, Shape::Falling},   {"cancel", 6720, 13484, Shape::Falling},
        {"attention", 12480, 25004, Shape::Rising}, {"notify", 12960, 25964, Shape::FallThenRise},
    };
    // Keeps the table complete: a cue added without a row here fails on the count.
    EXPECT_EQ(earcon::builtin_cues().size(), std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = earcon::find_cue(c.name);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->size(), c.file_bytes);
        auto reader = earcon::open_wav(*file);
        ASSERT_TRUE(reader) << reader.error();
        EXPECT_EQ(reader->desc().channels, 1);
        EXPECT_EQ(reader->desc().sample_rate, 48000u);
        EXPECT_EQ(reader->desc().bits_per_sample, 16);
        // The data follows a 44-byte header: a plain 16-byte fmt chunk and no others.
        EXPECT_EQ(std::memcmp(file->data() + 36, "data", 4), 0);
        auto samples = earcon::collect_wav_samples(*reader);
        ASSERT_TRUE(samples) << samples.error();
        ASSERT_EQ(samples->size(), c.frames);

        // Zero at both ends keeps a cue from jumping out of or into the silence around it, which
        // would be heard as a click.
        EXPECT_EQ(samples->front(), 0.0f);
        EXPECT_EQ(samples->back(), 0.0f);
        float peak = 0;
        for (float v : *samples) peak = std::max(peak, std::abs(v));
        // The bounds are in 16-bit steps. Even the highest gain leaves headroom: 529 x 5.623413 is
        // about 2975 of 32768.
        EXPECT_GE(peak * 32768.0f, 373.0f);
        EXPECT_LE(peak * 32768.0f, 529.0f);

        const double early = pitch_hz(*samples, 0.10, 0.25, 48000);
        const double middle = pitch_hz(*samples, 0.45, 0.60, 48000);
        const double late = pitch_hz(*samples, 0.75, 0.90, 48000);
        for (double f : {early, middle, late}) {
            EXPECT_GE(f, 180.0);
            EXPECT_LE(f, 660.0);
        }
        // A change counts only beyond 1 percent, and Steady must stay within that same margin, so
        // small errors in the measured pitch do not decide the shape.
        switch (c.shape) {
            case Shape::Rising: EXPECT_LT(early * 1.01, late); break;
            case Shape::Falling: EXPECT_GT(early, late * 1.01); break;
            case Shape::Steady: EXPECT_NEAR(early / late, 1.0, 0.01); break;
            case Shape::FallThenRise:
                EXPECT_GT(early, middle * 1.01);
                EXPECT_LT(middle * 1.01, late);
                break;
        }
    }
}

TEST(EarconCues, NamesAreExactAndCaseSensitive) {
    EXPECT_TRUE(earcon::find_cue("start"));
    for (const char* name : {"Start", "start ", "", "beep"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(earcon::find_cue(name));
    }
}

// ---- WAV reading ----

TEST(EarconWav, ReadsTheFirstChannelScaledBy32768AndSkipsOtherChunks) {
    WavBuilder mono;
    mono.samples = {0, 16384, -32768, 32767};
    auto got = read_all(mono.bytes());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (std::vector<float>{0.0f, 0.5f, -1.0f, 32767.0f / 32768.0f}));

    WavBuilder stereo;
    stereo.channels = 2;
    stereo.samples = {100, -1, 200, -2, 300, -3};
    // A LIST chunk of odd length, padded, before the data.
    stereo.extra_chunk = {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};
    // The chunk says 3 bytes but takes 4, as RIFF pads to even lengths. A reader that skips only 3
    // would start on the padding byte and miss the data tag.
    got = read_all(stereo.bytes());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (std::vector<float>{100 / 32768.0f, 200 / 32768.0f, 300 / 32768.0f}));
}

TEST(EarconWav, RefusesWhatItCannotReadWithAClearText) {
    struct Case {
        const char* what;
        WavBuilder wav;
        std::string error;
    };
    const Case cases[] = {
        {"not RIFF", {.riff = "RIFX"}, std::string(earcon::k_wav_not_riff_error)},
        {"not WAVE", {.wave = "AVI "}, std::string(earcon::k_wav_not_wave_error)},
        {"8-bit PCM", {.bits = 8}, "WAV: unsupported format (tag 1, 8 bits per sample); only 16-bit PCM is read"},
        {"float samples", {.tag = 3, .bits = 32},
         "WAV: unsupported format (tag 3, 32 bits per sample); only 16-bit PCM is read"},
        {"no channels", {.channels = 0}, "WAV: 0 channels at 48000 Hz"},
        {"no fmt chunk", {.with_fmt = false}, std::string(earcon::k_wav_no_fmt_error)},
        {"no data chunk", {.with_data = false}, std::string(earcon::k_wav_no_data_error)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The table is const, so the row is copied before it gets samples. With samples present,
        // an empty data chunk cannot be the cause of a refusal.
        auto wav = c.wav;
        wav.samples = {1, 2, 3};
        auto got = earcon::open_wav(wav.bytes());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.error);
    }
    EXPECT_EQ(earcon::open_wav({}).error(), earcon::k_wav_not_riff_error);
}

TEST(EarconWav, DataCutShortIsAReadErrorAfterTheWholeFrames) {
    WavBuilder wav;
    wav.channels = 2;
    wav.samples = {10, 11, 20, 21, 30, 31};
    wav.cut_data_bytes = 3;  // the last frame loses one and a half samples
    const auto bytes = wav.bytes();  // the reader reads from these bytes; they must outlive it
    // Opening succeeds because the headers are whole. They promise 12 bytes of data, of which 9
    // remain: two frames of 4 bytes and one stray byte.
    auto reader = earcon::open_wav(bytes);
    ASSERT_TRUE(reader) << reader.error();
    std::vector<float> read;
    std::string error;
    // An empty optional means the end of the data, while a filled one holds either a sample or an
    // error, hence the two checks.
    while (auto s = earcon::next_wav_sample(*reader)) {
        if (!*s) {
            error = s->error();
            break;
        }
        read.push_back(**s);
    }
    EXPECT_EQ(read, (std::vector<float>{10 / 32768.0f, 20 / 32768.0f}));
    EXPECT_EQ(error, earcon::k_wav_truncated_error);

    // A second reader is needed because the first has already moved through the data. Collecting
    // gives the error alone, without the two frames that could be read.
    auto again = earcon::open_wav(bytes);
    auto all = earcon::collect_wav_samples(*again);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error(), earcon::k_wav_truncated_error);
}

// ---- Volume and resampling ----

TEST(EarconGain, HalfADecibelPerStepWithUnityAt70) {
    struct Case {
        int volume;
        float gain;
        float tolerance;
    };
    // The gain is 10^((volume - 70) / 40): volume 50 is -10 dB or 0.316228, and 100 is +15 dB or
    // 5.623413. Volume 0 is real silence, not the -35 dB the formula would give. The zero
    // tolerances demand exact values at 0 and 70.
    const Case cases[] = {
        {0, 0.0f, 0.0f},       {1, 0.018836f, 1e-5f}, {50, 0.316228f, 1e-5f},
        {70, 1.0f, 0.0f},      {100, 5.623413f, 1e-5f}, {150, 5.623413f, 1e-5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.volume);
        EXPECT_NEAR(earcon::cue_gain(c.volume), c.gain, c.tolerance);
    }
    // Above 100 is exactly 100, not merely close to it.
    EXPECT_EQ(earcon::cue_gain(150), earcon::cue_gain(100));
    EXPECT_EQ(earcon::cue_gain(255), earcon::cue_gain(100));
}

TEST(EarconResample, LengthRoundsDown) {
    EXPECT_EQ(earcon::resampled_length(9600, 48000, 44100), 8820u);
    EXPECT_EQ(earcon::resampled_length(9600, 48000, 48000), 9600u);
    EXPECT_EQ(earcon::resampled_length(9600, 48000, 96000), 19200u);
    EXPECT_EQ(earcon::resampled_length(6720, 48000, 22050), 3087u);
    // One sample becomes 0.91875 of a sample, which rounds down to nothing, so input that is not
    // empty can still give an empty cue.
    EXPECT_EQ(earcon::resampled_length(1, 48000, 44100), 0u);
}

TEST(EarconResample, InterpolatesLinearlyTowardsSilenceAtTheEnd) {
    struct Case {
        const char* what;
        std::vector<float> input;
        // Input samples moved per output sample, which is the input rate over the output rate.
        double ratio;
        float gain;
        std::size_t length;
        std::vector<float> expected;
    };
    // At ratio 0.5 the outputs sit at 0, 0.5, 1 and 1.5; the last is halfway from 0.5 to silence,
    // so 0.25. At ratio 2 they sit at 0 and 2, and the samples between are skipped, not averaged
    // in.
    const Case cases[] = {
        {"same rate keeps the samples", {0.1f, -0.2f, 0.3f}, 1.0, 1.0f, 3, {0.1f, -0.2f, 0.3f}},
        {"same rate applies the gain", {0.1f, -0.2f, 0.4f}, 1.0, 0.5f, 3, {0.05f, -0.1f, 0.2f}},
        // The last output lies between the last input and the silence after it.
        {"upsampling", {1.0f, 0.5f}, 0.5, 1.0f, 4, {1.0f, 0.75f, 0.5f, 0.25f}},
        {"downsampling picks every other", {0.0f, 0.25f, 0.5f, 0.75f}, 2.0, 1.0f, 2, {0.0f, 0.5f}},
        {"gain 0 is silence of full length", {0.3f, 0.3f}, 1.0, 0.0f, 2, {0.0f, 0.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = earcon::resample_earcon(c.input, c.ratio, c.gain, c.length);
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.expected[i]) << "at " << i;
    }
}

TEST(EarconResample, AStartCueAt44100KeepsItsShapeWithoutReadingPastTheEnd) {
    auto reader = earcon::open_wav(*earcon::find_cue("start"));
    auto input = earcon::collect_wav_samples(*reader);
    ASSERT_TRUE(input);
    // The last output, 8819, sits at about input 9598.9, between the final two samples of the cue.
    const std::size_t length = earcon::resampled_length(input->size(), 48000, 44100);
    auto out = earcon::resample_earcon(*input, 48000.0 / 44100.0, 1.0f, length);
    ASSERT_EQ(out.size(), 8820u);
    // Output i sits at input i x 48/44.1; the 441st output is the 480th input.
    EXPECT_FLOAT_EQ(out[441], (*input)[480]);
    float in_peak = 0, out_peak = 0;
    for (float v : *input) in_peak = std::max(in_peak, std::abs(v));
    for (float v : out) out_peak = std::max(out_peak, std::abs(v));
    // Linear interpolation stays between neighbouring samples, so at gain 1 the peak cannot rise;
    // it can only dip when the outputs miss the top of a wave.
    EXPECT_NEAR(out_peak, in_peak, in_peak * 0.02f);
}

// ---- Output closures ----

namespace {

// Runs the closure over several blocks and joins what it wrote, to show that the position carries
// over between calls. Sizes are in samples, not frames. Blocks start as T{}, which for U16 is 0
// and not silence, so samples left unwritten show up there.
template <class T>
std::vector<T> run_blocks(vesk::platform::OutputData& data, std::initializer_list<std::size_t> blocks) {
    std::vector<T> all;
    for (auto n : blocks) {
        std::vector<T> block(n, T{});
        data(block.data(), n);
        all.insert(all.end(), block.begin(), block.end());
    }
    return all;
}

// per_sample holds the cue's four samples, 1.0, -1.0, 0.0 and 0.5, as the device format should
// show them, in that order.
template <class T>
void expect_frames(SampleFormat format, std::vector<T> per_sample, T silence) {
    // Two channels; blocks of 3 and 7 samples: the first block ends in a
    // short frame, which still takes a cue sample and moves the position on.
    auto data = earcon::earcon_output_callback(format, {1.0f, -1.0f, 0.0f, 0.5f}, 2);
    ASSERT_TRUE(data) << data.error();
    auto got = run_blocks<T>(*data, {3, 7});
    const std::vector<T> expected = {
        per_sample[0], per_sample[0], per_sample[1],                  // block 1: frame 0, half of frame 1
        per_sample[2], per_sample[2], per_sample[3], per_sample[3],   // block 2: frames 2 and 3
        silence,       silence,       silence,                        // past the cue's end
    };
    EXPECT_EQ(got, expected);
}

}  // namespace

TEST(EarconOutput, EachFormatWritesTheConvertedSampleToEveryChannelThenSilence) {
    {
        SCOPED_TRACE("I16");
        expect_frames<std::int16_t>(SampleFormat::I16, {32767, -32768, 0, 16384}, 0);
    }
    {
        SCOPED_TRACE("U16");
        expect_frames<std::uint16_t>(SampleFormat::U16, {65535, 0, 32768, 49152}, 32768);
    }
    {
        SCOPED_TRACE("I32");
        // The minimum is written as a subtraction because 2147483648 does not fit in an int.
        expect_frames<std::int32_t>(SampleFormat::I32, {2147483647, -2147483647 - 1, 0, 1073741824}, 0);
    }
    {
        SCOPED_TRACE("F32");
        expect_frames<float>(SampleFormat::F32, {1.0f, -1.0f, 0.0f, 0.5f}, 0.0f);
    }
}

TEST(EarconOutput, OtherFormatsAreRefusedByName) {
    for (auto format : {SampleFormat::I8, SampleFormat::I64, SampleFormat::U8, SampleFormat::U32, SampleFormat::U64,
                        SampleFormat::F64}) {
        const std::string name = vesk::platform::sample_format_name(format);
        SCOPED_TRACE(name);
        auto data = earcon::earcon_output_callback(format, {0.5f}, 1);
        ASSERT_FALSE(data);
        EXPECT_EQ(data.error(), "output format " + name);
    }
}

// ---- Playing on the device layer ----

namespace {

using namespace std::chrono_literals;
using vesk::platform::FakeAudioHost;
using vesk::platform::FakeDeviceSpec;
using vesk::platform::FakeStreamDirection;
using vesk::platform::FakeStreamState;

// Swaps the process-wide clock and audio host for a manual clock and a fake host, so cues play
// without hardware or real waiting. Members are public because the arrange lambdas below reach
// them through an EarconPlay reference, which protected access would not allow from a derived test
// class.
class EarconPlay : public ::testing::Test {
public:
    void SetUp() override {
        previous_clock = clock::install_clock(clock_);
        vesk::platform::install_audio_host(host);
    }
    void TearDown() override {
        vesk::platform::install_audio_host(nullptr);
        clock::install_clock(previous_clock);
    }
    FakeAudioHost::DeviceId add_default_output(vesk::platform::StreamConfig config) {
        auto id = host->add_output(FakeDeviceSpec{.name = "speakers", .config = config});
        host->set_default_output(id);
        return id;
    }

    std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
    std::shared_ptr<clock::Clock> previous_clock;
    std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
};

}  // namespace

TEST_F(EarconPlay, ACueAt44100IsResampledPlayedForItsLengthPlus80msThenReleased) {
    vesk_test::LogCapture log;
    add_default_output({.sample_rate = 44100, .channels = 2, .format = SampleFormat::I16});
    // The stream is asked for 9000 frames when it starts, 180 more than the cue's 8820, so the
    // recording also shows the silence after it.
    host->set_pull_on_play(9000);
    // play blocks until the cue is over, and here that wait hangs on the manual clock, so it needs
    // its own thread while the test moves time.
    auto played = std::async(std::launch::async, [] { return earcon::play("start", 70); });
    // Waits until play has reached its first sleep. By then the stream has been started, and an
    // advance counts towards that sleep.
    clock_->wait_for_sleep_number(0);

    auto stream = host->last_stream(FakeStreamDirection::Output);
    ASSERT_TRUE(stream);
    EXPECT_EQ(host->stream(*stream)->state, FakeStreamState::Playing);
    const auto out = host->recorded_output_f32(*stream);
    ASSERT_EQ(out.size(), 9000u * 2);
    auto reader = earcon::open_wav(*earcon::find_cue("start"));
    auto input = earcon::collect_wav_samples(*reader);
    const auto expected = earcon::resample_earcon(*input, 48000.0 / 44100.0, 1.0f, 8820);
    for (std::size_t frame = 0; frame < 9000; ++frame) {
        const float want = frame < 8820 ? expected[frame] : 0.0f;
        // Conversion to I16 truncates, which can cost up to one step of 1/32768.
        ASSERT_NEAR(out[2 * frame], want, 1.0f / 32768.0f) << "frame " << frame;
        ASSERT_EQ(out[2 * frame + 1], out[2 * frame]) << "frame " << frame;
    }

    // A stream error is logged and does not cut the cue short.
    host->raise_error(*stream, "underrun");
    EXPECT_TRUE(log.contains("[vesk_lib::earcon][WARN] [sound] output: underrun"));
    // 8820 frames at 44100 Hz last 200 ms, and 80 ms on top make 280. Stopping at 279 and then
    // adding 1 pins the exact length.
    clock_->advance(279ms);
    // This wait runs in real time and gives the thread a chance to finish too early. The 5 s below
    // is only an upper limit for it to wake.
    EXPECT_EQ(played.wait_for(50ms), std::future_status::timeout);
    clock_->advance(1ms);
    ASSERT_EQ(played.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(played.get());
    // The stream has to be gone by the time play returns, not at some later point.
    EXPECT_EQ(host->stream(*stream)->state, FakeStreamState::Destroyed);
}

TEST_F(EarconPlay, FailuresNameTheirCauseAndOpenNoStream) {
    struct Case {
        const char* what;
        std::function<void(EarconPlay&)> arrange;
        std::string name;
        std::string error;
    };
    const Case cases[] = {
        {"unknown cue", [](EarconPlay& t) { t.add_default_output({48000, 1, SampleFormat::F32}); }, "Start",
         "no sound Start"},
        {"no default output", [](EarconPlay&) {}, "start", "no output device"},
        {"unreadable configuration",
         [](EarconPlay& t) { t.host->set_config_error(t.add_default_output({48000, 1, SampleFormat::F32}), "gone"); },
         "start", "gone"},
        {"F64 output", [](EarconPlay& t) { t.add_default_output({48000, 2, SampleFormat::F64}); }, "start",
         "output format F64"},
        {"U8 output", [](EarconPlay& t) { t.add_default_output({48000, 2, SampleFormat::U8}); }, "done",
         "output format U8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new host starts without devices and with its call counts at zero. It must be installed
        // as well, or play would still reach the host of the previous row.
        host = std::make_shared<FakeAudioHost>();
        vesk::platform::install_audio_host(host);
        c.arrange(*this);
        // play can run on the test's own thread because these rows fail before the wait; a cue
        // that did start would hang here, as nothing advances the clock.
        auto played = earcon::play(c.name, 70);
        ASSERT_FALSE(played);
        EXPECT_EQ(played.error(), c.error);
        EXPECT_EQ(host->calls().build_output_stream, 0u);
    }
    // An unknown name is refused before any device is asked for.
    host = std::make_shared<FakeAudioHost>();
    vesk::platform::install_audio_host(host);
    EXPECT_EQ(earcon::play("beep", 70).error(), "no sound beep");
    EXPECT_EQ(host->calls().default_output_device, 0u);

    // Having no host at all gives the same text as a host without a default device.
    vesk::platform::install_audio_host(nullptr);
    EXPECT_EQ(earcon::play("start", 70).error(), "no output device");
}

TEST_F(EarconPlay, BuildAndStartErrorsAreTheLayersTexts) {
    auto device = add_default_output({48000, 1, SampleFormat::F32});
    host->set_failures(device, {.build = "busy"});
    EXPECT_EQ(earcon::play("stop", 70).error(), "busy");
    // Replaces the earlier failure: if the build error stayed, play would still answer with busy.
    host->set_failures(device, {.play = "suspended"});
    EXPECT_EQ(earcon::play("stop", 70).error(), "suspended");
    // The second attempt built a stream before starting it failed, and that stream must be
    // released on the error path too.
    EXPECT_EQ(host->live_streams(FakeStreamDirection::Output), 0u);
}
