/*
 * Runs at most one screen recording at a time, from opening the microphone to the finished file in
 * the feedback draft. Starting opens the microphone on its own thread, starts the platform
 * recorder and parks both in one slot; audio blocks then flow from the callback to the recorder
 * without touching that slot. Finishing and cancelling both empty the slot first, so only one of
 * them gets the recording, then end the microphone and last the recorder. The microphone thread
 * shares its state through shared pointers, because it can outlive a caller that stopped waiting
 * for it.
 */
#include "feedback/screen_recording.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "audio/inputs.h"
#include "feedback/screen_capture.h"
#include "feedback/voice_note.h"
#include "logging.h"
#include "platform/screen_recorder.h"
#include "util/clock.h"
#include "util/thread_entry.h"

namespace vesk_lib::feedback_capture {
namespace {

namespace platform = vesk::platform;

// Where the microphone's blocks go: mixed to mono, measured, handed to the
// recording once it runs. Blocks before that are only measured.
struct VoiceFeed {
    std::mutex mutex;
    // Null until the recorder has started and again after end_voice; blocks that arrive outside
    // that span are not pushed.
    std::shared_ptr<platform::LiveScreenRecording> recording;
    std::vector<float> mono;  // reused for every block
    // The largest absolute mono sample. It restarts at 0 when the recorder is attached, so a noise
    // from before the recording does not count as voice.
    float peak = 0.0f;
    std::uint64_t samples = 0;

    void take(std::uint16_t channels, std::span<const float> block) {
        // A channel count of 0 is treated as 1, which keeps the divisions below defined. Samples
        // that do not fill a frame are left out: 7 samples in 2 channels make 3 frames.
        const std::size_t count = std::max<std::size_t>(1, channels);
        const std::size_t frames = block.size() / count;
        std::lock_guard lock(mutex);
        mono.resize(frames);
        for (std::size_t f = 0; f < frames; ++f) {
            float sum = 0.0f;
            for (std::size_t c = 0; c < count; ++c) sum += block[f * count + c];
            // The average keeps the mix within the range of its channels: 0.5 and -0.1 give 0.2.
            mono[f] = sum / static_cast<float>(count);
            peak = std::max(peak, std::fabs(mono[f]));
        }
        samples += frames;
        // Pushed with the lock held, so once end_voice has cleared the pointer under the same
        // lock, no push is still under way.
        if (recording) recording->push_voice(mono);
    }
};

// The microphone thread's word on the open, and the word that stops it.
struct VoiceLine {
    std::mutex mutex;
    std::condition_variable cv;
    // Empty while the open is still pending, then the sample rate or the error text.
    std::optional<Result<std::uint32_t>> opened;
    bool thread_ended = false;
    bool stopped = false;

    void stop() {
        {
            std::lock_guard lock(mutex);
            // Set under the mutex, so the microphone thread cannot miss the wake-up between
            // testing the flag and going to sleep.
            stopped = true;
        }
        cv.notify_all();
    }
};

void voice_thread(std::optional<std::string> device, std::shared_ptr<VoiceFeed> feed, std::shared_ptr<VoiceLine> line) {
    const audio::inputs::CallbackFactory make_callback = [feed](std::uint32_t, std::uint16_t channels) {
        return audio::inputs::DataCallback(
            [feed, channels](std::span<const float> block) { feed->take(channels, block); });
    };
    // Only logs: the recording goes on, and this thread still waits for its stop.
    const auto lost = [] { log::warn(k_log_target, "[feedback] screen recording lost its microphone"); };
    auto opened = audio::inputs::open_input_stream(device, make_callback, lost);
    // A chosen microphone that is gone gives way to the default one.
    if (!opened && device) opened = audio::inputs::open_input_stream(std::nullopt, make_callback, lost);
    {
        std::lock_guard lock(line->mutex);
        if (opened)
            line->opened = Result<std::uint32_t>(opened->sample_rate);
        else
            line->opened = Result<std::uint32_t>(fail(std::string(opened.error())));
    }
    line->cv.notify_all();
    if (opened) {
        std::unique_lock lock(line->mutex);
        // Returns at once when the stop came before the open was done, which is how a stream
        // opened too late gets closed again.
        line->cv.wait(lock, [&] { return line->stopped; });
        lock.unlock();
        audio::inputs::stop_input(*opened->stream);
        opened->stream.reset();
    }
    {
        std::lock_guard lock(line->mutex);
        line->thread_ended = true;
    }
    line->cv.notify_all();
}

struct LiveRecording {
    std::shared_ptr<platform::LiveScreenRecording> recording;
    std::int64_t started_ms = 0;
    // Kept apart from the feed, because a voice can be asked for and not obtained; the finish
    // needs to know that to mark the recording as silent.
    bool voice_asked = false;
    std::shared_ptr<VoiceFeed> feed;  // null without a voice track
    std::shared_ptr<VoiceLine> line;
    std::thread thread;

