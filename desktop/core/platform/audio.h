#pragma once
// The audio device layer: input and output devices by name, their default
// configurations, input and output streams with data and error callbacks,
// and the outputs' mute. Devices are identified by their name only; an
// output's volume control also has the layer's own identity of the output.
//
// Implementations: platform/linux (PulseAudio, which PipeWire desktops also
// serve) and platform/fake (scripted devices that tests drive).
//
// Threading: every AudioHost and AudioDevice member is safe from any
// thread. A stream's data and error callbacks run on the layer's thread for
// that stream, one thread per stream, never after the stream is destroyed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::platform {

template <class T>
using AudioResult = std::expected<T, std::string>;

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", ... "F64".
const char* sample_format_name(SampleFormat format);
// Bytes of one sample of the format.
std::size_t sample_format_bytes(SampleFormat format);

struct StreamConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::F32;
    bool operator==(const StreamConfig&) const = default;
};

class AudioDevice {
public:
    virtual ~AudioDevice() = default;
    // The device's name, or the layer's error when it cannot be read.
    virtual AudioResult<std::string> name() const = 0;
    virtual AudioResult<StreamConfig> default_input_config() const = 0;
    virtual AudioResult<StreamConfig> default_output_config() const = 0;
};

// A built stream; destroying it ends its thread and its callbacks.
class AudioStream {
public:
    virtual ~AudioStream() = default;
    virtual AudioResult<void> play() = 0;
    virtual AudioResult<void> pause() = 0;
    // Input streams: how much audio the layer gathers before it hands a
    // block to the data callback. Larger fragments wake the process less
    // often; smaller ones deliver sooner. The stream keeps running, and
    // blocks follow the new size once the layer has applied it; no audio is
    // dropped by the change. Streams that cannot change it answer an error.
    virtual AudioResult<void> set_fragment(std::chrono::milliseconds fragment);
};

// Interleaved samples in the stream's own format: `samples` counts single
// samples (frames x channels), not bytes.
using InputData = std::function<void(const void* data, std::size_t samples)>;
using OutputData = std::function<void(void* data, std::size_t samples)>;
using StreamErrorHandler = std::function<void(const std::string& error)>;

// The volume control of one output device: the one that was the default
// when the control was taken, or the one named by its identity.
class OutputVolume {
public:
    virtual ~OutputVolume() = default;
    // The output's name on the layer, which stays the same across runs while
    // the device exists; AudioHost::output_volume finds the output by it.
    virtual std::string identity() const = 0;
    virtual AudioResult<bool> mute() const = 0;
    virtual AudioResult<void> set_mute(bool mute) = 0;
};

class AudioHost {
public:
    virtual ~AudioHost() = default;

    // The devices that can record, in the layer's order, or the layer's error.
    virtual AudioResult<std::vector<std::shared_ptr<AudioDevice>>> input_devices() = 0;
    virtual std::shared_ptr<AudioDevice> default_input_device() = 0;
    virtual std::shared_ptr<AudioDevice> default_output_device() = 0;

    // Builds a stream with the configuration; it does not run until play().
    virtual AudioResult<std::unique_ptr<AudioStream>> build_input_stream(const AudioDevice& device,
                                                                         const StreamConfig& config, InputData data,
                                                                         StreamErrorHandler on_error) = 0;
    virtual AudioResult<std::unique_ptr<AudioStream>> build_output_stream(const AudioDevice& device,
                                                                          const StreamConfig& config, OutputData data,
                                                                          StreamErrorHandler on_error) = 0;

    // The default output's volume control, or the failing step's error.
    virtual AudioResult<std::shared_ptr<OutputVolume>> default_output_volume() = 0;
    // The volume control of the output with that identity, or an error when
    // no such output is connected.
    virtual AudioResult<std::shared_ptr<OutputVolume>> output_volume(const std::string& identity) = 0;
};

// The process's audio host: the real one in the application, a fake in tests.
void install_audio_host(std::shared_ptr<AudioHost> host);
std::shared_ptr<AudioHost> audio_host();

}  // namespace vesk::platform
