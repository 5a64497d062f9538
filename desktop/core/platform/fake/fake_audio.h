#pragma once
// A scripted audio device layer for tests. The test plugs and unplugs
// devices, picks the defaults, injects failures, and drives every stream by
// hand; nothing runs on a thread of the fake's own, except for a live device.
//
// Live devices: an input added with FakeDeviceSpec::live records by itself,
// as a real microphone does. While an input stream plays on it, a thread of
// the host (one for the host, started with the first live device) delivers
// a block of `live_value` every fragment the stream last asked for
// (k_fake_live_fragment before it asked), each fragment's length of frames,
// in real time on the steady clock. The first block comes one fragment after
// play(), and after a set_fragment() the next one comes one new fragment
// later. Blocks the test pushes arrive besides. Tests that script every
// block leave devices not live.
//
// Stream threads. The "layer's thread" of a fake stream is whichever thread
// the test drives it from: push_*() runs the input data callback, pull_output()
// the output data callback, raise_error() and remove_device() the error
// callbacks, synchronously on the calling thread, and they return after the
// callback did. So a test that pushes from its own thread plays the device's
// capture thread. Destroying a stream waits for a callback of it that is under
// way on another thread and releases the callbacks; no callback runs after.
// A callback must not destroy its own stream nor push to it.
//
// Loopback: build_loopback_stream() takes an output device and makes a
// stream that the test drives like an input stream (push_*(), raise_error();
// last_stream(Input) finds it); removing its output raises its error as
// for any other stream. push_f32_to_device() on an output feeds its loopback
// streams, as the output's sound would.
//
// Capture sessions: what capture_sessions() answers is scripted, unrelated
// to the streams built here.
//
// Defaults: a device added with add_input() is listed by input_devices() in
// the order of adding; one added with add_output() is never listed. Neither
// becomes a default by itself: the test sets the defaults, and removing the
// default device leaves none.
//
// Threading: every member is safe from any thread. Callbacks run without any
// lock of the host held, so they may call the host (list devices, build).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio.h"
#include "platform/loopback.h"

namespace vesk::platform {

// Texts the fake's own failures carry.
inline constexpr const char* k_fake_not_connected = "the device is not connected";
inline constexpr const char* k_fake_unplugged = "the device was unplugged";
inline constexpr const char* k_fake_not_an_input = "the device cannot record";
inline constexpr const char* k_fake_not_an_output = "the device cannot play";
inline constexpr const char* k_fake_not_ours = "the device is not one of this host";
inline constexpr const char* k_fake_no_output = "no output device";

struct FakeDeviceSpec {
    std::string name;
    // name() fails with this text instead of answering the name.
    std::optional<std::string> name_error;
    // The default configuration of the device's direction.
    StreamConfig config{.sample_rate = 48000, .channels = 1, .format = SampleFormat::F32};
    // default_input_config() (or _output_ for an output) fails with this text.
    std::optional<std::string> config_error;
    // An input that delivers blocks by itself (see "Live devices" above).
    bool live = false;
    float live_value = 0.0f;
};

// A live device's fragment before its stream asked for one.
inline constexpr std::chrono::milliseconds k_fake_live_fragment{20};

// Failures of what is done on one device; each fails with its text while set.
struct FakeDeviceFailures {
    std::optional<std::string> build;  // build_*_stream
    std::optional<std::string> play;   // AudioStream::play
    std::optional<std::string> pause;  // AudioStream::pause
};

struct FakeVolumeFailures {
    std::optional<std::string> open;   // default_output_volume(), output_volume()
    std::optional<std::string> read;   // OutputVolume::mute()
    std::optional<std::string> write;  // OutputVolume::set_mute()
};

enum class FakeUnplug {
    RaiseStreamErrors,  // every stream on it gets its error callback with k_fake_unplugged
    Silent,             // its streams just stop delivering, as a stuck driver does
};

enum class FakeStreamDirection { Input, Output };

enum class FakeStreamState {
    Built,      // built, play() not yet called (or it failed)
    Playing,    // play() succeeded
    Paused,     // pause() succeeded after a play
    Destroyed,  // the AudioStream was destroyed
};

struct FakeStreamInfo {
    std::uint64_t id = 0;
    std::uint64_t device = 0;
    FakeStreamDirection direction = FakeStreamDirection::Input;
    StreamConfig config;
    FakeStreamState state = FakeStreamState::Built;
    bool device_gone = false;        // its device was removed while it lived
    bool loopback = false;           // built by build_loopback_stream on an output
    std::size_t blocks = 0;          // input blocks delivered / output blocks pulled
    std::size_t errors_raised = 0;   // error callbacks run
    // Every fragment an input stream was asked for with set_fragment(), in
    // order. The fake's blocks are whatever the test pushes; this is how a
    // test sees what the code asked of the device.
    std::vector<std::chrono::milliseconds> fragments;
};

struct FakeAudioCalls {
    std::size_t input_devices = 0;
    std::size_t default_input_device = 0;
    std::size_t default_output_device = 0;
    std::size_t build_input_stream = 0;
    std::size_t build_output_stream = 0;
    std::size_t build_loopback_stream = 0;
    std::size_t capture_sessions = 0;
};

class FakeAudioHost final : public AudioHost, public LoopbackCapture {
public:
    using DeviceId = std::uint64_t;
    using StreamId = std::uint64_t;

