/*
 * Plays the part of an audio system in memory: devices, streams and volumes are records in one
 * shared State, which the host's own methods script and inspect. The objects handed to the program
 * carry that State and an id, so they outlive the host. Input travels through push_block() to the
 * stream's callback; output travels from the callback through pull() into a recording; a pump
 * thread feeds inputs on live devices by the clock. A delivery holds the stream's callback_mutex
 * throughout but frees the State's mutex while the callback runs.
 */
#include "platform/fake/fake_audio.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace vesk::platform {

namespace {

// Output pulls on play() go in blocks of this size, like a real device's
// period, so that a callback that keeps a position across blocks is exercised.
constexpr std::size_t k_pull_block_frames = 1024;

// What a device is, kept apart from a stream's direction because a loopback stream has direction
// Input on an Output device.
enum class Kind { Input, Output };

template <class Signed, class Stored>
void encode_integer(float v, std::byte* out) {
    constexpr int bits = static_cast<int>(sizeof(Signed) * 8);
    // Where long double has a 64-bit mantissa, as on x86 Linux, it holds 2^63 - 1 exactly. In
    // double that limit would round up to 2^63, and the cast to a 64-bit integer would overflow.
    const long double scale = std::ldexp(1.0L, bits - 1);
    const long double lo = -scale;
    const long double hi = scale - 1.0L;
    // NaN becomes silence here, because clamp would let it through and casting it to an integer is
    // undefined.
    long double x = std::isnan(v) ? 0.0L : std::nearbyint(static_cast<long double>(v) * scale);
    x = std::clamp(x, lo, hi);
    Signed s = static_cast<Signed>(x);
    Stored stored;
    if constexpr (std::is_same_v<Signed, Stored>) {
        stored = s;
    } else {
        // The unsigned value is the signed one with its top bit flipped.
        stored = static_cast<Stored>(static_cast<Stored>(s) ^ (Stored(1) << (bits - 1)));
    }
    // Copied bytewise, since the output is a plain byte buffer with no promise of alignment for
    // the stored type.
    std::memcpy(out, &stored, sizeof stored);
}

// The inverse of encode_integer(), dividing by the same 2^(bits-1): for I16, -32768 gives -1.0 and
// 32767 gives about 0.99997. A wide format's maximum rounds to exactly 1.0 as a float.
template <class Signed, class Stored>
float decode_integer(const std::byte* in) {
    constexpr int bits = static_cast<int>(sizeof(Signed) * 8);
    Stored stored;
    std::memcpy(&stored, in, sizeof stored);
    Signed s;
    if constexpr (std::is_same_v<Signed, Stored>) {
        s = stored;
    } else {
        // Flipping the top bit again restores the signed value: a U8 of 128 becomes 0, and 255
        // becomes 127.
        s = static_cast<Signed>(static_cast<Stored>(stored ^ (Stored(1) << (bits - 1))));
    }
    return static_cast<float>(static_cast<long double>(s) / std::ldexp(1.0L, bits - 1));
}

// Float formats are stored as they come, without clamping, so values beyond ±1 and NaN survive in
// F32 and F64 but not in the integer formats.
void encode_one(float v, SampleFormat format, std::byte* out) {
    switch (format) {
        case SampleFormat::I8: encode_integer<std::int8_t, std::int8_t>(v, out); break;
        case SampleFormat::I16: encode_integer<std::int16_t, std::int16_t>(v, out); break;
        case SampleFormat::I32: encode_integer<std::int32_t, std::int32_t>(v, out); break;
        case SampleFormat::I64: encode_integer<std::int64_t, std::int64_t>(v, out); break;
        case SampleFormat::U8: encode_integer<std::int8_t, std::uint8_t>(v, out); break;
        case SampleFormat::U16: encode_integer<std::int16_t, std::uint16_t>(v, out); break;
        case SampleFormat::U32: encode_integer<std::int32_t, std::uint32_t>(v, out); break;
        case SampleFormat::U64: encode_integer<std::int64_t, std::uint64_t>(v, out); break;
        case SampleFormat::F32: std::memcpy(out, &v, sizeof v); break;
        case SampleFormat::F64: {
            double d = v;
            std::memcpy(out, &d, sizeof d);
            break;
        }
    }
}

float decode_one(const std::byte* in, SampleFormat format) {
    switch (format) {
        case SampleFormat::I8: return decode_integer<std::int8_t, std::int8_t>(in);
        case SampleFormat::I16: return decode_integer<std::int16_t, std::int16_t>(in);
        case SampleFormat::I32: return decode_integer<std::int32_t, std::int32_t>(in);
        case SampleFormat::I64: return decode_integer<std::int64_t, std::int64_t>(in);
        case SampleFormat::U8: return decode_integer<std::int8_t, std::uint8_t>(in);
        case SampleFormat::U16: return decode_integer<std::int16_t, std::uint16_t>(in);
        case SampleFormat::U32: return decode_integer<std::int32_t, std::uint32_t>(in);
        case SampleFormat::U64: return decode_integer<std::int64_t, std::uint64_t>(in);
        case SampleFormat::F32: {
            float f;
            std::memcpy(&f, in, sizeof f);
            return f;
        }
        case SampleFormat::F64: {
            double d;
            std::memcpy(&d, in, sizeof d);
            return static_cast<float>(d);
        }
    }
    // Reached when the format is none of the enumerators; such a sample reads as silence.
    return 0.0f;
}

// What a stream's callbacks need; the mutex is held while one runs and while
// the stream is destroyed, which is how destruction waits for a running one.
struct StreamCore {
    std::mutex callback_mutex;
    // A delivery may fetch the core just before the stream is destroyed and get the mutex just
    // after; this flag tells it to stop.
    bool destroyed = false;  // guarded by callback_mutex
    InputData input;
    OutputData output;
    StreamErrorHandler on_error;
};

}  // namespace

