#pragma once
// The capture's tap for the meeting writer's microphone track: the meeting
// recorder implements MeetingSink and hands one to
// AudioCapture::attach_meeting_tap when a meeting starts.
//
// Threading: send_samples runs on the device layer's capture thread; the
// tap's sink is swapped under its mutex.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vesk_lib::audio {

// The meeting writer's end for the microphone (Me) track.
class MeetingSink {
public:
    virtual ~MeetingSink() = default;
    // Takes the samples over and never blocks: a full queue drops them and
    // counts the drop; an ended writer drops them silently. Called on the
    // device layer's capture thread.
    virtual void send_samples(std::vector<float> samples) = 0;
    // The same for samples the microphone heard before the sink was attached
    // (taken from the pre-roll), whose last one was heard at `end_ms`, Unix
    // ms. Called once, before the first send_samples.
    virtual void send_earlier_samples(std::vector<float> samples, std::int64_t end_ms) = 0;
    // Announces the rate of the samples that follow; may wait while the queue is full.
    virtual void send_source_rate(std::uint32_t sample_rate) = 0;
};

// The capture's tap slot. Each attached sink gets an id of its own, so a
// meeting that ends late empties the slot only while it still holds that
// meeting's sink, never a newer meeting's.
struct MeetingTap {
    std::mutex mutex;
    std::shared_ptr<MeetingSink> sink;
    std::uint64_t sink_id = 0;  // of the installed sink; 0 when empty
    // Pre-roll blocks up to this number reached the sink with its earlier
    // samples; only later ones are sent, so none arrives twice.
    std::uint64_t seeded_through = 0;
};

// One attachment of a sink to the slot; the meeting's Me source holds it.
struct MeetingTapGuard {
    std::shared_ptr<MeetingTap> slot;
    std::uint64_t id = 0;
};

}  // namespace vesk_lib::audio
