#pragma once
// The audio device layer over a PulseAudio server (PipeWire desktops serve the
// same protocol).
//
// Devices. Input devices are the server's sources, in the server's order,
// without the monitors of sinks: a monitor carries what the speakers play,
// and recording it as a "microphone" would feed other people's voices into a
// dictation. The default output device is the server's default sink.
//
// Names. A device's name is what the user sees and what the settings store,
// so it is the source's human-readable description ("Blue Yeti Analog
// Stereo"), which survives reboots and replugging, rather than the server's
// identifier ("alsa_input.usb-..."), which is unreadable. When two listed
// devices share a description, the first one in the server's order keeps it
// and each later one gets " (<identifier>)" appended, so every listed name is
// unique and a lone device never changes name when a twin is plugged in. A
// source without a description is named by its identifier.
// default_input_device() names the server's default source the same way; it
// is absent when the server has no default source or the default is a monitor.
//
// Configurations. A device's default configuration is read afresh from the
// server on every call (a device may change rate while plugged): its rate and
// channel count, and its sample format mapped to the closest one the server
// converts to losslessly: U8 -> U8; S16 either endian, A-law, mu-law -> I16;
// S24, S24-in-32, S32 -> I32; float -> F32. Streams may use any rate and
// channel count the server accepts and the formats U8, I16, I32 and F32; the
// server converts from the device's own.
//
// Streams. Each stream has a connection and a loop thread of its own, so a slow
// callback of one stream never delays another stream or a device query. Input
// blocks hold whole frames only: a partial frame waits for the rest, and a hole
// in the server's data drops it. An input stream starts with fragments of
// 20 ms; set_fragment() asks the server for another size while it runs and
// waits for its answer. An input stream stays on its device: when the
// device goes away (unplugged, its module unloaded) or the server goes away,
// the error callback runs once with a text, and no further block arrives. A
// stream must not be destroyed from its own callbacks.
//
// Loopback. A loopback stream on an output records the sink's monitor source
// ("<sink>.monitor") and stays on it: when the sink goes away the error
// callback runs once. The default output follows the server's default sink
// at every call, so a changed default shows as another name.
//
// Capture sessions are the server's source outputs: the process id from the
// stream's "application.process.id" (0 without one), active unless corked.
// Monitors are recorded through source outputs too, so a program that
// records what the speakers play is listed like one that records a microphone.
//
// Threading: every member is safe from any thread; device queries share one
// connection, made again on the next call after the server went away.

#include <memory>

#include "platform/audio.h"
#include "platform/loopback.h"

namespace vesk::platform {

namespace pulse {
class Session;
}

class PulseAudioHost final : public AudioHost, public LoopbackCapture {
public:
    // Connects to the server; the error text when there is none.
    static AudioResult<std::shared_ptr<PulseAudioHost>> connect();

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
    AudioResult<std::shared_ptr<OutputVolume>> default_output_volume() override;
    AudioResult<std::shared_ptr<OutputVolume>> output_volume(const std::string& identity) override;

    explicit PulseAudioHost(std::shared_ptr<pulse::Session> session);

private:
    std::shared_ptr<pulse::Session> m_session;
};

// The host over the user's server, or nullptr when no server answers.
std::shared_ptr<AudioHost> make_pulse_audio_host();

}  // namespace vesk::platform
