/*
 * Records a microphone into memory on a thread of its own and turns the samples into an attachment
 * of the feedback draft. start_voice_note launches the thread and fills the slot only once the
 * thread has reported an open stream. While the note runs, the audio callback writes to the shared
 * VoiceBuffers, from which voice_level reads. stop_voice_thread empties the slot, then signals and
 * joins the thread; finish_voice_note builds on it to check, encode and store the note. Where
 * locks nest, the slot's is taken first.
 */
#include "feedback/voice_note.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <thread>

#include "app/dispatcher.h"
#include "app/state.h"
#include "audio/encoder.h"
#include "feedback/draft.h"
#include "logging.h"
#include "util/clock.h"
#include "util/thread_entry.h"

namespace vesk_lib::feedback_capture {
namespace {

using vesk::shell::Answer;

// The one message the thread sends back after trying to open the microphone.
struct OpenReport {
    // Guards result and thread_ended; failed is atomic because it is set and read without this
    // lock.
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Result<std::uint32_t>> result;
    // Ends the starter's wait when the thread finishes without a result, as after an exception
    // while opening.
    bool thread_ended = false;
    std::atomic<bool> failed{false};  // the thread ended by an exception
};

// Wakes the thread to stop its stream; "closed" and "sent" mean the same to it.
struct StopSignal {
    std::mutex mutex;
    std::condition_variable cv;
    // Remembers the signal, so one sent before the thread begins to wait is not lost.
    bool stopped = false;