    FakeAudioHost();
    ~FakeAudioHost() override;

    // ---- devices: plug, unplug, change ----
    DeviceId add_input(FakeDeviceSpec desc);
    DeviceId add_output(FakeDeviceSpec desc);
    // Unplugs the device: no longer listed, no longer a default, its
    // configuration reads and new builds fail with k_fake_not_connected, and
    // its live streams deliver nothing more and fail play()/pause() with
    // k_fake_not_connected. With RaiseStreamErrors their error callbacks run
    // first, on this thread.
    void remove_device(DeviceId device, FakeUnplug how = FakeUnplug::RaiseStreamErrors);
    void set_config(DeviceId device, StreamConfig config);  // a rate change and the like
    void set_config_error(DeviceId device, std::optional<std::string> error);
    void set_name(DeviceId device, std::string name);
    void set_name_error(DeviceId device, std::optional<std::string> error);
    void set_failures(DeviceId device, FakeDeviceFailures failures);

    // ---- the defaults and the host's own failures ----
    void set_default_input(std::optional<DeviceId> device);
    void set_default_output(std::optional<DeviceId> device);
    // input_devices() fails with the text while set.
    void set_list_error(std::optional<std::string> error);

    // ---- other programs' recording streams ----
    void set_capture_sessions(std::vector<CaptureSession> sessions);
    // capture_sessions() fails with the text while set.
    void set_capture_sessions_error(std::optional<std::string> error);
    // While held, every capture_sessions() blocks until release_capture_sessions(),
    // as a stuck sound server would; then it answers what is scripted then.
    void hold_capture_sessions();
    void release_capture_sessions();
    // True once a capture_sessions() is blocked, within the time-out.
    bool wait_for_held_capture_sessions(std::chrono::milliseconds timeout);

    // ---- delayed start ----
    // While held, every play() blocks until release_play(); then it finishes
    // as it would have (succeeds, or fails with the injected text).
    void hold_play();
    // Lets every blocked play() go on and stops holding.
    void release_play();
    // True once at least one play() is blocked, within the time-out.
    bool wait_for_held_play(std::chrono::milliseconds timeout);

    // ---- input streams: the block pump ----
    // Delivers one block in the stream's own format (`samples` single samples,
    // interleaved) to the stream's data callback, on this thread. False, and
    // no callback, unless the stream is playing on a connected device.
    bool push(StreamId stream, const void* data, std::size_t samples);
    // Converts the floats to the stream's format first: integers get
    // round(v x 2^(bits-1)) limited to their range, unsigned ones offset by
    // 2^(bits-1), so v = k / 32768 arrives as exactly k in I16.
    bool push_f32(StreamId stream, std::span<const float> samples);
    // Like a microphone: the block reaches every playing stream on the device,
    // each in its own format. Answers how many got it.
    std::size_t push_f32_to_device(DeviceId device, std::span<const float> samples);
    // Runs the stream's error callback with the text on this thread. False
    // when the stream is destroyed.
    bool raise_error(StreamId stream, const std::string& error);

