#pragma once
// What the audio capture needs of features built elsewhere: the diagnostics
// recorder and the meeting writer's microphone track. The diagnostics slot
// is filled by that feature when it starts; an empty slot drops the event.
// The meeting recorder implements MeetingSink and hands one to
// AudioCapture::attach_meeting_tap when a meeting starts.
//
// Threading: the slot is filled during set-up, before the capture starts its
// threads, and read from any thread afterwards, the device layer's included.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vesk_lib::audio {

// One error event for the diagnostics queue.
struct DiagnosticsEvent {
    std::string kind;
    std::string title;
    std::string top_frame;
    std::string message;
    // Gather the live meeting's and dictation's ids with the event.
    bool with_context = true;
    std::int64_t time_ms = 0;
};

struct Services {
    // Never fails toward the caller; may drop the event.
    std::function<void(const DiagnosticsEvent&)> record_diagnostics;
};

Services& services();

// Records through the slot, when it is filled.
void record_diagnostics(const DiagnosticsEvent& event);

// The meeting writer's end for the microphone (Me) track.
class MeetingSink {
public:
    virtual ~MeetingSink() = default;
    // Takes the samples over and never blocks: a full queue drops them and
    // counts the drop; an ended writer drops them silently. Called on the
    // device layer's capture thread.
    virtual void send_samples(std::vector<float> samples) = 0;
    // Announces the rate of the samples that follow; may wait while the queue is full.
    virtual void send_source_rate(std::uint32_t sample_rate) = 0;
};

// The capture's tap slot; the meeting side keeps a handle to it and empties
// it under its mutex when its microphone source is released.
struct MeetingTap {
    std::mutex mutex;
    std::shared_ptr<MeetingSink> sink;
};

}  // namespace vesk_lib::audio