    void send() {
        {
            std::lock_guard lock(mutex);
            stopped = true;
        }
        cv.notify_all();
    }
};

// The thread must be joined or detached before a note is destroyed, since destroying a joinable
// std::thread terminates the process.
struct RunningNote {
    std::shared_ptr<StopSignal> stop;
    std::int64_t started_ms = 0;  // monotonic, when the microphone reported open
    std::shared_ptr<VoiceBuffers> buffers;
    std::shared_ptr<OpenReport> report;
    std::thread thread;
    std::uint32_t sample_rate = 0;
};

// Holds at most one note. It stays filled after the thread stops at the maximum length, so the
// samples can still be collected.
struct VoiceSlot {
    std::mutex mutex;
    std::optional<RunningNote> note;
};

VoiceSlot& voice_slot() {
    static VoiceSlot slot;
    return slot;
}

void report_open(OpenReport& report, Result<std::uint32_t> result) {
    {
        std::lock_guard lock(report.mutex);
        report.result = std::move(result);
    }
    report.cv.notify_all();
}

// Takes its own shared references, so the buffers and signals outlive a starter that gave up
// waiting.
void voice_note_thread(std::optional<std::string> device_name, std::shared_ptr<VoiceBuffers> buffers,
                       std::shared_ptr<OpenReport> report, std::shared_ptr<StopSignal> stop) {
    try {
        // May serve two open attempts; a repeated reservation is harmless because it only ever
        // grows the buffer.
        const audio::inputs::CallbackFactory make_callback = [buffers](std::uint32_t rate, std::uint16_t channels) {
            // Once, before the stream delivers its first block.
            reserve_voice_samples(*buffers, rate);
            return make_voice_data_callback(buffers, channels);
        };
        auto opened = audio::inputs::open_input_stream(device_name, make_callback, on_voice_stream_error);
        // A chosen microphone that is gone gives way to the default one, silently.
        if (!opened && device_name)
            opened = audio::inputs::open_input_stream(std::nullopt, make_callback, on_voice_stream_error);
        // If the fallback failed too, the error is the default microphone's, as the second attempt
        // replaced the first.
        if (!opened) {
            report_open(*report, fail(std::move(opened.error())));
        } else {
            report_open(*report, opened->sample_rate);
            {
                std::unique_lock lock(stop->mutex);
                // Returns at once if the stop was already sent; otherwise the stop or the maximum
                // length ends the recording.
                audio::inputs::wait_on_clock(lock, stop->cv, k_voice_max_length, [&] { return stop->stopped; });
            }
            audio::inputs::stop_input(*opened->stream);
            opened->stream.reset();
        }
    } catch (...) {
        // A failure after the microphone opened no longer reaches the starter; stop_voice_thread
        // logs it from this flag.
        report->failed = true;
    }
    {
        std::lock_guard lock(report->mutex);
        report->thread_ended = true;
    }
    report->cv.notify_all();
}

// Sums in double so that minutes of small squares keep their precision; {0.3, -0.3} has a mean
// square of 0.09 and gives 0.3.
float rms(std::span<const float> samples) {
    if (samples.empty()) return 0.0f;
    double sum = 0.0;
    for (float s : samples) sum += static_cast<double>(s) * s;
    return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

}  // namespace

void reserve_voice_samples(VoiceBuffers& buffers, std::uint32_t sample_rate) {
    const auto seconds_ms = static_cast<std::uint64_t>((k_voice_max_length + k_voice_late_margin).count());
    // At 48000 Hz this is 186000 * 48000 / 1000 = 8928000 samples; the product exceeds 32 bits,
    // hence the 64-bit type.
    const auto needed = static_cast<std::size_t>(seconds_ms * sample_rate / 1000);
    std::lock_guard lock(buffers.samples_mutex);
    if (buffers.samples.capacity() < needed) buffers.samples.reserve(needed);
}

void on_voice_samples(VoiceBuffers& buffers, std::uint16_t channels, std::span<const float> block) {
    // Zero channels are treated as mono, which keeps the divisions below valid.
    const std::size_t count = channels == 0 ? 1 : channels;
    const float divisor = static_cast<float>(count);
    // The mono sample of frame i; a trailing partial frame counts as a full one.
    const auto mono_at = [&](std::size_t frame) {
        const std::size_t start = frame * count;
        const std::size_t end = std::min(block.size(), start + count);
        float sum = 0.0f;
        for (std::size_t i = start; i < end; ++i) sum += block[i];
        return sum / divisor;
    };
    // Rounds up: a stereo block of 5 samples has 3 frames, and the last one is its single sample
    // divided by 2.
    const std::size_t frames = (block.size() + count - 1) / count;
    // The level covers the whole block even when the buffer is full. Frames are folded again when
    // stored, which spares a temporary buffer.
    double squares = 0.0;
    for (std::size_t f = 0; f < frames; ++f) {
        const float m = mono_at(f);
        squares += static_cast<double>(m) * m;
    }
    const float level = frames == 0 ? 0.0f : static_cast<float>(std::sqrt(squares / static_cast<double>(frames)));
    {
        std::lock_guard lock(buffers.level_mutex);
        buffers.level = level;
    }
    // Only into the room reserved at the start: growing the buffer here would
    // copy minutes of samples inside the audio system's callback.
    std::lock_guard lock(buffers.samples_mutex);
    const std::size_t room = buffers.samples.capacity() - buffers.samples.size();
    for (std::size_t f = 0; f < std::min(frames, room); ++f) buffers.samples.push_back(mono_at(f));
}

std::size_t voice_note_capacity() {
    VoiceSlot& slot = voice_slot();
    std::lock_guard slot_lock(slot.mutex);
    if (!slot.note) return 0;
    std::lock_guard lock(slot.note->buffers->samples_mutex);
    return slot.note->buffers->samples.capacity();
}

audio::inputs::DataCallback make_voice_data_callback(std::shared_ptr<VoiceBuffers> buffers, std::uint16_t channels) {
    // The callback shares ownership, so the buffers live as long as the stream can call it.
    return [buffers = std::move(buffers), channels](std::span<const float> block) {
        on_voice_samples(*buffers, channels, block);
    };
}

// Only logs: the note stays in its slot, and what was recorded so far is still there for the stop.
void on_voice_stream_error() { log::warn(k_log_target, fmt::runtime(k_voice_lost_log)); }

bool is_silent(std::span<const float> samples, std::uint32_t sample_rate) {
    // 960 samples at 48000 Hz. The minimum of 1 keeps the loop advancing at rates below 50.
    const std::size_t window = std::max<std::size_t>(1, sample_rate / 50);
    float loudest = 0.0f;
    for (std::size_t i = 0; i < samples.size(); i += window)
        loudest = std::max(loudest, rms(samples.subspan(i, std::min(window, samples.size() - i))));
    // Judging by the loudest window lets one short word in a long pause count as sound; an empty
    // note is silent.
    return loudest < k_voice_silence_rms;
}

Status start_voice_note(const std::optional<std::string>& device_name) {
    VoiceSlot& slot = voice_slot();
    // Checking and filling the slot under one lock keeps two starts from both finding it empty.
    std::unique_lock slot_lock(slot.mutex);
    if (slot.note) return fail(std::string(k_already_recording_error));

    auto buffers = std::make_shared<VoiceBuffers>();
    auto report = std::make_shared<OpenReport>();
    auto stop = std::make_shared<StopSignal>();
    std::thread thread(threads::guarded_entry(voice_note_thread), device_name, buffers, report, stop);

    std::optional<Result<std::uint32_t>> opened;
    {
        std::unique_lock lock(report->mutex);
        audio::inputs::wait_on_clock(lock, report->cv, k_voice_open_wait,
                                     [&] { return report->result.has_value() || report->thread_ended; });
        opened = report->result;
    }
    // Joining here could block for as long as the device takes to open, so the thread is signalled
    // and detached instead.
    if (!opened || !*opened) {
        // The thread is let go; a stream it still opens later stops at once.
        stop->send();
        thread.detach();
        // No result means that the wait ran out or that the thread ended without reporting; both
        // give this error.
        if (!opened) return fail(std::string(k_microphone_timeout_error));
        log::warn(k_log_target, fmt::runtime(k_voice_no_microphone_log), opened->error());
        return fail(std::string(k_microphone_error));
    }
    log::info(k_log_target, fmt::runtime(k_voice_started_log), **opened);
    // The clock is read after the microphone opened, so the elapsed time leaves out the wait for
    // it.
    slot.note = RunningNote{std::move(stop), clock::monotonic_ms(), std::move(buffers), std::move(report),
                            std::move(thread), **opened};
    return {};
}

Json voice_level() {
    VoiceSlot& slot = voice_slot();
    std::lock_guard slot_lock(slot.mutex);
    Json out = Json::object();
    if (!slot.note) {
        out["level"] = 0.0f;
        out["elapsed_ms"] = 0;
        out["recording"] = false;
        return out;
    }
    float level = 0.0f;
    {
        std::lock_guard lock(slot.note->buffers->level_mutex);
        level = slot.note->buffers->level;
    }
    out["level"] = level;
    // Clamped before the cast, because a negative difference would become a huge unsigned number.
    out["elapsed_ms"] = static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock::monotonic_ms() - slot.note->started_ms));
    out["recording"] = true;
    return out;
}