// Lock order: a stream's callback_mutex, then this mutex. Never the reverse,
// and no callback runs while this mutex is held.
struct FakeAudioHost::State {
    // A device's record is never erased, merely marked unplugged, so handles, streams and volumes
    // that hold its id can still look it up after removal.
    struct Device {
        FakeDeviceSpec desc;
        Kind kind = Kind::Input;
        bool plugged = true;
        // Scripted errors for build, play and pause; one that is set makes the matching call fail
        // with its text.
        FakeDeviceFailures failures;
        bool muted = false;
        // Values written through FakeVolume::set_mute(), in order. set_muted() on the host changes
        // the state without adding an entry.
        std::vector<bool> mute_writes;
    };
    struct Stream {
        FakeStreamInfo info;
        std::shared_ptr<StreamCore> core;
        // What the output callback left in its buffers, appended pull by pull in the stream's own
        // sample format.
        std::vector<std::byte> recorded;
        // A playing input on a live device: when its next block is due.
        std::optional<std::chrono::steady_clock::time_point> live_due;
    };

    mutable std::mutex mutex;
    // Shared by held calls, by those waiting for a call to be held and by the pump, so it is
    // signalled with notify_all; notify_one could wake a waiter whose condition has not changed.
    std::condition_variable changed;
    // One counter numbers both devices and streams, so an id never stands for one of each, and
    // none is used twice.
    std::uint64_t next_id = 1;
    std::map<DeviceId, Device> devices;  // ids grow, so this is the order of adding
    // Destroyed streams stay in the map with their info and recording, which lets them be
    // inspected after the program has released them.
    std::map<StreamId, Stream> streams;
    std::optional<DeviceId> default_input;
    std::optional<DeviceId> default_output;
    std::optional<std::string> list_error;
    FakeVolumeFailures volume_failures;
    // While set, play() blocks before it does anything else; `held` counts the calls blocked at
    // the moment.
    bool hold = false;
    std::size_t held = 0;
    // Frames that play() pulls from an output stream before it returns; 0 pulls nothing.
    std::size_t pull_on_play = 0;
    std::vector<CaptureSession> capture_sessions;
    std::optional<std::string> capture_sessions_error;
    bool hold_sessions = false;
    std::size_t held_sessions = 0;
    FakeAudioCalls calls;
    // Indexed by the numeric value of FakeStreamDirection, which therefore has to stay 0 or 1.
    std::size_t peak_live[2] = {0, 0};
    std::size_t peak_playing[2] = {0, 0};
    // The live devices' pump; joined by the host's destructor.
    std::thread pump;
    // Stays set once the host is being destroyed, so add_device() starts no further pump.
    bool pump_stop = false;

    // The caller must hold the mutex. The pointer stays good after later insertions, because map
    // nodes do not move and entries are not erased.
    Device* device(DeviceId id) {
        auto it = devices.find(id);
        return it == devices.end() ? nullptr : &it->second;
    }
    Stream* stream(StreamId id) {
        auto it = streams.find(id);
        return it == streams.end() ? nullptr : &it->second;
    }
    // With playing_only false this counts every stream that is not destroyed, including those
    // paused or not yet played. An unplugged device does not lower the count.
    std::size_t count(FakeStreamDirection d, bool playing_only) const {
        std::size_t n = 0;
        for (const auto& [id, s] : streams) {
            if (s.info.direction != d || s.info.state == FakeStreamState::Destroyed) continue;
            if (playing_only && s.info.state != FakeStreamState::Playing) continue;
            ++n;
        }
        return n;
    }
    // Must run after each change that can raise a count, which is why build() and play() call it
    // before they let go of the mutex.
    void note_peaks() {
        for (auto d : {FakeStreamDirection::Input, FakeStreamDirection::Output}) {
            auto i = static_cast<std::size_t>(d);
            peak_live[i] = std::max(peak_live[i], count(d, false));
            peak_playing[i] = std::max(peak_playing[i], count(d, true));
        }
    }
};

namespace {

using State = FakeAudioHost::State;

// A light handle on a device record. Nothing is cached, so a name or config changed on the host
// shows in handles given out earlier.
class FakeDevice final : public AudioDevice {
public:
    FakeDevice(std::shared_ptr<State> state, std::uint64_t id) : m_state(std::move(state)), m_id(id) {}

    // Answers for an unplugged device too; only a scripted name error makes it fail.
    AudioResult<std::string> name() const override {
        std::lock_guard lock(m_state->mutex);
        const auto* d = m_state->device(m_id);
        if (d->desc.name_error) return std::unexpected(*d->desc.name_error);
        return d->desc.name;
    }
    AudioResult<StreamConfig> default_input_config() const override { return config(Kind::Input); }
    AudioResult<StreamConfig> default_output_config() const override { return config(Kind::Output); }

    // Lets build() tell this host's devices from those of another FakeAudioHost, whose ids could
    // coincide.
    const State* state() const { return m_state.get(); }
    std::uint64_t id() const { return m_id; }

private:
    // The checks run from lasting to passing: the wrong kind is reported even when the device is
    // also unplugged, and a scripted config error shows only on a connected device of the right
    // kind.
    AudioResult<StreamConfig> config(Kind kind) const {
        std::lock_guard lock(m_state->mutex);
        const auto* d = m_state->device(m_id);
        if (d->kind != kind) return std::unexpected(std::string(kind == Kind::Input ? k_fake_not_an_input : k_fake_not_an_output));
        if (!d->plugged) return std::unexpected(std::string(k_fake_not_connected));
        if (d->desc.config_error) return std::unexpected(*d->desc.config_error);
        return d->desc.config;
    }

