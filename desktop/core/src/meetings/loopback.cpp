/*
 * Records the computer's output for a meeting and sends it to the recorder queue on the Them
 * channel. One thread alternates between opening a stream and forwarding from it: the stream's
 * callbacks append to a shared buffer under its mutex, and each pass empties that buffer and sends
 * the result. The buffer lasts for the thread's whole run, while the failed flag is made anew for
 * each attempt to open. The handle and the thread share a stop flag, which must be set before the
 * join, because both loops end only on it.
 */
#include "meetings/loopback.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logging.h"
#include "meetings/loopback_callbacks.h"
#include "platform/loopback.h"
#include "util/clock.h"
#include "util/thread_entry.h"
#include "util/thread_name.h"

namespace vesk_lib::meetings::capture_win {

namespace {

using namespace std::chrono_literals;
using recorder::Channel;
using vesk::platform::AudioStream;

// The failure text of an audio layer that cannot record an output.
constexpr std::string_view k_no_loopback = "the audio layer cannot record an output";
// The zero block in forward is rate / 10 samples, which is exactly one pass of 100 ms, so the two
// must change together.
constexpr auto k_pass = 100ms;
constexpr std::int64_t k_silence_after_ms = 200;
constexpr std::int64_t k_device_check_ms = 500;
constexpr auto k_retry = 500ms;
// The buffer holds at most this many seconds at the stream's rate.
constexpr std::size_t k_buffer_seconds = 10;
// Below this rate a tenth of a second has no whole sample.
constexpr std::uint32_t k_min_zeros_rate = 10;

// What forward needs to know about a running stream: the name is compared with the current default
// output, and the rate sizes the zero blocks.
struct OpenStream {
    std::unique_ptr<AudioStream> stream;
    std::string device_name;
    std::uint32_t rate = 0;
};

// Each step that fails returns its own text, which loopback_thread wraps and sends. A stream that
// was built but does not start is dropped on return.
Result<OpenStream> open_stream(const std::shared_ptr<LoopbackBuffer>& buffer,
                               const std::shared_ptr<std::atomic<bool>>& failed) {
    auto output = default_output_device();
    if (!output) return fail(std::string(k_no_default_output));
    auto config = output->device->default_output_config();
    if (!config) return fail(config.error());
    // The cap counts mono samples, since the buffer is filled after the downmix: at 48000 Hz it is
    // 480000. The closure reads raw blocks by this format and channel count, so the stream below
    // must be built from the same config.
    auto data = on_loopback_samples(config->format, buffer, std::size_t{config->sample_rate} * k_buffer_seconds,
                                    config->channels);
    if (!data) return fail(fmt::format(k_unsupported_format, vesk::platform::sample_format_name(config->format)));
    auto host = vesk::platform::loopback_capture();
    if (!host) return fail(std::string(k_no_loopback));
    auto stream = host->build_loopback_stream(*output->device, *config, std::move(*data), on_loopback_error(failed));
    if (!stream) return fail(stream.error());
    if (auto played = (*stream)->play(); !played) return fail(played.error());
    return OpenStream{.stream = std::move(*stream), .device_name = std::move(output->name), .rate = config->sample_rate};
}

// Forwards the stream's audio until it must end: the stop flag, a stream
// error or another default output.
void forward(const recorder::MeetingTap& tap, const std::atomic<bool>& stop, LoopbackBuffer& buffer,
             const std::atomic<bool>& failed, const OpenStream& open) {
    // Both timers start at the opening, so a stream that delivers nothing still waits 200 ms
    // before its first zeros.
    auto last_data = clock::monotonic_ms();
    auto last_check = last_data;
    while (!stop.load()) {
        clock::sleep_for(k_pass);
        std::vector<float> taken;
        {
            // The swap leaves an empty vector behind and holds the lock only briefly; sending
            // happens outside it, so the audio callback is not held up by the queue.
            std::lock_guard lock(buffer.mutex);
            taken.swap(buffer.samples);
        }
        const auto now = clock::monotonic_ms();
        if (!taken.empty()) {
            last_data = now;
            recorder::send_samples(tap, Channel::Them, std::move(taken));
        } else if (now - last_data >= k_silence_after_ms && open.rate >= k_min_zeros_rate) {
            // At 48000 Hz this is 4800 zeros. last_data is left alone, so every further pass
            // without data sends another block at once.
            recorder::send_samples(tap, Channel::Them, std::vector<float>(open.rate / 10, 0.0f));
        }
        // Looked at after the send, so audio taken in this pass still goes out before the event.
        if (failed.load()) {
            recorder::send_source_event(tap, Channel::Them, k_output_lost);
            return;
        }
        if (now - last_check >= k_device_check_ms) {
            last_check = now;
            // A default output whose name cannot be read also comes back as nothing and counts as
            // lost.
            const auto current = default_output_device();
            std::string_view event;
            if (!current) event = k_output_lost;
            else if (current->name != open.device_name) event = k_output_changed;
            if (!event.empty()) {
                log::info(k_log_target, k_following_output_line, event);
                recorder::send_source_event(tap, Channel::Them, event);
                return;
            }
        }
    }
}

}  // namespace

std::optional<OutputDevice> default_output_device() {
    auto host = vesk::platform::audio_host();
    if (!host) return std::nullopt;
    auto device = host->default_output_device();
    if (!device) return std::nullopt;
    auto name = device->name();
    if (!name) return std::nullopt;
    return OutputDevice{.device = std::move(device), .name = std::move(*name)};
}

void loopback_thread(const recorder::MeetingTap& tap, const std::atomic<bool>& stop) {
    auto buffer = std::make_shared<LoopbackBuffer>();
    // Only the first failure of a run is reported; a stream that played ends the run.
    bool failure_reported = false;
    while (!stop.load()) {
        // A fresh flag for each attempt: a late error from an earlier stream raises that stream's
        // own flag and cannot end the new one.
        auto failed = std::make_shared<std::atomic<bool>>(false);
        auto open = open_stream(buffer, failed);
        if (!open) {
            if (!failure_reported)
                recorder::send_source_error(tap, Channel::Them, fmt::format(k_source_unavailable, open.error()));
            failure_reported = true;
            clock::sleep_for(k_retry);
            continue;
        }
        failure_reported = false;
        // Sent before forward sends any samples, because the new device may run at another rate
        // than the last one.
        recorder::send_source_rate(tap, Channel::Them, open->rate);
        log::info(k_log_target, "{}", k_recording_loopback_line);
        forward(tap, stop, *buffer, *failed, *open);
        // The stream goes before the buffer is cleared; in the other order it could append more
        // samples at the old rate, which would then be sent as the next stream's audio.
        open->stream.reset();
        std::lock_guard lock(buffer->mutex);
        buffer->samples.clear();
    }
}

LoopbackHandle::LoopbackHandle(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
    : m_stop(std::move(stop)), m_thread(std::move(thread)) {}

// Destroying a std::thread that is still joinable ends the program, so the destructor always goes
// through the release.
LoopbackHandle::~LoopbackHandle() { release_loopback(*this); }

void release_loopback(LoopbackHandle& handle) {
    // A handle that was moved from has no flag and no joinable thread, so releasing it does
    // nothing.
    if (handle.m_stop) handle.m_stop->store(true);
    if (handle.m_thread.joinable()) handle.m_thread.join();
}

Result<LoopbackHandle> start_loopback(recorder::MeetingTap tap) {
    // Checked here so that a missing output is returned to the caller; once the thread runs, the
    // same condition is only reported through the tap.
    if (!default_output_device()) return fail(fmt::format(k_them_unavailable, k_no_default_output));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    try {
        // The lambda copies the stop pointer, which leaves the local one free to move into the
        // handle.
        std::thread thread(threads::guarded_entry([tap = std::move(tap), stop] {
            threads::name_this_thread(k_loopback_thread_name);
            // A failure inside ends the source, not the program: the release
            // still finds a thread to join and the writer notes the silence.
            try {
                loopback_thread(tap, *stop);
            } catch (const std::exception& e) {
                log::error(k_log_target, k_loopback_thread_failed_line, e.what());
            }
        }));
        return LoopbackHandle(std::move(stop), std::move(thread));
    } catch (const std::system_error& e) {
        return fail(fmt::format(k_them_unavailable, e.what()));
    }
}

}  // namespace vesk_lib::meetings::capture_win