std::optional<std::pair<std::vector<float>, std::uint32_t>> stop_voice_thread() {
    std::optional<RunningNote> note;
    {
        VoiceSlot& slot = voice_slot();
        std::lock_guard slot_lock(slot.mutex);
        // Taking the note out under the lock gives it to one caller only, and the join below then
        // runs without blocking voice_level.
        note = std::exchange(slot.note, std::nullopt);
    }
    if (!note) return std::nullopt;
    // Must come before the join, which would otherwise last until the maximum length. After the
    // join the stream has been stopped.
    note->stop->send();
    if (note->thread.joinable()) note->thread.join();
    if (note->report->failed) log::warn(k_log_target, fmt::runtime(k_voice_thread_failed_log));
    std::vector<float> samples;
    {
        std::lock_guard lock(note->buffers->samples_mutex);
        samples = std::exchange(note->buffers->samples, {});
    }
    return std::pair{std::move(samples), note->sample_rate};
}

Result<Json> finish_voice_note() {
    auto taken = stop_voice_thread();
    if (!taken) return fail(std::string(k_not_recording_error));
    auto& [samples, rate] = *taken;
    // At 48000 Hz, 14400 samples make 300 ms and pass, while 14399 round down to 299 and are too
    // short. A rate of 0 divides by 1.
    const std::uint64_t duration_ms = samples.size() * 1000ull / std::max<std::uint32_t>(rate, 1);
    if (duration_ms < k_voice_min_ms) return fail(std::string(k_too_short_error));
    // Silence does not reject the note; it is passed on as a flag with the attachment.
    const bool silent = is_silent(samples, rate);
    auto encoded = audio::capture::encode_ogg_opus(samples, rate, 1);
    if (!encoded) return fail(std::move(encoded.error()));
    log::info(k_log_target, fmt::runtime(k_voice_note_log), duration_ms, encoded->size(), silent ? ", silent" : "");
    std::string data(encoded->begin(), encoded->end());
    // Swapping with an empty vector releases the memory, which clear() would keep, before the
    // draft takes the encoded data.
    std::vector<float>().swap(samples);
    auto added = with_draft([&](FeedbackDraft& d) {
        return add_to_draft(d, AttachmentRole::voice, k_voice_note_name, k_voice_note_mime, std::move(data),
                            duration_ms, silent);
    });
    if (!added) return fail(std::move(added.error()));
    return info_json(*added);
}

void register_voice_commands() {
    lib::register_command("feedback_voice_start", [](lib::CommandCall& call) {
        // Read at each start, so a newly chosen microphone applies from the next note on.
        const auto chosen = call.state<lib::AppState>().capture->device_choice().chosen;
        auto started = start_voice_note(chosen);
        return started ? Answer::ok(nullptr) : Answer::error(started.error());
    });
    lib::register_command("feedback_voice_level", [](lib::CommandCall&) { return Answer::ok(voice_level()); });
    lib::register_command("feedback_voice_stop", [](lib::CommandCall&) {
        auto finished = finish_voice_note();
        return finished ? Answer::ok(std::move(*finished)) : Answer::error(finished.error());
    });
}

}  // namespace vesk_lib::feedback_capture