    std::shared_ptr<State> m_state;
    std::uint64_t m_id;
};

std::vector<std::byte> pull(const std::shared_ptr<State>& state, std::uint64_t id, std::size_t frames);

// The latest fragment set wins, or the default when none was set. The floor of 1 ms matters to the
// pump: with a zero fragment a stream would be due again at once and the pump would never sleep.
std::chrono::milliseconds live_fragment(const FakeStreamInfo& info) {
    const auto fragment = info.fragments.empty() ? k_fake_live_fragment : info.fragments.back();
    return std::max(fragment, std::chrono::milliseconds(1));
}

class FakeStream final : public AudioStream {
public:
    FakeStream(std::shared_ptr<State> state, std::uint64_t id, std::shared_ptr<StreamCore> core)
        : m_state(std::move(state)), m_id(id), m_core(std::move(core)) {}

    ~FakeStream() override {
        InputData input;
        OutputData output;
        StreamErrorHandler on_error;
        {
            // Waits for a callback that is running on another thread. A stream must not be
            // destroyed from within its own callback, since that thread already holds this mutex.
            std::lock_guard callbacks(m_core->callback_mutex);
            m_core->destroyed = true;
            // Moved out rather than cleared in place: a closure's destructor can run arbitrary
            // code, and code that called back into the host would deadlock on the mutexes held
            // here.
            input = std::move(m_core->input);
            output = std::move(m_core->output);
            on_error = std::move(m_core->on_error);
            std::lock_guard lock(m_state->mutex);
            m_state->stream(m_id)->info.state = FakeStreamState::Destroyed;
            // Wakes the pump as well, which then drops the due time of a stream that no longer
            // plays.
            m_state->changed.notify_all();
        }
        // The callbacks are released here, outside every lock, as the owner's
        // release of the stream would release them.
    }

    AudioResult<void> play() override {
        std::size_t pull_frames = 0;
        {
            std::unique_lock lock(m_state->mutex);
            if (m_state->hold) {
                ++m_state->held;
                m_state->changed.notify_all();
                // The wait gives up the mutex, so the host can still be changed meanwhile. Stream
                // and device are looked up and checked afterwards, so an unplug or a failure set
                // during the hold decides the result.
                m_state->changed.wait(lock, [&] { return !m_state->hold; });
                --m_state->held;
            }
            auto* s = m_state->stream(m_id);
            auto* d = m_state->device(s->info.device);
            if (!d->plugged || s->info.device_gone) return std::unexpected(std::string(k_fake_not_connected));
            if (d->failures.play) return std::unexpected(*d->failures.play);
            s->info.state = FakeStreamState::Playing;
            m_state->note_peaks();
            // Only noted here. The pull itself has to wait until the mutex is released, because
            // pull() takes callback_mutex, which comes first in the lock order.
            if (s->info.direction == FakeStreamDirection::Output) pull_frames = m_state->pull_on_play;
            if (s->info.direction == FakeStreamDirection::Input && !s->info.loopback && d->desc.live) {
                // The first block comes one fragment after play(), not at once. The notification
                // makes the pump work out its sleep anew, as it may be waiting without any
                // deadline.
                s->live_due = std::chrono::steady_clock::now() + live_fragment(s->info);
                m_state->changed.notify_all();
            }
        }
        // Pulls in blocks, so 2500 frames arrive as 1024, 1024 and 452. An empty answer ends the
        // loop early, for instance when the callback paused the stream; play() still succeeds.
        for (std::size_t done = 0; done < pull_frames;) {
            auto n = std::min(k_pull_block_frames, pull_frames - done);
            if (pull(m_state, m_id, n).empty()) break;
            done += n;
        }
        return {};
    }

    // Takes just the State's mutex and so does not wait for a running callback: a block already
    // being delivered may finish after pause() has returned.
    AudioResult<void> pause() override {
        std::lock_guard lock(m_state->mutex);
        auto* s = m_state->stream(m_id);
        auto* d = m_state->device(s->info.device);
        if (!d->plugged || s->info.device_gone) return std::unexpected(std::string(k_fake_not_connected));
        if (d->failures.pause) return std::unexpected(*d->failures.pause);
        // A stream that was never played keeps its state, so it does not turn up as paused.
        if (s->info.state == FakeStreamState::Playing) s->info.state = FakeStreamState::Paused;
        // Takes the stream off the pump's schedule; a later play() sets a new due time.
        s->live_due.reset();
        return {};
    }

