#pragma once
// A recording of the screen as a WebM file, with an optional voice track
// whose samples the caller hands over as they come from the microphone.
// The file is held in memory only (never on disk), so a recording that is
// cancelled, or a process that dies while recording, leaves nothing behind.
//
// Implementations: platform/linux/gst_screen_recorder (GStreamer: the X11
// screen in VP8, the voice in Opus) and platform/fake (bytes the test sets,
// failures it sets).
//
// Threading: install_screen_recorder() and screen_recorder() are safe from
// any thread. A LiveScreenRecording's members are safe from any thread;
// push_voice may be called from the audio system's callback and never
// blocks on the recording's end.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace vesk::platform {

struct ScreenRecordingOptions {
    // The voice track's format, when there is one: mono floats at this rate.
    std::optional<std::uint32_t> voice_rate;
    std::uint32_t frames_per_second = 10;
    std::uint32_t max_width = 1280;
};

class LiveScreenRecording {
public:
    virtual ~LiveScreenRecording() = default;
    // Mono samples in -1..1 at the rate given at the start. Ignored without a
    // voice track or once the recording ends.
    virtual void push_voice(std::span<const float> samples) = 0;
    // A sentence when the recording broke off by itself (the display went
    // away, the encoder failed); none while it runs.
    virtual std::optional<std::string> failure() = 0;
    // Ends the file and answers its bytes; blocks while the encoder drains.
    virtual std::expected<std::string, std::string> finish() = 0;
    // Stops and drops whatever was recorded. Safe after finish.
    virtual void cancel() = 0;
};

class ScreenRecorder {
public:
    virtual ~ScreenRecorder() = default;
    // Whether this desktop can record at all (the display and the encoders
    // are there), without starting anything.
    virtual bool available() = 0;
    virtual std::expected<std::unique_ptr<LiveScreenRecording>, std::string> start(
        const ScreenRecordingOptions& options) = 0;
};

// Answers the recorder installed before, so a test can put it back.
std::shared_ptr<ScreenRecorder> install_screen_recorder(std::shared_ptr<ScreenRecorder> recorder);
// Null until one is installed.
std::shared_ptr<ScreenRecorder> screen_recorder();

}  // namespace vesk::platform
