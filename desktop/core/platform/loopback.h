#pragma once
// What meeting recording needs of the audio layer beyond AudioHost: the
// loopback of an output and the other programs' recording streams. A host
// that offers these implements LoopbackCapture too; loopback_capture() finds
// it on the installed audio host, since the devices it takes are that host's.
//
// Loopback. A capture stream built on an output device records what that
// output plays (on PulseAudio, the sink's monitor). It stays on that output;
// when the output goes away its error callback runs.
//
// Capture sessions. The host lists the recording streams that programs hold
// open, so call detection can see who uses a microphone without reading any
// audio.
//
// Threading: as for AudioHost, every member is safe from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio.h"

namespace vesk::platform {

// One program's recording stream: its process (0 when the server does not
// say), whether it records right now (a paused, corked stream does not) and
// the file name of the executable the program names for itself (empty when
// it does not). A program in a process namespace of its own (a sandbox)
// reports its id there, which here names another process or none.
struct CaptureSession {
    std::uint32_t pid = 0;
    bool active = false;
    std::string binary;
    bool operator==(const CaptureSession&) const = default;
};

class LoopbackCapture {
public:
    virtual ~LoopbackCapture() = default;
    // A capture stream that records what the output device plays, in the
    // configuration given (the output's default configuration normally).
    virtual AudioResult<std::unique_ptr<AudioStream>> build_loopback_stream(const AudioDevice& output,
                                                                            const StreamConfig& config,
                                                                            InputData data,
                                                                            StreamErrorHandler on_error) = 0;
    // Every program's recording stream, ours included, or the layer's error.
    virtual AudioResult<std::vector<CaptureSession>> capture_sessions() = 0;
};

// The installed audio host's loopback side; nullptr without a host or when
// the host has none.
inline std::shared_ptr<LoopbackCapture> loopback_capture() {
    return std::dynamic_pointer_cast<LoopbackCapture>(audio_host());
}

}  // namespace vesk::platform