    // Output streams have no fragment to set, as on the real layer.
    AudioResult<void> set_fragment(std::chrono::milliseconds fragment) override {
        std::lock_guard lock(m_state->mutex);
        auto* s = m_state->stream(m_id);
        if (s->info.direction != FakeStreamDirection::Input) return AudioStream::set_fragment(fragment);
        auto* d = m_state->device(s->info.device);
        if (!d->plugged || s->info.device_gone) return std::unexpected(std::string(k_fake_not_connected));
        // Every accepted value is kept, so the history can be read from the stream's info;
        // live_fragment() uses the last.
        s->info.fragments.push_back(fragment);
        // A stream already being fed is rescheduled from now. Without the wake-up the pump would
        // sleep out the old deadline, which could be much later than a new short fragment.
        if (s->live_due) {
            s->live_due = std::chrono::steady_clock::now() + live_fragment(s->info);
            m_state->changed.notify_all();
        }
        return {};
    }

private:
    std::shared_ptr<State> m_state;
    std::uint64_t m_id;
    std::shared_ptr<StreamCore> m_core;
};

// The stream's core and config while it may deliver, under the host's lock.
std::shared_ptr<StreamCore> deliverable(State& state, std::uint64_t id, FakeStreamDirection direction,
                                        StreamConfig* config) {
    auto* s = state.stream(id);
    // Only a playing stream on a connected device may deliver. The config is copied out so that
    // the caller can convert samples after releasing the mutex.
    if (!s || s->info.direction != direction || s->info.state != FakeStreamState::Playing || s->info.device_gone)
        return nullptr;
    if (config) *config = s->info.config;
    return s->core;
}

// Whether pushed data is already in the stream's sample format or is float samples still to be
// encoded.
enum class Block { Native, Floats };

// Delivers one block to an input stream's callback and tells whether it was delivered. `samples`
// counts single values over all channels, not frames.
bool push_block(const std::shared_ptr<State>& state, std::uint64_t id, const void* data, std::size_t samples,
                Block kind) {
    std::shared_ptr<StreamCore> core;
    {
        std::lock_guard lock(state->mutex);
        // Only the core is fetched here, and the mutex is released before callback_mutex is taken,
        // to keep the lock order. The shared_ptr keeps the core alive in between.
        core = state->stream(id) ? state->stream(id)->core : nullptr;
    }
    if (!core) return false;
    std::lock_guard callbacks(core->callback_mutex);
    StreamConfig config;
    {
        std::lock_guard lock(state->mutex);
        // Checked once callback_mutex is held, since the stream may have been paused, unplugged or
        // destroyed in the gap.
        if (core->destroyed || !deliverable(*state, id, FakeStreamDirection::Input, &config)) return false;
    }
    std::vector<std::byte> converted;
    const void* block = data;
    if (kind == Block::Floats) {
        // Converted to the format the stream was built with, so the callback sees the bytes its
        // config promises.
        converted = fake_encode_f32(std::span(static_cast<const float*>(data), samples), config.format);
        block = converted.data();
    }
    // The State's mutex is free here, so the callback may call the host. callback_mutex is held,
    // so pushing into the same stream from its own callback would lock it a second time.
    if (core->input) core->input(block, samples);
    std::lock_guard lock(state->mutex);
    ++state->stream(id)->info.blocks;
    return true;
}

// The live devices' thread: delivers each due block, outside the host's
// lock, then sleeps until the next one is due or a stream changes.
void run_pump(const std::shared_ptr<State>& state) {
    using steady = std::chrono::steady_clock;
    // Held from the scan of the streams until the wait below, so a change cannot slip in between
    // and go unnoticed.
    std::unique_lock lock(state->mutex);
    while (!state->pump_stop) {
        const auto now = steady::now();
        std::optional<steady::time_point> next;
        struct Due {
            std::uint64_t id;
            std::vector<float> block;
        };
        std::vector<Due> due;
        for (auto& [id, s] : state->streams) {
            if (!s.live_due) continue;
            // Streams that stopped or lost their device are taken off the schedule here, when the
            // pump next comes by.
            if (s.info.state != FakeStreamState::Playing || s.info.device_gone) {
                s.live_due.reset();
                continue;
            }
            if (*s.live_due <= now) {
                const auto fragment = live_fragment(s.info);
                const auto* d = state->device(s.info.device);
                // Frames in one fragment, rounded down: 48000 Hz over 10 ms gives 480, 44100 Hz
                // over 1 ms gives 44. At least one frame is sent, even at very low rates.
                const std::size_t frames =
                    std::max<std::size_t>(1, std::size_t{s.info.config.sample_rate} *
                                                 static_cast<std::size_t>(fragment.count()) / 1000);
                // Every sample has the device's live_value, so a block is a constant level across
                // all channels.
                due.push_back({id, std::vector<float>(frames * std::max<std::uint16_t>(s.info.config.channels, 1),
                                                      d ? d->desc.live_value : 0.0f)});
                // A pump that fell behind (a busy machine) delivers late, as
                // a device's late blocks arrive together, and goes on from now.
                *s.live_due = std::max(*s.live_due + fragment, now);
            }
            // Keeps the earliest due time, which is how long the pump may sleep.
            if (!next || *s.live_due < *next) next = *s.live_due;
        }
        if (!due.empty()) {
            lock.unlock();
            // The mutex is released because push_block() takes callback_mutex first. It checks the
            // stream again, so one paused or destroyed since the scan gets nothing.
            for (const auto& d : due) push_block(state, d.id, d.block.data(), d.block.size(), Block::Floats);
            lock.lock();
            // Callbacks take time, so the schedule and pump_stop are read afresh instead of
            // sleeping on a `next` that may have passed.
            continue;
        }
        // No predicate is needed: after any wake-up, spurious ones included, the loop works
        // everything out again from the State.
        if (next) state->changed.wait_until(lock, *next);
        else state->changed.wait(lock);
    }
}

// Asks an output stream's callback for `frames` frames, records them and returns them. The result
// is empty when the stream cannot deliver or no frames are asked for. Locks are taken as in
// push_block().
std::vector<std::byte> pull(const std::shared_ptr<State>& state, std::uint64_t id, std::size_t frames) {
    std::shared_ptr<StreamCore> core;
    {
        std::lock_guard lock(state->mutex);
        core = state->stream(id) ? state->stream(id)->core : nullptr;
    }
    if (!core || frames == 0) return {};
    std::lock_guard callbacks(core->callback_mutex);
    StreamConfig config;
    {
        std::lock_guard lock(state->mutex);
        if (core->destroyed || !deliverable(*state, id, FakeStreamDirection::Output, &config)) return {};
    }
    const std::size_t samples = frames * config.channels;
    // The buffer starts as encoded silence, so whatever the callback leaves unwritten is silent.
    // In unsigned formats that is the midpoint, 128 for U8, not zero bytes.
    std::vector<float> silence(samples, 0.0f);
    auto buffer = fake_encode_f32(silence, config.format);
    if (core->output) core->output(buffer.data(), samples);
    std::lock_guard lock(state->mutex);
    auto* s = state->stream(id);
    ++s->info.blocks;
    // Appended before callback_mutex is released, so blocks pulled by several threads are recorded
    // in the order their callbacks ran.
    s->recorded.insert(s->recorded.end(), buffer.begin(), buffer.end());
    return buffer;
}

// Unlike a delivery, an error needs no playing stream or connected device, since remove_device()
// reports an unplug after marking the device gone. Only a destroyed stream refuses it.
bool raise(const std::shared_ptr<State>& state, std::uint64_t id, const std::string& error) {
    std::shared_ptr<StreamCore> core;
    {
        std::lock_guard lock(state->mutex);
        core = state->stream(id) ? state->stream(id)->core : nullptr;
    }
    if (!core) return false;
    std::lock_guard callbacks(core->callback_mutex);
    if (core->destroyed) return false;
    if (core->on_error) core->on_error(error);
    std::lock_guard lock(state->mutex);
    // Counts errors raised on the stream, whether or not it has a handler.
    ++state->stream(id)->info.errors_raised;
    return true;
}

// Bound to one device when it is opened; a later change of the default output does not redirect
// it.
class FakeVolume final : public OutputVolume {
public:
    FakeVolume(std::shared_ptr<State> state, std::uint64_t device) : m_state(std::move(state)), m_device(device) {}

