/*
 * Lists the input devices, opens a capture stream on one of them and carries device errors back to
 * a control thread. Samples go from the stream through a converting closure to the caller's
 * callback as floats. Errors go through on_stream_error to the caller's handler; the one made by
 * on_input_device_lost posts Reopen to a ControlChannel, where receive_for picks it up. Devices
 * are known by name alone, both in the list and when opening. Waits follow the program's current
 * clock, so a test clock can drive them.
 */
#include "audio/inputs.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "slots/slots.h"
#include "logging.h"
#include "util/clock.h"

namespace vesk_lib::audio::inputs {

namespace platform = vesk::platform;

namespace {

// How often a wait on a test clock looks again.
constexpr std::chrono::milliseconds k_test_clock_step{10};

std::string device_name_or_unknown(const platform::AudioDevice& device) {
    auto name = device.name();
    return name ? *name : std::string(k_unknown_device);
}

}  // namespace

Json serialize_input_device(const InputDevice& device) {
    Json j = Json::object();
    j["id"] = device.id;
    j["name"] = device.name;
    j["default"] = device.is_default;
    return j;
}

Json serialize_input_devices(const std::vector<InputDevice>& devices) {
    Json list = Json::array();
    for (const auto& d : devices) list.push_back(serialize_input_device(d));
    return list;
}

// Any failure on the way gives nothing, and list_input_devices then marks no entry as the default.
std::optional<std::string> default_input_name() {
    auto host = platform::audio_host();
    if (!host) return std::nullopt;
    auto device = host->default_input_device();
    if (!device) return std::nullopt;
    auto name = device->name();
    if (!name) return std::nullopt;
    return *name;
}

std::vector<InputDevice> list_input_devices() {
    std::vector<InputDevice> out;
    auto host = platform::audio_host();
    if (!host) return out;
    const auto default_name = default_input_name();
    auto devices = host->input_devices();
    if (!devices) return out;
    for (const auto& device : *devices) {
        if (!device) continue;
        auto name = device->name();
        // The name doubles as the id, so a device without one could not be selected later.
        if (!name) continue;
        // Of several devices with one name only the first is listed: open_input_stream takes the
        // first match, so a second entry could not be told apart.
        bool seen = false;
        for (const auto& entry : out) seen = seen || entry.name == *name;
        if (seen) continue;
        out.push_back({.id = *name, .name = *name, .is_default = default_name && *default_name == *name});
    }
    return out;
}

// The handler accepts an empty callback, in which case errors are only logged.
platform::StreamErrorHandler on_stream_error(ErrorCallback on_error) {
    return [on_error = std::move(on_error)](const std::string& error) {
        log::error(k_log_target, k_stream_error_line, error);
        if (on_error) on_error();
    };
}

Result<OpenedInput> open_input_stream(const std::optional<std::string>& device_name, const CallbackFactory& make_callback,
                                      ErrorCallback on_error) {
    // A missing host is not an error yet, because each branch below has its own text for it. Past
    // them a device was found, which implies a host, so the later use of host needs no check.
    auto host = platform::audio_host();
    std::shared_ptr<platform::AudioDevice> device;
    if (device_name) {
        if (!host) return fail(fmt::format(fmt::runtime(k_not_connected), *device_name));
        auto devices = host->input_devices();
        if (!devices) return fail(devices.error());
        for (const auto& candidate : *devices) {
            if (!candidate) continue;
            auto name = candidate->name();
            if (name && *name == *device_name) {
                device = candidate;
                break;
            }
        }
        // A named device that is gone is an error; the default is not opened in its place.
        if (!device) return fail(fmt::format(fmt::runtime(k_not_connected), *device_name));
    } else {
        if (host) device = host->default_input_device();
        if (!device) return fail(std::string(k_no_input_device));
    }

    const std::string name = device_name_or_unknown(*device);
    auto config = device->default_input_config();
    if (!config) return fail(fmt::format(fmt::runtime(k_no_default_config), config.error(), k_permission_place));

    // The factory runs before the stream exists, so the callback knows the rate and channel count
    // ahead of the first samples.
    DataCallback callback = make_callback ? make_callback(config->sample_rate, config->channels) : DataCallback{};
    // An empty callback becomes one that discards the samples, so the closure has something to
    // call.
    if (!callback) callback = [](std::span<const float>) {};
    auto closure = input_to_f32_callback(config->format, std::move(callback));
    if (!closure) return fail(fmt::format(fmt::runtime(k_unsupported_format), platform::sample_format_name(config->format)));

    auto stream = host->build_input_stream(*device, *config, std::move(*closure), on_stream_error(std::move(on_error)));
    if (!stream) return fail(fmt::format(fmt::runtime(k_build_failed), stream.error()));
    // If starting fails, the built stream is dropped on return and the caller gets only the error.
    if (auto played = (*stream)->play(); !played) return fail(fmt::format(fmt::runtime(k_start_failed), played.error()));

    log::info(k_log_target, k_opened_line, name, config->sample_rate, config->channels,
              platform::sample_format_name(config->format));
    return OpenedInput{.stream = std::move(*stream), .device = name, .sample_rate = config->sample_rate,
                       .channels = config->channels};
}

// Only pauses: the stream stays with the caller, and a failure is logged, not returned.
void stop_input(platform::AudioStream& stream) {
    if (auto paused = stream.pause(); !paused) log::warn(k_log_target, k_stop_failed_line, paused.error());
}

// The caller must hold the lock, and holds it again on return whatever the result. ready() is
// called only under the lock.
bool wait_on_clock(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::milliseconds limit,
                   const std::function<bool()>& ready) {
    auto clock = clock::current();
    // wait_for measures real time, which a test clock doesn't follow, so other clocks are polled
    // below.
    if (dynamic_cast<clock::SystemClock*>(clock.get())) return cv.wait_for(lock, limit, ready);
    const std::int64_t start = clock->monotonic_ms();
    while (!ready()) {
        // A limit of 25 ms on a clock that advances by just the time slept gives sleeps of 10, 10
        // and 5 ms, then false. Since ready() is tested first, a limit of 0 still succeeds if the
        // condition already holds.
        const std::int64_t left = limit.count() - (clock->monotonic_ms() - start);
        if (left <= 0) return false;
        // Released during the sleep, or no other thread could take the mutex to make ready() true.
        lock.unlock();
        clock->sleep_for(std::min(k_test_clock_step, std::chrono::milliseconds(left)));
        lock.lock();
    }
    return true;
}

void ControlChannel::send(ControlMessage message) {
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(message);
    }
    // Notified after the lock is released, so a woken receiver need not wait for the sender to let
    // go of it.
    m_cv.notify_all();
}