    // Ends the microphone first, so no block reaches a finished recording.
    void end_voice() {
        // The stop has to come before the join, which would otherwise wait for ever. Without a
        // voice track all three steps do nothing.
        if (line) line->stop();
        if (thread.joinable()) thread.join();
        if (feed) {
            std::lock_guard lock(feed->mutex);
            feed->recording.reset();
        }
    }
};

struct RecordingSlot {
    std::mutex mutex;
    std::optional<LiveRecording> live;
};

RecordingSlot& recording_slot() {
    static RecordingSlot slot;
    return slot;
}

std::optional<LiveRecording> take_live() {
    RecordingSlot& slot = recording_slot();
    std::lock_guard lock(slot.mutex);
    // The exchange leaves the slot empty. A plain move would leave the optional engaged with a
    // moved-from recording, and the slot would still look busy.
    return std::exchange(slot.live, std::nullopt);
}

// Opens the microphone on a thread of its own, waiting a bounded time: a
// microphone that does not answer must not hold up the recording.
struct OpenedVoice {
    std::shared_ptr<VoiceFeed> feed;
    std::shared_ptr<VoiceLine> line;
    std::thread thread;
    std::uint32_t rate = 0;
};

std::optional<OpenedVoice> open_voice(const std::optional<std::string>& microphone) {
    auto feed = std::make_shared<VoiceFeed>();
    auto line = std::make_shared<VoiceLine>();
    std::thread thread(threads::guarded_entry(voice_thread), microphone, feed, line);
    std::optional<Result<std::uint32_t>> opened;
    {
        std::unique_lock lock(line->mutex);
        // Wakes on the outcome of the open, on the end of the thread, or when the time is up; in
        // the last case the copy taken below is still empty.
        audio::inputs::wait_on_clock(lock, line->cv, k_voice_open_wait,
                                     [&] { return line->opened.has_value() || line->thread_ended; });
        opened = line->opened;
    }
    if (!opened || !*opened) {
        // Joining here would wait for the very open that was just given up. The thread holds its
        // own references to the feed and the line, so it can finish alone.
        line->stop();
        // A stream it still opens later stops at once.
        thread.detach();
        log::warn(k_log_target, fmt::runtime(k_recording_no_voice_log),
                  opened ? opened->error() : std::string("the microphone did not answer"));
        return std::nullopt;
    }
    return OpenedVoice{std::move(feed), std::move(line), std::move(thread), **opened};
}

}  // namespace

bool screen_recording_available() {
    const auto recorder = platform::screen_recorder();
    return recorder && recorder->available();
}

Status start_screen_recording(bool with_voice, const std::optional<std::string>& microphone) {
    RecordingSlot& slot = recording_slot();
    // Held to the end of the start, so a second start cannot pass the check below while this one
    // is still opening its microphone.
    std::lock_guard lock(slot.mutex);
    if (slot.live) return fail(std::string(k_already_recording_error));
    const auto recorder = platform::screen_recorder();
    if (!recorder || !recorder->available()) return fail(std::string(k_capture_unavailable_error));

    // The microphone comes before the recorder, because the recorder is told the voice's sample
    // rate when it starts. No rate is set when there is no voice.
    std::optional<OpenedVoice> voice;
    if (with_voice) voice = open_voice(microphone);
    platform::ScreenRecordingOptions options;
    if (voice) options.voice_rate = voice->rate;
    auto started = recorder->start(options);
    if (!started) {
        if (voice) {
            // The microphone already runs but is not in the slot yet, so it is ended here;
            // destroying a thread that is still joinable would terminate the program.
            voice->line->stop();
            voice->thread.join();
        }
        log::warn(k_log_target, fmt::runtime(k_recording_start_failed_log), started.error());
        return fail(std::string(k_capture_unavailable_error));
    }
    LiveRecording live;
    live.recording = std::shared_ptr<platform::LiveScreenRecording>(std::move(*started));
    // Taken after the recorder has started, so the wait for the microphone does not count as
    // recorded time.
    live.started_ms = clock::monotonic_ms();
    live.voice_asked = with_voice;
    if (voice) {
        {
            // Audio blocks may already be arriving on another thread, so the recorder is attached
            // and the peak reset in one locked step.
            std::lock_guard feed_lock(voice->feed->mutex);
            voice->feed->recording = live.recording;
            voice->feed->peak = 0.0f;
        }
        live.feed = std::move(voice->feed);
        live.line = std::move(voice->line);
        live.thread = std::move(voice->thread);
    }
    log::info(k_log_target, fmt::runtime(k_recording_started_log), live.feed ? " with voice" : "");
    slot.live = std::move(live);
    return {};
}

Json screen_recording_status() {
    RecordingSlot& slot = recording_slot();
    std::lock_guard lock(slot.mutex);
    Json out = Json::object();
    if (!slot.live) {
        out["recording"] = false;
        out["elapsed_ms"] = std::uint64_t{0};
        return out;
    }
    // A recording that broke off keeps the slot, so a new start still answers "already_recording"
    // until this one is finished or cancelled.
    out["recording"] = !slot.live->recording->failure().has_value();
    // Held at 0 before the cast, since a negative difference would turn into a huge unsigned
    // number.
    out["elapsed_ms"] =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock::monotonic_ms() - slot.live->started_ms));
    return out;
}