    // The device's current name, which output_volume() takes to find the device again. It answers
    // for an unplugged device too.
    std::string identity() const override {
        std::lock_guard lock(m_state->mutex);
        return m_state->device(m_device)->desc.name;
    }

    AudioResult<bool> mute() const override {
        std::lock_guard lock(m_state->mutex);
        // A scripted failure comes before the check for an unplugged device, so its text is what
        // the caller sees when both apply.
        if (m_state->volume_failures.read) return std::unexpected(*m_state->volume_failures.read);
        auto* d = m_state->device(m_device);
        if (!d->plugged) return std::unexpected(std::string(k_fake_not_connected));
        return d->muted;
    }

    AudioResult<void> set_mute(bool mute) override {
        std::lock_guard lock(m_state->mutex);
        if (m_state->volume_failures.write) return std::unexpected(*m_state->volume_failures.write);
        auto* d = m_state->device(m_device);
        if (!d->plugged) return std::unexpected(std::string(k_fake_not_connected));
        d->muted = mute;
        // Each successful write is recorded, also one that repeats the current value; failed
        // writes leave no entry.
        d->mute_writes.push_back(mute);
        return {};
    }

private:
    std::shared_ptr<State> m_state;
    std::uint64_t m_device;
};

}  // namespace

// The samples lie back to back in the result, `width` bytes each, in the machine's byte order.
std::vector<std::byte> fake_encode_f32(std::span<const float> samples, SampleFormat format) {
    const std::size_t width = sample_format_bytes(format);
    std::vector<std::byte> out(samples.size() * width);
    for (std::size_t i = 0; i < samples.size(); ++i) encode_one(samples[i], format, out.data() + i * width);
    return out;
}

std::vector<float> fake_decode_f32(std::span<const std::byte> bytes, SampleFormat format) {
    const std::size_t width = sample_format_bytes(format);
    // Bytes left over after the last whole sample are dropped: 7 bytes at a width of 4 give one
    // sample.
    std::vector<float> out(bytes.size() / width);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = decode_one(bytes.data() + i * width, format);
    return out;
}

// Shared with every device, stream and volume handed out and with the pump thread, so the State
// lives until the last of them lets go.
FakeAudioHost::FakeAudioHost() : m_state(std::make_shared<State>()) {}

FakeAudioHost::~FakeAudioHost() {
    // A play() or a listing still held would wait forever for a host that is gone.
    release_play();
    release_capture_sessions();
    std::thread pump;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->pump_stop = true;
        // Taken out under the mutex but joined after it is released: the pump needs that mutex to
        // see pump_stop and leave its loop.
        pump = std::move(m_state->pump);
        m_state->changed.notify_all();
    }
    // No live input was ever added, so there is no thread to wait for.
    if (!pump.joinable()) return;
    // Its callbacks hold no reference to the host, but a callback's code
    // might release the last one; the thread then ends by itself.
    if (pump.get_id() == std::this_thread::get_id()) pump.detach();
    else pump.join();
}

namespace {

FakeAudioHost::DeviceId add_device(const std::shared_ptr<FakeAudioHost::State>& shared, FakeDeviceSpec desc,
                                   Kind kind) {
    auto& state = *shared;
    std::lock_guard lock(state.mutex);
    // The pump starts with the first live input and serves all later ones. Its closure owns a
    // share of the State, so the thread never depends on the host object; it blocks on the mutex
    // until this function returns.
    if (desc.live && kind == Kind::Input && !state.pump.joinable() && !state.pump_stop)
        state.pump = std::thread([shared] { run_pump(shared); });
    auto id = state.next_id++;
    auto& d = state.devices[id];
    d.desc = std::move(desc);
    d.kind = kind;
    return id;
}

}  // namespace