std::optional<ControlMessage> ControlChannel::receive_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    if (!wait_on_clock(lock, m_cv, limit, [this] { return !m_queue.empty(); })) return std::nullopt;
    // The wait returned true with the lock held, so the queue is not empty even with several
    // receivers. Messages come out in the order sent and are not merged: two Reopen calls are
    // received twice.
    auto message = m_queue.front();
    m_queue.pop_front();
    return message;
}

ErrorCallback on_input_device_lost(std::shared_ptr<ControlChannel> control) {
    struct Sender {
        std::mutex mutex;
        std::shared_ptr<ControlChannel> channel;
    };
    // Shared, so copies of the callback use one mutex and keep the channel alive for as long as
    // any of them exists.
    auto sender = std::make_shared<Sender>();
    sender->channel = std::move(control);
    return [sender] {
        // Recorded before the lock is taken, and even when there is no channel to notify.
        slots::record_diagnostics({.kind = std::string(k_device_lost_kind),
                            .title = std::string(k_device_lost_title),
                            .top_frame = std::string(k_device_lost_frame),
                            .message = {},
                            .with_context = true,
                            .time_ms = clock::now_ms()});
        std::lock_guard lock(sender->mutex);
        if (sender->channel) sender->channel->send(ControlMessage::Reopen);
    };
}

}  // namespace vesk_lib::audio::inputs