Result<AttachmentInfo> finish_screen_recording() {
    auto live = take_live();
    if (!live) return fail(std::string(k_not_recording_error));
    live->end_voice();
    // Read before the finish, so the time the recorder needs to complete the file is not part of
    // the duration.
    const auto ended_ms = clock::monotonic_ms();
    auto file = live->recording->finish();
    live->recording->cancel();
    if (!file) {
        log::warn(k_log_target, fmt::runtime(k_recording_failed_log), file.error());
        return fail(std::string(k_recording_failed_prefix) + file.error());
    }
    const auto duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, ended_ms - live->started_ms));
    // Stays 0 without a feed. The limit is 2/128 = 0.015625, so a voice asked for without a
    // microphone counts as silent, while a peak of 0.02 counts as heard.
    float peak = 0.0f;
    if (live->feed) {
        std::lock_guard lock(live->feed->mutex);
        peak = live->feed->peak;
    }
    // Asked for the voice and heard none (or had no microphone at all): the
    // front end says the recording has picture but no voice.
    const bool silent = live->voice_asked && peak <= k_recording_heard_nothing_peak;
    const std::size_t bytes = file->size();
    // The slot was emptied above, so a recording the draft refuses is gone and a second stop
    // answers "not_recording".
    auto added = with_draft([&](FeedbackDraft& d) {
        return add_to_draft(d, AttachmentRole::recording, k_recording_name, k_recording_mime, std::move(*file),
                            duration_ms, silent);
    });
    if (added)
        log::info(k_log_target, fmt::runtime(k_recording_kept_log), duration_ms, bytes, silent ? ", no voice heard" : "");
    else
        log::warn(k_log_target, fmt::runtime(k_recording_failed_log), added.error());
    return added;
}

bool cancel_screen_recording() {
    auto live = take_live();
    if (!live) return false;
    // The same order as in the finish: the microphone ends before the recorder, so no block is
    // pushed into a cancelled recording.
    live->end_voice();
    live->recording->cancel();
    log::info(k_log_target, "{}", k_recording_discarded_log);
    return true;
}

}  // namespace vesk_lib::feedback_capture