FakeAudioHost::DeviceId FakeAudioHost::add_input(FakeDeviceSpec desc) {
    return add_device(m_state, std::move(desc), Kind::Input);
}

FakeAudioHost::DeviceId FakeAudioHost::add_output(FakeDeviceSpec desc) {
    return add_device(m_state, std::move(desc), Kind::Output);
}

void FakeAudioHost::remove_device(DeviceId device, FakeUnplug how) {
    std::vector<StreamId> affected;
    {
        std::lock_guard lock(m_state->mutex);
        auto* d = m_state->device(device);
        // An unknown id or a second removal does nothing, so stream errors are not raised twice.
        if (!d || !d->plugged) return;
        d->plugged = false;
        if (m_state->default_input == device) m_state->default_input.reset();
        if (m_state->default_output == device) m_state->default_output.reset();
        for (auto& [id, s] : m_state->streams) {
            if (s.info.device != device || s.info.state == FakeStreamState::Destroyed) continue;
            // Applies to loopback streams on an output as well. The stream's state is left alone,
            // so a playing one still counts as playing though nothing is delivered to it.
            s.info.device_gone = true;
            affected.push_back(id);
        }
    }
    // Raised after the mutex is released, since raise() takes callback_mutex first and the
    // handlers may call the host.
    if (how == FakeUnplug::RaiseStreamErrors)
        for (auto id : affected) raise(m_state, id, k_fake_unplugged);
}

// Changes what the device reports from now on; streams already built keep the config they were
// given. As in the setters below, an unknown id is ignored.
void FakeAudioHost::set_config(DeviceId device, StreamConfig config) {
    std::lock_guard lock(m_state->mutex);
    if (auto* d = m_state->device(device)) d->desc.config = config;
}

void FakeAudioHost::set_config_error(DeviceId device, std::optional<std::string> error) {
    std::lock_guard lock(m_state->mutex);
    if (auto* d = m_state->device(device)) d->desc.config_error = std::move(error);
}

void FakeAudioHost::set_name(DeviceId device, std::string name) {
    std::lock_guard lock(m_state->mutex);
    if (auto* d = m_state->device(device)) d->desc.name = std::move(name);
}

void FakeAudioHost::set_name_error(DeviceId device, std::optional<std::string> error) {
    std::lock_guard lock(m_state->mutex);
    if (auto* d = m_state->device(device)) d->desc.name_error = std::move(error);
}

void FakeAudioHost::set_failures(DeviceId device, FakeDeviceFailures failures) {
    std::lock_guard lock(m_state->mutex);
    // Replaces the whole set, so a failure left empty in the new one is cleared.
    if (auto* d = m_state->device(device)) d->failures = std::move(failures);
}

void FakeAudioHost::set_default_input(std::optional<DeviceId> device) {
    std::lock_guard lock(m_state->mutex);
    // Stored as given, so the id has to be one that add_input() returned; none means there is no
    // default.
    m_state->default_input = device;
}

void FakeAudioHost::set_default_output(std::optional<DeviceId> device) {
    std::lock_guard lock(m_state->mutex);
    m_state->default_output = device;
}

void FakeAudioHost::set_list_error(std::optional<std::string> error) {
    std::lock_guard lock(m_state->mutex);
    // Affects input_devices() alone; the default devices are still answered.
    m_state->list_error = std::move(error);
}

void FakeAudioHost::hold_play() {
    std::lock_guard lock(m_state->mutex);
    m_state->hold = true;
}

void FakeAudioHost::release_play() {
    std::lock_guard lock(m_state->mutex);
    m_state->hold = false;
    m_state->changed.notify_all();
}

bool FakeAudioHost::wait_for_held_play(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_state->mutex);
    // The condition is tested before waiting, so a play() that is already held is seen at once.
    // False means that the time ran out.
    return m_state->changed.wait_for(lock, timeout, [&] { return m_state->held > 0; });
}

bool FakeAudioHost::push(StreamId stream, const void* data, std::size_t samples) {
    return push_block(m_state, stream, data, samples, Block::Native);
}

bool FakeAudioHost::push_f32(StreamId stream, std::span<const float> samples) {
    return push_block(m_state, stream, samples.data(), samples.size(), Block::Floats);
}

// Collects the ids under the mutex and pushes after releasing it, as push_f32() takes the locks
// itself. A stream that stops in between is not counted. For an output device this reaches its
// loopback streams.
std::size_t FakeAudioHost::push_f32_to_device(DeviceId device, std::span<const float> samples) {
    std::vector<StreamId> targets;
    {
        std::lock_guard lock(m_state->mutex);
        for (const auto& [id, s] : m_state->streams)
            if (s.info.device == device && s.info.direction == FakeStreamDirection::Input &&
                s.info.state == FakeStreamState::Playing && !s.info.device_gone)
                targets.push_back(id);
    }
    std::size_t delivered = 0;
    for (auto id : targets) delivered += push_f32(id, samples) ? 1 : 0;
    return delivered;
}

bool FakeAudioHost::raise_error(StreamId stream, const std::string& error) { return raise(m_state, stream, error); }

std::vector<std::byte> FakeAudioHost::pull_output(StreamId stream, std::size_t frames) {
    return pull(m_state, stream, frames);
}

void FakeAudioHost::set_pull_on_play(std::size_t frames) {
    std::lock_guard lock(m_state->mutex);
    m_state->pull_on_play = frames;
}

std::vector<std::byte> FakeAudioHost::recorded_output(StreamId stream) const {
    std::lock_guard lock(m_state->mutex);
    auto* s = m_state->stream(stream);
    return s ? s->recorded : std::vector<std::byte>{};
}