    // ---- output streams: the sink ----
    // Pulls `frames` frames through the output data callback on this thread
    // (buffer filled with silence first) and records them. Answers what was
    // pulled, in the stream's format; empty unless the stream is playing on a
    // connected device.
    std::vector<std::byte> pull_output(StreamId stream, std::size_t frames);
    // When not zero, every successful play() of an output stream pulls this
    // many frames at once, before play() returns and on play()'s thread, in
    // blocks of at most 1024 frames. Lets code that plays and then releases a
    // stream be checked without a pump.
    void set_pull_on_play(std::size_t frames);
    // Everything pulled from the stream so far, also after it was destroyed.
    std::vector<std::byte> recorded_output(StreamId stream) const;
    // The same converted to floats (integers / 2^(bits-1), unsigned ones
    // centred first).
    std::vector<float> recorded_output_f32(StreamId stream) const;

    // ---- what exists ----
    std::vector<FakeStreamInfo> streams() const;  // every stream ever built, in build order
    std::optional<FakeStreamInfo> stream(StreamId stream) const;
    std::optional<StreamId> last_stream(FakeStreamDirection direction) const;
    std::size_t live_streams(FakeStreamDirection direction) const;     // not destroyed
    std::size_t playing_streams(FakeStreamDirection direction) const;  // state Playing
    // The most that ever lived, or played, at the same time, since the start
    // or reset_peaks(); this is how a test sees that at most one stream fed
    // the capture even across reopens.
    std::size_t peak_live_streams(FakeStreamDirection direction) const;
    std::size_t peak_playing_streams(FakeStreamDirection direction) const;
    void reset_peaks();
    FakeAudioCalls calls() const;

    // ---- the outputs' mute ----
    void set_volume_failures(FakeVolumeFailures failures);
    // A device's mute, as the user sees it; a test may also change it.
    bool muted(DeviceId device) const;
    void set_muted(DeviceId device, bool mute);
    // Every value set_mute() wrote on the device, in order.
    std::vector<bool> mute_writes(DeviceId device) const;

    // ---- AudioHost ----
    AudioResult<std::vector<std::shared_ptr<AudioDevice>>> input_devices() override;
    std::shared_ptr<AudioDevice> default_input_device() override;
    std::shared_ptr<AudioDevice> default_output_device() override;
    AudioResult<std::unique_ptr<AudioStream>> build_input_stream(const AudioDevice& device, const StreamConfig& config,
                                                                 InputData data, StreamErrorHandler on_error) override;
    AudioResult<std::unique_ptr<AudioStream>> build_output_stream(const AudioDevice& device, const StreamConfig& config,
                                                                  OutputData data,
                                                                  StreamErrorHandler on_error) override;
    AudioResult<std::unique_ptr<AudioStream>> build_loopback_stream(const AudioDevice& output,
                                                                    const StreamConfig& config, InputData data,
                                                                    StreamErrorHandler on_error) override;
    AudioResult<std::vector<CaptureSession>> capture_sessions() override;
    // The control of the device that is the default output now; it keeps
    // acting on that device even when the default changes later.
    AudioResult<std::shared_ptr<OutputVolume>> default_output_volume() override;
    // A fake output's identity is its name: the first plugged output of that
    // name, or k_fake_not_connected.
    AudioResult<std::shared_ptr<OutputVolume>> output_volume(const std::string& identity) override;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// Sample conversions the fake uses, for tests that build blocks themselves.
std::vector<std::byte> fake_encode_f32(std::span<const float> samples, SampleFormat format);
std::vector<float> fake_decode_f32(std::span<const std::byte> bytes, SampleFormat format);

}  // namespace vesk::platform