std::vector<float> FakeAudioHost::recorded_output_f32(StreamId stream) const {
    std::lock_guard lock(m_state->mutex);
    auto* s = m_state->stream(stream);
    if (!s) return {};
    return fake_decode_f32(s->recorded, s->info.config.format);
}

std::vector<FakeStreamInfo> FakeAudioHost::streams() const {
    std::lock_guard lock(m_state->mutex);
    std::vector<FakeStreamInfo> out;
    // In the order of building, destroyed streams included.
    for (const auto& [id, s] : m_state->streams) out.push_back(s.info);
    return out;
}

std::optional<FakeStreamInfo> FakeAudioHost::stream(StreamId stream) const {
    std::lock_guard lock(m_state->mutex);
    auto* s = m_state->stream(stream);
    if (!s) return std::nullopt;
    return s->info;
}

std::optional<FakeAudioHost::StreamId> FakeAudioHost::last_stream(FakeStreamDirection direction) const {
    std::lock_guard lock(m_state->mutex);
    // Ids grow, so the first match from the end is the newest. It may already be destroyed.
    for (auto it = m_state->streams.rbegin(); it != m_state->streams.rend(); ++it)
        if (it->second.info.direction == direction) return it->first;
    return std::nullopt;
}

std::size_t FakeAudioHost::live_streams(FakeStreamDirection direction) const {
    std::lock_guard lock(m_state->mutex);
    return m_state->count(direction, false);
}

std::size_t FakeAudioHost::playing_streams(FakeStreamDirection direction) const {
    std::lock_guard lock(m_state->mutex);
    return m_state->count(direction, true);
}

std::size_t FakeAudioHost::peak_live_streams(FakeStreamDirection direction) const {
    std::lock_guard lock(m_state->mutex);
    return m_state->peak_live[static_cast<std::size_t>(direction)];
}

std::size_t FakeAudioHost::peak_playing_streams(FakeStreamDirection direction) const {
    std::lock_guard lock(m_state->mutex);
    return m_state->peak_playing[static_cast<std::size_t>(direction)];
}

// Falls back to the present counts, not to zero: with two streams still open the live peak
// restarts at 2.
void FakeAudioHost::reset_peaks() {
    std::lock_guard lock(m_state->mutex);
    for (auto d : {FakeStreamDirection::Input, FakeStreamDirection::Output}) {
        auto i = static_cast<std::size_t>(d);
        m_state->peak_live[i] = m_state->count(d, false);
        m_state->peak_playing[i] = m_state->count(d, true);
    }
}

FakeAudioCalls FakeAudioHost::calls() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->calls;
}

void FakeAudioHost::set_volume_failures(FakeVolumeFailures failures) {
    std::lock_guard lock(m_state->mutex);
    m_state->volume_failures = std::move(failures);
}

bool FakeAudioHost::muted(DeviceId device) const {
    std::lock_guard lock(m_state->mutex);
    auto* d = m_state->device(device);
    return d && d->muted;
}

void FakeAudioHost::set_muted(DeviceId device, bool mute) {
    std::lock_guard lock(m_state->mutex);
    // Changes the state as if from outside the program: it is not recorded, needs no connected
    // device and ignores scripted volume failures.
    if (auto* d = m_state->device(device)) d->muted = mute;
}

std::vector<bool> FakeAudioHost::mute_writes(DeviceId device) const {
    std::lock_guard lock(m_state->mutex);
    auto* d = m_state->device(device);
    return d ? d->mute_writes : std::vector<bool>{};
}

AudioResult<std::vector<std::shared_ptr<AudioDevice>>> FakeAudioHost::input_devices() {
    std::lock_guard lock(m_state->mutex);
    // Counted before the scripted error is looked at, so failed calls are counted too.
    ++m_state->calls.input_devices;
    if (m_state->list_error) return std::unexpected(*m_state->list_error);
    std::vector<std::shared_ptr<AudioDevice>> out;
    // Map order is the order of adding, so the list is stable from call to call. Unplugged devices
    // are left out.
    for (const auto& [id, d] : m_state->devices)
        if (d.kind == Kind::Input && d.plugged) out.push_back(std::make_shared<FakeDevice>(m_state, id));
    return out;
}

std::shared_ptr<AudioDevice> FakeAudioHost::default_input_device() {
    std::lock_guard lock(m_state->mutex);
    ++m_state->calls.default_input_device;
    if (!m_state->default_input) return nullptr;
    // Each call makes a new handle, so two handles for one device differ as pointers.
    return std::make_shared<FakeDevice>(m_state, *m_state->default_input);
}

std::shared_ptr<AudioDevice> FakeAudioHost::default_output_device() {
    std::lock_guard lock(m_state->mutex);
    ++m_state->calls.default_output_device;
    if (!m_state->default_output) return nullptr;
    return std::make_shared<FakeDevice>(m_state, *m_state->default_output);
}

namespace {

AudioResult<std::unique_ptr<AudioStream>> build(const std::shared_ptr<State>& state, const AudioDevice& device,
                                                const StreamConfig& config, FakeStreamDirection direction,
                                                std::shared_ptr<StreamCore> core, bool loopback = false) {
    // Null when the device belongs to another implementation of AudioDevice; that case is refused
    // below, after the call has been counted.
    const auto* fake = dynamic_cast<const FakeDevice*>(&device);
    std::lock_guard lock(state->mutex);
    if (loopback) ++state->calls.build_loopback_stream;
    else if (direction == FakeStreamDirection::Input) ++state->calls.build_input_stream;
    else ++state->calls.build_output_stream;
    if (!fake || fake->state() != state.get()) return std::unexpected(std::string(k_fake_not_ours));
    auto* d = state->device(fake->id());
    // A loopback stream delivers input but listens to an output, so it needs an Output device
    // despite its direction.
    const Kind wanted = direction == FakeStreamDirection::Input && !loopback ? Kind::Input : Kind::Output;
    if (d->kind != wanted)
        return std::unexpected(std::string(wanted == Kind::Input ? k_fake_not_an_input : k_fake_not_an_output));
    if (!d->plugged) return std::unexpected(std::string(k_fake_not_connected));
    if (d->failures.build) return std::unexpected(*d->failures.build);
    // Reached only when every check has passed, so a failed build leaves no stream record and uses
    // up no id.
    auto id = state->next_id++;
    State::Stream s;
    s.info.id = id;
    s.info.device = fake->id();
    s.info.direction = direction;
    s.info.loopback = loopback;
    s.info.config = config;
    // The record and the FakeStream share the core: deliveries find it through the record, and the
    // stream's destructor empties it.
    s.core = core;
    state->streams[id] = std::move(s);
    state->note_peaks();
    return std::unique_ptr<AudioStream>(std::make_unique<FakeStream>(state, id, std::move(core)));
}

}  // namespace

AudioResult<std::unique_ptr<AudioStream>> FakeAudioHost::build_input_stream(const AudioDevice& device,
                                                                            const StreamConfig& config, InputData data,
                                                                            StreamErrorHandler on_error) {
    // The callbacks go into the core before any lock is taken. When build() fails, they are
    // released with the core after the State's mutex has been let go.
    auto core = std::make_shared<StreamCore>();
    core->input = std::move(data);
    core->on_error = std::move(on_error);
    return build(m_state, device, config, FakeStreamDirection::Input, std::move(core));
}

AudioResult<std::unique_ptr<AudioStream>> FakeAudioHost::build_output_stream(const AudioDevice& device,
                                                                             const StreamConfig& config,
                                                                             OutputData data,
                                                                             StreamErrorHandler on_error) {
    auto core = std::make_shared<StreamCore>();
    core->output = std::move(data);
    core->on_error = std::move(on_error);
    return build(m_state, device, config, FakeStreamDirection::Output, std::move(core));
}

AudioResult<std::unique_ptr<AudioStream>> FakeAudioHost::build_loopback_stream(const AudioDevice& output,
                                                                               const StreamConfig& config,
                                                                               InputData data,
                                                                               StreamErrorHandler on_error) {
    auto core = std::make_shared<StreamCore>();
    core->input = std::move(data);
    core->on_error = std::move(on_error);
    // Direction Input makes push() and push_f32() work on it, while the loopback flag asks for an
    // output device and keeps the pump from feeding it.
    return build(m_state, output, config, FakeStreamDirection::Input, std::move(core), true);
}

AudioResult<std::vector<CaptureSession>> FakeAudioHost::capture_sessions() {
    std::unique_lock lock(m_state->mutex);
    ++m_state->calls.capture_sessions;
    if (m_state->hold_sessions) {
        ++m_state->held_sessions;
        m_state->changed.notify_all();
        // Holds the listing as play() is held. Error and sessions are read after the wait, so what
        // is set during the hold is what the caller gets.
        m_state->changed.wait(lock, [&] { return !m_state->hold_sessions; });
        --m_state->held_sessions;
    }
    if (m_state->capture_sessions_error) return std::unexpected(*m_state->capture_sessions_error);
    return m_state->capture_sessions;
}

void FakeAudioHost::set_capture_sessions(std::vector<CaptureSession> sessions) {
    std::lock_guard lock(m_state->mutex);
    m_state->capture_sessions = std::move(sessions);
}

void FakeAudioHost::set_capture_sessions_error(std::optional<std::string> error) {
    std::lock_guard lock(m_state->mutex);
    m_state->capture_sessions_error = std::move(error);
}

void FakeAudioHost::hold_capture_sessions() {
    std::lock_guard lock(m_state->mutex);
    m_state->hold_sessions = true;
}

void FakeAudioHost::release_capture_sessions() {
    std::lock_guard lock(m_state->mutex);
    m_state->hold_sessions = false;
    m_state->changed.notify_all();
}

bool FakeAudioHost::wait_for_held_capture_sessions(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_state->mutex);
    // Waits like wait_for_held_play(), but on the count of held listings.
    return m_state->changed.wait_for(lock, timeout, [&] { return m_state->held_sessions > 0; });
}

AudioResult<std::shared_ptr<OutputVolume>> FakeAudioHost::default_output_volume() {
    std::lock_guard lock(m_state->mutex);
    if (m_state->volume_failures.open) return std::unexpected(*m_state->volume_failures.open);
    // remove_device() clears the default, so unplugging the default output leads to this error.
    if (!m_state->default_output) return std::unexpected(std::string(k_fake_no_output));
    return std::shared_ptr<OutputVolume>(std::make_shared<FakeVolume>(m_state, *m_state->default_output));
}

AudioResult<std::shared_ptr<OutputVolume>> FakeAudioHost::output_volume(const std::string& identity) {
    std::lock_guard lock(m_state->mutex);
    if (m_state->volume_failures.open) return std::unexpected(*m_state->volume_failures.open);
    // Needs an exact match of the name. When several connected outputs share it, the one added
    // first is taken.
    for (const auto& [id, d] : m_state->devices)
        if (d.kind == Kind::Output && d.plugged && d.desc.name == identity)
            return std::shared_ptr<OutputVolume>(std::make_shared<FakeVolume>(m_state, id));
    return std::unexpected(std::string(k_fake_not_connected));
}

}  // namespace vesk::platform
