#include "audio/capture.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "audio/encoder.h"
#include "logging.h"
#include "audio/segment_downmix.h"
#include "slots/slots.h"
#include "util/clock.h"
#include "util/thread_entry.h"

namespace vesk_lib::audio::capture {

namespace detail {

struct TakeState {
    std::mutex mutex;
    std::vector<float> samples;
    // Blocks up to this ring block number are already in the seed; the
    // callback appends only later ones, so no block is in a take twice.
    std::uint64_t seeded_through = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t epoch = 0;
    // A start has claimed the take and is still bringing the stream up. It
    // turns a second start away, but the take records only once the start
    // has seeded it.
    bool starting = false;
    TakeSinkOpener sink_opener;
    // The running take's encoder, fed with exactly what the take receives.
    std::unique_ptr<LiveTake> live;
    // Streams of stopped takes waiting for their pipeline run, known by the
    // buffer of the samples handed over.
    struct Parked {
        const float* data = nullptr;
        std::size_t size = 0;
        std::unique_ptr<LiveTake> live;
    };
    std::vector<Parked> parked;
};

// A stopped take whose run never claims its stream (a test's hand-over, a
// run cut off) must not hold its worker and file for ever.
constexpr std::size_t k_parked_limit = 2;

struct PreRollState {
    std::mutex mutex;
    PreRollRing ring;
    std::uint64_t blocks = 0;  // blocks appended so far
    // When the newest block arrived, Unix ms: the ring's last sample was
    // heard then, and each one before it a sample period earlier.
    std::int64_t last_block_ms = 0;
};

struct DeviceState {
    std::mutex mutex;
    std::optional<std::string> chosen;
    std::optional<std::string> active;
    bool fell_back = false;
    std::shared_ptr<DeviceListener> listener;
    std::uint64_t active_owner = 0;  // the supervisor generation that set `active`
};

enum class StreamPhase { NotStarted, Starting, Running };

// The stream has one lifecycle, kept under one lock, so a start, a close and
// a late supervisor can never disagree about which stream feeds the capture.
struct Lifecycle {
    std::mutex mutex;
    std::condition_variable cv;
    StreamPhase phase = StreamPhase::NotStarted;
    std::uint64_t generation = 0;  // of the supervisor that may own the capture
    bool claimed = false;          // its first stream is up and owns the capture
    bool close_requested = false;  // a close came while starting
    bool choice_changed = false;   // the microphone choice changed while starting
    std::optional<Status> reply;
    std::shared_ptr<inputs::ControlChannel> control;
    std::shared_ptr<std::atomic<bool>> feeding;  // the owner's gate; false drops its blocks
};

// The running stream, while its supervisor watches it, and the fragment last
// asked of it.
struct FragmentState {
    std::mutex mutex;
    vesk::platform::AudioStream* stream = nullptr;
    std::optional<std::chrono::milliseconds> asked;
};

struct CaptureState {
    PreRollState pre_roll;
    TakeState take;
    std::atomic<bool> recording{false};
    // Tells waiters that recording turned true.
    std::mutex recording_mutex;
    std::condition_variable_any recording_started;
    std::atomic<bool> first_sample{false};
    std::atomic<std::uint32_t> sample_rate{k_initial_sample_rate};
    std::atomic<std::uint32_t> level{0};
    std::atomic<std::uint32_t> peak_bits{0};
    std::shared_ptr<MeetingTap> meeting_tap = std::make_shared<MeetingTap>();
    std::atomic<int> meetings_starting{0};  // warm-ups held by meeting starts
    DeviceState device;
    mutable std::mutex started_at_mutex;
    std::optional<std::int64_t> take_started_at_ms;
    Lifecycle lifecycle;
    FragmentState fragment;
};

}  // namespace detail

using detail::CaptureState;
using detail::StreamPhase;
using inputs::ControlMessage;

Json serialize_device_choice(const DeviceChoice& choice) {
    Json j = Json::object();
    j["chosen"] = choice.chosen ? Json(*choice.chosen) : Json(nullptr);
    j["active"] = choice.active ? Json(*choice.active) : Json(nullptr);
    j["fell_back"] = choice.fell_back;
    return j;
}

std::size_t pre_roll_limit(std::uint32_t sample_rate) {
    const float limit = static_cast<float>(sample_rate) * k_pre_roll_seconds;
    if (!(limit > 0.0f)) return 0;
    if (limit >= static_cast<float>(std::numeric_limits<std::size_t>::max()))
        return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(limit);
}

void PreRollRing::push(std::span<const float> samples, std::size_t limit) {
    if (limit == 0) {
        clear();
        return;
    }
    if (m_buffer.size() < limit) {
        // Grows once per rate: the content moves to the start of the new storage.
        std::vector<float> grown(limit);
        const auto old = to_vector();
        std::copy(old.begin(), old.end(), grown.begin());
        m_buffer = std::move(grown);
        m_start = 0;
    }
    if (m_size > limit) drop_oldest(m_size - limit);
    if (samples.size() >= limit) samples = samples.subspan(samples.size() - limit);
    const std::size_t overflow = m_size + samples.size() > limit ? m_size + samples.size() - limit : 0;
    drop_oldest(overflow);
    const std::size_t cap = m_buffer.size();
    const std::size_t write = (m_start + m_size) % cap;
    // At most two runs: up to the end of the storage, and the rest from its start.
    const std::size_t first = std::min(samples.size(), cap - write);
    std::copy_n(samples.begin(), first, m_buffer.begin() + static_cast<std::ptrdiff_t>(write));
    std::copy(samples.begin() + static_cast<std::ptrdiff_t>(first), samples.end(), m_buffer.begin());
    m_size += samples.size();
}

void PreRollRing::drop_oldest(std::size_t count) {
    count = std::min(count, m_size);
    if (count == 0) return;
    m_start = (m_start + count) % m_buffer.size();
    m_size -= count;
}

void PreRollRing::clear() {
    m_start = 0;
    m_size = 0;
}

std::vector<float> PreRollRing::to_vector() const {
    std::vector<float> out(m_size);
    for (std::size_t i = 0; i < m_size; ++i) out[i] = m_buffer[(m_start + i) % m_buffer.size()];
    return out;
}

namespace {

// Several partial sums, not one: a single running sum is one long chain of
// dependent additions, and the stream's thread meters every block, also
// while nothing records.
float sum_of_squares(std::span<const float> x) {
    constexpr std::size_t k_lanes = 8;
    float lane[k_lanes] = {};
    const std::size_t n = x.size();
    std::size_t i = 0;
    for (; i + k_lanes <= n; i += k_lanes)
#pragma GCC unroll 8
        for (std::size_t k = 0; k < k_lanes; ++k) lane[k] += x[i + k] * x[i + k];
    float sum = 0.0f;
    for (; i < n; ++i) sum += x[i] * x[i];
    for (float l : lane) sum += l;
    return sum;
}

float rms_of(float sum_of_squares, std::size_t n) {
    const float rms = std::sqrt(sum_of_squares / static_cast<float>(n));
    // A NaN would compare above every value by its bits and stick in the peak.
    return std::isnan(rms) ? 0.0f : rms;
}

static_assert(k_peak_window == 2 * k_peak_hop, "a peak window is two hops");

}  // namespace

BlockMeter meter_block(std::span<const float> mono) {
    BlockMeter meter;
    const std::size_t n = mono.size();
    if (n == 0) return meter;
    float total = 0.0f;
    if (n < k_peak_window) {
        total = sum_of_squares(mono);
        meter.peak = rms_of(total, n);
    } else {
        // One pass: each hop is summed once, and a window is a hop and the
        // one before it.
        float previous = 0.0f;
        std::size_t start = 0;
        for (; start + k_peak_hop <= n; start += k_peak_hop) {
            const float hop = sum_of_squares(mono.subspan(start, k_peak_hop));
            total += hop;
            if (start >= k_peak_hop) meter.peak = std::max(meter.peak, rms_of(previous + hop, k_peak_window));
            previous = hop;
        }
        total += sum_of_squares(mono.subspan(start));
    }
    const float scaled = std::sqrt(total / static_cast<float>(n)) * 10000.0f;
    meter.level = std::isnan(scaled) ? 0 : static_cast<std::uint32_t>(std::clamp(scaled, 0.0f, 10000.0f));
    return meter;
}

inputs::DataCallback make_input_callback(const std::shared_ptr<CaptureState>& state,
                                         std::shared_ptr<std::atomic<std::int64_t>> last_block_ms,
                                         std::shared_ptr<std::atomic<bool>> feeding, std::uint32_t sample_rate,
                                         std::uint16_t channels) {
    const std::size_t limit = pre_roll_limit(sample_rate);
    // Runs once per block on the stream's thread: no logging, no waiting
    // beyond three short locks. The mono block's storage is kept from one
    // block to the next, so an idle stream does not allocate; a meeting
    // writer takes each block over, and the next one gets new storage.
    return [state, last_block_ms = std::move(last_block_ms), feeding = std::move(feeding), limit, channels,
            mono = std::vector<float>()](std::span<const float> block) mutable {
        const std::int64_t arrived_ms = clock::now_ms();
        last_block_ms->store(arrived_ms, std::memory_order_relaxed);
        // A stream that no longer owns the capture (closed, or late after a
        // timed-out start) must not feed it while it is being stopped.
        if (!feeding->load(std::memory_order_acquire)) return;
        if (!block.empty()) state->first_sample.store(true, std::memory_order_release);

        meetings::segment::downmix_with_energy_into(block, channels, mono);
        if (!mono.empty()) {
            const BlockMeter meter = meter_block(mono);
            state->level.store(meter.level, std::memory_order_relaxed);
            const std::uint32_t bits = std::bit_cast<std::uint32_t>(meter.peak);
            std::uint32_t current = state->peak_bits.load(std::memory_order_relaxed);
            while (bits > current && !state->peak_bits.compare_exchange_weak(current, bits)) {
            }
        }

        std::uint64_t block_number;
        {
            std::lock_guard lock(state->pre_roll.mutex);
            state->pre_roll.ring.push(mono, limit);
            block_number = ++state->pre_roll.blocks;
            state->pre_roll.last_block_ms = arrived_ms;
        }
        {
            std::lock_guard lock(state->take.mutex);
            if (state->recording.load(std::memory_order_relaxed) && block_number > state->take.seeded_through) {
                state->take.samples.insert(state->take.samples.end(), mono.begin(), mono.end());
                if (state->take.live) state->take.live->feed(mono);
            }
        }
        {
            std::lock_guard lock(state->meeting_tap->mutex);
            if (state->meeting_tap->sink && block_number > state->meeting_tap->seeded_through)
                state->meeting_tap->sink->send_samples(std::move(mono));
        }
    };
}

namespace {

// A take or a meeting wants its blocks soon; otherwise they only fill the pre-roll.
bool something_records(CaptureState& state) {
    if (state.meetings_starting.load() > 0) return true;
    {
        std::lock_guard lock(state.take.mutex);
        if (state.recording.load() || state.take.starting) return true;
    }
    std::lock_guard lock(state.meeting_tap->mutex);
    return state.meeting_tap->sink != nullptr;
}

// Asks the running stream for the fragment that fits what records now. A
// request that failed is made again at the next call.
void fit_fragment(CaptureState& state) {
    std::lock_guard lock(state.fragment.mutex);
    if (!state.fragment.stream) return;
    const auto wanted = something_records(state) ? k_recording_fragment : k_idle_fragment;
    if (state.fragment.asked == wanted) return;
    if (state.fragment.stream->set_fragment(wanted)) state.fragment.asked = wanted;
}

// The supervisor's stream, from the start of its watch to its end; a newer
// supervisor's stream may have replaced it meanwhile, and then stays.
void watch_fragment_of(CaptureState& state, vesk::platform::AudioStream& stream) {
    {
        std::lock_guard lock(state.fragment.mutex);
        state.fragment.stream = &stream;
        state.fragment.asked.reset();
    }
    fit_fragment(state);
}

void forget_fragment_of(CaptureState& state, const vesk::platform::AudioStream& stream) {
    std::lock_guard lock(state.fragment.mutex);
    if (state.fragment.stream == &stream) state.fragment.stream = nullptr;
}

// Converts the part of the take recorded at the old rate and drops the part of
// the ring that was; samples past the noted lengths came from the new stream.
void resample_take_on_rate_change(CaptureState& state, std::size_t take_before, std::size_t ring_before,
                                  std::uint32_t old_rate, std::uint32_t new_rate) {
    std::size_t n;
    {
        std::lock_guard lock(state.take.mutex);
        // The live encoder saw the old rate's samples as they were; the take
        // is now another one, encoded from its samples at the release.
        if (state.take.live) state.take.live->spoil();
        auto& take = state.take.samples;
        n = std::min(take.size(), take_before);
        std::vector<float> newer(take.begin() + static_cast<std::ptrdiff_t>(n), take.end());
        take.resize(n);
        take = resample_linear(take, old_rate, new_rate);
        take.insert(take.end(), newer.begin(), newer.end());
    }
    {
        std::lock_guard lock(state.pre_roll.mutex);
        state.pre_roll.ring.drop_oldest(std::min(state.pre_roll.ring.size(), ring_before));
    }
    // Logged once both the take and the ring are at the new rate, so the line
    // marks the end of the change.
    if (n != 0) log::info(k_log_target, k_resampled_line, n, old_rate, new_rate);
}

struct PassView {
    std::optional<std::string> chosen;
    bool fell_back = false;
    bool on_default = false;
    std::string opened_name;
};

enum class WatchAnswer { Stop, Reopen };

WatchAnswer watch_input_health(CaptureState& state, inputs::ControlChannel& control, const std::atomic<bool>& feeding,
                               const std::atomic<std::int64_t>& last_block_ms, const PassView& pass) {
    std::chrono::milliseconds since_device_check{0};
    for (;;) {
        const auto step = something_records(state) ? k_watch_step : k_idle_watch_step;
        if (auto message = control.receive_for(step)) {
            if (*message == ControlMessage::Refit) {
                fit_fragment(state);
                continue;
            }
            return *message == ControlMessage::Stop ? WatchAnswer::Stop : WatchAnswer::Reopen;
        }
        // A retired supervisor stops even if its stop request was lost.
        if (!feeding.load()) return WatchAnswer::Stop;
        // A meeting that ended emptied its tap without telling the capture.
        fit_fragment(state);

        const std::int64_t last = last_block_ms.load();
        const std::int64_t now = clock::now_ms();
        if (now > 0) {
            const std::int64_t silence = now > last ? now - last : 0;
            if (last != 0 && silence > k_silence_limit_ms) {
                log::warn(k_log_target, k_silent_line, silence);
                slots::record_diagnostics({.kind = std::string(k_diag_kind),
                                    .title = std::string(k_silent_title),
                                    .top_frame = std::string(k_diag_frame),
                                    .message = fmt::format(fmt::runtime(k_silent_message), silence),
                                    .with_context = true,
                                    .time_ms = now});
                return WatchAnswer::Reopen;
            }
        }

        since_device_check += step;
        if (since_device_check < k_device_check_every) continue;
        since_device_check = std::chrono::milliseconds{0};
        if (pass.chosen) {
            bool listed = false;
            for (const auto& d : inputs::list_input_devices()) listed = listed || d.name == *pass.chosen;
            if (listed && pass.fell_back) return WatchAnswer::Reopen;
            if (!listed && !pass.fell_back) return WatchAnswer::Reopen;
        }
        bool meeting;
        {
            std::lock_guard lock(state.meeting_tap->mutex);
            meeting = state.meeting_tap->sink != nullptr;
        }
        if (meeting && pass.on_default) {
            auto now_default = inputs::default_input_name();
            if (now_default && !now_default->empty() && *now_default != pass.opened_name) {
                log::info(k_log_target, k_default_changed_line, pass.opened_name, *now_default);
                return WatchAnswer::Reopen;
            }
        }
    }
}

std::optional<std::string> chosen_of(CaptureState& state) {
    std::lock_guard lock(state.device.mutex);
    return state.device.chosen;
}

std::string active_name_of(CaptureState& state) {
    std::lock_guard lock(state.device.mutex);
    return state.device.active.value_or(std::string());
}

// Empties what a closed stream leaves behind. Called under the lifecycle lock.
void clear_after_close(CaptureState& state) {
    state.first_sample.store(false);
    std::lock_guard lock(state.pre_roll.mutex);
    state.pre_roll.ring.clear();
}

void always_on_stream_thread(std::shared_ptr<CaptureState> state, std::uint64_t generation,
                             std::shared_ptr<inputs::ControlChannel> control, std::shared_ptr<std::atomic<bool>> feeding) {
    auto& lc = state->lifecycle;
    auto last_block_ms = std::make_shared<std::atomic<std::int64_t>>(0);
    const inputs::ErrorCallback on_error = inputs::on_input_device_lost(control);
    bool reply_owed = true;
    bool choice_changed = false;

    // Answers the starter; false when this supervisor no longer owns the capture.
    auto answer = [&](Status status) {
        std::lock_guard lock(lc.mutex);
        if (lc.generation != generation) return false;
        if (!status) {
            lc.phase = StreamPhase::NotStarted;
            lc.control.reset();
            feeding->store(false);
        } else if (lc.close_requested) {
            // The close that came while starting, carried out now.
            lc.phase = StreamPhase::NotStarted;
            lc.control.reset();
            lc.close_requested = false;
            ++lc.generation;
            feeding->store(false);
            clear_after_close(*state);
        } else {
            lc.phase = StreamPhase::Running;
            choice_changed = std::exchange(lc.choice_changed, false);
        }
        lc.reply = std::move(status);
        lc.cv.notify_all();
        return feeding->load();
    };

    for (;;) {
        std::size_t take_before, ring_before;
        {
            std::lock_guard take_lock(state->take.mutex);
            std::lock_guard ring_lock(state->pre_roll.mutex);
            take_before = state->take.samples.size();
            ring_before = state->pre_roll.ring.size();
        }
        PassView pass;
        pass.chosen = chosen_of(*state);
        auto factory = [&](std::uint32_t rate, std::uint16_t channels) {
            return make_input_callback(state, last_block_ms, feeding, rate, channels);
        };
        Result<inputs::OpenedInput> opened = fail("");
        if (pass.chosen) {
            opened = inputs::open_input_stream(pass.chosen, factory, on_error);
            if (!opened) {
                log::warn(k_log_target, k_chosen_unavailable_line, opened.error());
                pass.fell_back = true;
                opened = inputs::open_input_stream(std::nullopt, factory, on_error);
            }
        } else {
            opened = inputs::open_input_stream(std::nullopt, factory, on_error);
        }

        if (!opened) {
            if (reply_owed) {
                answer(fail(opened.error()));
                return;
            }
            log::error(k_log_target, k_no_input_line, opened.error());
            // A refit has no stream to fit while none is open: the wait goes on.
            std::optional<ControlMessage> message;
            do message = control->receive_for(k_device_retry);
            while (message && *message == ControlMessage::Refit);
            if ((message && *message == ControlMessage::Stop) || !feeding->load()) return;
            continue;
        }

        if (!reply_owed && !feeding->load()) {
            // Retired while this pass was opening.
            inputs::stop_input(*opened->stream);
            return;
        }
        if (reply_owed) {
            // The first stream claims the capture before it touches anything
            // of it; a stream that comes up after its starter gave up is
            // stopped at once, so two streams never feed one capture.
            bool owner;
            {
                std::lock_guard lock(lc.mutex);
                owner = lc.generation == generation;
                if (owner) {
                    lc.claimed = true;
                    feeding->store(true);
                }
            }
            if (!owner) {
                inputs::stop_input(*opened->stream);
                log::info(k_log_target, k_late_stream_line);
                return;
            }
        }

        const std::uint32_t rate = opened->sample_rate;
        const std::uint32_t old_rate = state->sample_rate.exchange(rate);
        if (old_rate != rate) resample_take_on_rate_change(*state, take_before, ring_before, old_rate, rate);
        std::shared_ptr<MeetingSink> sink;
        {
            std::lock_guard lock(state->meeting_tap->mutex);
            sink = state->meeting_tap->sink;
        }
        if (sink) sink->send_source_rate(rate);
        sink.reset();
        std::shared_ptr<DeviceListener> listener;
        {
            std::lock_guard lock(state->device.mutex);
            state->device.active = opened->device;
            state->device.fell_back = pass.fell_back;
            state->device.active_owner = generation;
            listener = state->device.listener;
        }
        if (listener && *listener) (*listener)();
        listener.reset();

        if (reply_owed) {
            reply_owed = false;
            const bool keep = answer({});
            log::info(k_log_target, k_stream_up_line, k_pre_roll_seconds);
            if (!keep) {
                inputs::stop_input(*opened->stream);
                opened->stream.reset();
                std::lock_guard lock(state->device.mutex);
                if (state->device.active_owner == generation) state->device.active.reset();
                log::info(k_log_target, k_stream_stopped_line);
                return;
            }
            // A microphone chosen while this pass was opening found no
            // supervisor listening; it is carried out now, unless this pass
            // already read it.
            if (choice_changed && chosen_of(*state) != pass.chosen) control->send(ControlMessage::Reopen);
        }

        last_block_ms->store(0);
        pass.on_default = !pass.chosen || pass.fell_back;
        pass.opened_name = active_name_of(*state);
        watch_fragment_of(*state, *opened->stream);
        const WatchAnswer verdict = watch_input_health(*state, *control, *feeding, *last_block_ms, pass);
        forget_fragment_of(*state, *opened->stream);
        inputs::stop_input(*opened->stream);
        opened->stream.reset();

        if (verdict == WatchAnswer::Stop) {
            std::lock_guard lock(state->device.mutex);
            // A newer supervisor may already have opened; its name stays.
            if (state->device.active_owner == generation) state->device.active.reset();
            log::info(k_log_target, k_stream_stopped_line);
            return;
        }
        log::info(k_log_target, k_reopening_line);
    }
}

// Waits up to `limit` until `arrived` holds, looking every few ms.
template <class Pred>
bool await_block(Pred arrived, std::chrono::milliseconds limit) {
    const std::int64_t t0 = clock::monotonic_ms();
    while (!arrived()) {
        if (clock::monotonic_ms() - t0 >= limit.count()) return false;
        clock::sleep_for(k_first_sample_poll);
    }
    return true;
}

bool await_first_block(const CaptureState& state, std::chrono::milliseconds limit) {
    return await_block([&] { return state.first_sample.load(); }, limit);
}

std::uint64_t blocks_so_far(CaptureState& state) {
    std::lock_guard lock(state.pre_roll.mutex);
    return state.pre_roll.blocks;
}

// The newest samples of the ring heard at `since_ms` or later, with the time
// the last of them was heard; called under the pre-roll's lock.
std::pair<std::vector<float>, std::int64_t> pre_roll_since(const detail::PreRollState& pre_roll,
                                                           std::uint32_t sample_rate, std::int64_t since_ms) {
    const std::int64_t end_ms = pre_roll.last_block_ms;
    if (end_ms <= since_ms || pre_roll.ring.size() == 0) return {{}, end_ms};
    const auto heard = static_cast<std::uint64_t>(end_ms - since_ms) * sample_rate / 1000;
    auto samples = pre_roll.ring.to_vector();
    if (heard < samples.size()) samples.erase(samples.begin(), samples.end() - static_cast<std::ptrdiff_t>(heard));
    return {std::move(samples), end_ms};
}

}  // namespace

AudioCapture::AudioCapture() : m_state(std::make_shared<CaptureState>()) {}

// The supervisor keeps its own references; a capture released while its
// stream runs is stopped like a close.
AudioCapture::~AudioCapture() {
    auto& lc = m_state->lifecycle;
    std::lock_guard lock(lc.mutex);
    if (lc.feeding) lc.feeding->store(false);
    if (lc.control) lc.control->send(ControlMessage::Stop);
    ++lc.generation;
}

std::shared_ptr<AudioCapture> new_audio_capture() { return std::make_shared<AudioCapture>(); }

std::shared_ptr<CaptureState> capture_state(AudioCapture& capture) { return capture.m_state; }

Status AudioCapture::ensure_stream() {
    auto& lc = m_state->lifecycle;
    std::unique_lock lock(lc.mutex);
    if (lc.phase != StreamPhase::NotStarted) return {};
    lc.phase = StreamPhase::Starting;
    const std::uint64_t generation = ++lc.generation;
    lc.claimed = false;
    lc.close_requested = false;
    lc.choice_changed = false;
    lc.reply.reset();
    lc.control = std::make_shared<inputs::ControlChannel>();
    lc.feeding = std::make_shared<std::atomic<bool>>(false);
    m_state->first_sample.store(false);
    std::thread(threads::guarded_entry(always_on_stream_thread), m_state, generation, lc.control, lc.feeding)
        .detach();

    auto answered = [&] { return lc.generation != generation || lc.reply.has_value(); };
    bool done = inputs::wait_on_clock(lock, lc.cv, k_start_limit, answered);
    // A stream that came up within the limit is finishing its first pass
    // (rate, meeting announcement, listener); it gets one more limit for that.
    if (!done && lc.generation == generation && lc.claimed)
        done = inputs::wait_on_clock(lock, lc.cv, k_start_limit, answered);
    if (done && lc.generation == generation && lc.reply) {
        Status reply = std::move(*lc.reply);
        lc.reply.reset();
        return reply;
    }
    if (done) return {};  // carried-out close retired it; the start itself succeeded
    lc.phase = StreamPhase::NotStarted;
    ++lc.generation;
    if (lc.feeding) lc.feeding->store(false);
    if (lc.control) lc.control->send(ControlMessage::Stop);
    lc.control.reset();
    return fail(std::string(k_start_timed_out));
}

bool AudioCapture::stream_started() const {
    std::lock_guard lock(m_state->lifecycle.mutex);
    return m_state->lifecycle.phase != StreamPhase::NotStarted;
}

Status AudioCapture::start_recording() {
    auto& state = *m_state;
    std::uint64_t epoch;
    {
        // The guard and the claim are one step: of two overlapping starts
        // exactly one wins, the other is told "Already recording". The claim
        // is not yet recording: the pill, the watchdog and the speaker mute
        // follow recording(), which turns true only once the take is seeded.
        std::lock_guard lock(state.take.mutex);
        if (state.recording.load() || state.take.starting) return fail(std::string(k_already_recording));
        state.take.starting = true;
        epoch = ++state.take.epoch;
        state.take.samples.clear();
        state.take.seeded_through = std::numeric_limits<std::uint64_t>::max();
    }
    // The small fragment is asked for at once; the pre-roll covers the idle
    // block still in flight, which arrives in the take.
    fit_fragment(state);
    auto still_ours = [&] { return state.take.starting && state.take.epoch == epoch; };

    if (auto started = ensure_stream(); !started) {
        std::lock_guard lock(state.take.mutex);
        if (still_ours()) state.take.starting = false;
        return started;
    }

    const std::int64_t t0 = clock::monotonic_ms();
    const bool seen = await_first_block(state, k_first_sample_limit);
    if (!seen) {
        const std::int64_t waited = clock::monotonic_ms() - t0;
        log::warn(k_log_target, k_first_sample_timeout_line, waited);
            slots::record_diagnostics({.kind = std::string(k_diag_kind),
                                .title = std::string(k_first_sample_title),
                                .top_frame = std::string(k_diag_frame),
                                .message = fmt::format(fmt::runtime(k_first_sample_message), waited),
                                .with_context = true,
                                .time_ms = clock::now_ms()});
    }
    if (seen) log::info(k_log_target, k_first_sample_line, clock::monotonic_ms() - t0);

    // Made before the take's lock is taken: starting its worker is no work
    // for the input callback to wait on.
    TakeSinkOpener opener;
    {
        std::lock_guard lock(state.take.mutex);
        opener = state.take.sink_opener;
    }
    std::unique_ptr<LiveTake> live;
    try {
        if (opener) live = std::make_unique<LiveTake>(state.sample_rate.load(), std::move(opener));
    } catch (const std::system_error&) {
        // No thread for it: the take is encoded from its samples at the release.
    }

    std::size_t seeded;
    {
        std::lock_guard take_lock(state.take.mutex);
        // A stop that came during the start has ended this take already.
        if (!still_ours()) return {};
        std::lock_guard ring_lock(state.pre_roll.mutex);
        state.take.samples = state.pre_roll.ring.to_vector();
        state.take.seeded_through = state.pre_roll.blocks;
        seeded = state.take.samples.size();
        if (live) {
            live->feed(state.take.samples);
            state.take.live = std::move(live);
        }
        state.take.starting = false;
        state.recording.store(true);
    }
    {
        // Taken after the store: a waiter that saw false is already waiting.
        std::lock_guard lock(state.recording_mutex);
    }
    state.recording_started.notify_all();
    {
        std::lock_guard lock(state.started_at_mutex);
        state.take_started_at_ms = clock::monotonic_ms();
    }
    const float ms = static_cast<float>(seeded) * 1000.0f / static_cast<float>(state.sample_rate.load());
    log::info(k_log_target, k_take_started_line, seeded, std::lround(ms));
    return {};
}

Result<std::vector<float>> AudioCapture::stop_recording() {
    std::unique_ptr<LiveTake> dropped;
    return stop(dropped, true);
}

Result<std::vector<float>> AudioCapture::stop_take() {
    std::unique_ptr<LiveTake> live;
    // The fragment's change waits for the sound server's answer: the
    // supervisor makes it, off the release's path.
    auto samples = stop(live, false);
    // An empty take is not transcribed: its stream goes with it.
    if (!samples || samples->empty() || !live) return samples;
    // Its last pages are written and synced while the run starts.
    live->close_soon();
    std::unique_ptr<LiveTake> evicted;
    {
        std::lock_guard lock(m_state->take.mutex);
        auto& parked = m_state->take.parked;
        parked.push_back({samples->data(), samples->size(), std::move(live)});
        if (parked.size() > detail::k_parked_limit) {
            evicted = std::move(parked.front().live);
            parked.erase(parked.begin());
        }
    }
    return samples;
}

std::unique_ptr<LiveTake> AudioCapture::claim_take_stream(std::span<const float> samples) {
    std::lock_guard lock(m_state->take.mutex);
    auto& parked = m_state->take.parked;
    for (auto it = parked.begin(); it != parked.end(); ++it) {
        if (it->data != samples.data() || it->size != samples.size()) continue;
        auto live = std::move(it->live);
        parked.erase(it);
        return live;
    }
    return nullptr;
}

void AudioCapture::set_take_sink_opener(TakeSinkOpener opener) {
    std::lock_guard lock(m_state->take.mutex);
    m_state->take.sink_opener = std::move(opener);
}

Result<std::vector<float>> AudioCapture::stop(std::unique_ptr<LiveTake>& live, bool fit_now) {
    auto& state = *m_state;
    std::vector<float> samples;
    {
        std::lock_guard lock(state.take.mutex);
        // A stop during the start ends the claimed take before it began, so
        // the start does not go on to record a take nobody will stop.
        const bool was_starting = std::exchange(state.take.starting, false);
        if (!state.recording.exchange(false) && !was_starting) return fail(std::string(k_not_recording));
        samples = std::move(state.take.samples);
        state.take.samples = {};
        state.take.seeded_through = std::numeric_limits<std::uint64_t>::max();
        live = std::move(state.take.live);
    }
    state.level.store(0);
    {
        std::lock_guard lock(state.started_at_mutex);
        state.take_started_at_ms.reset();
    }
    if (fit_now) {
        fit_fragment(state);
    } else {
        std::lock_guard lock(state.lifecycle.mutex);
        if (state.lifecycle.phase == StreamPhase::Running && state.lifecycle.control)
            state.lifecycle.control->send(ControlMessage::Refit);
    }
    log::info(k_log_target, k_take_stopped_line, samples.size());
    return samples;
}

bool AudioCapture::recording() const { return m_state->recording.load(); }

bool AudioCapture::wait_until_recording(const std::stop_token& stop) const {
    std::unique_lock lock(m_state->recording_mutex);
    return m_state->recording_started.wait(lock, stop, [this] { return m_state->recording.load(); });
}

bool AudioCapture::take_claimed() const {
    std::lock_guard lock(m_state->take.mutex);
    return m_state->recording.load() || m_state->take.starting;
}

std::optional<std::chrono::milliseconds> AudioCapture::recording_elapsed() const {
    std::lock_guard lock(m_state->started_at_mutex);
    if (!m_state->take_started_at_ms) return std::nullopt;
    return std::chrono::milliseconds(clock::monotonic_ms() - *m_state->take_started_at_ms);
}

std::uint32_t AudioCapture::level() const { return m_state->level.load(); }
float AudioCapture::take_peak() { return std::bit_cast<float>(m_state->peak_bits.exchange(0)); }
float AudioCapture::peak() const { return std::bit_cast<float>(m_state->peak_bits.load()); }
std::uint32_t AudioCapture::sample_rate() const { return m_state->sample_rate.load(); }
bool AudioCapture::first_sample() const { return m_state->first_sample.load(); }

std::size_t AudioCapture::pre_roll_size() const {
    std::lock_guard lock(m_state->pre_roll.mutex);
    return m_state->pre_roll.ring.size();
}

void AudioCapture::close_stream_if_idle() {
    auto& state = *m_state;
    if (!stream_started()) return;
    {
        std::lock_guard lock(state.meeting_tap->mutex);
        if (state.meeting_tap->sink) {
            log::info(k_log_target, k_kept_for_meeting_line);
            return;
        }
    }
    if (take_claimed()) {
        log::info(k_log_target, k_kept_for_take_line);
        return;
    }
    auto& lc = state.lifecycle;
    std::lock_guard lock(lc.mutex);
    if (lc.phase == StreamPhase::Starting) {
        // Recorded here and carried out when the start answers.
        lc.close_requested = true;
        return;
    }
    if (lc.phase != StreamPhase::Running) return;
    lc.phase = StreamPhase::NotStarted;
    ++lc.generation;
    if (lc.feeding) lc.feeding->store(false);
    if (lc.control) lc.control->send(ControlMessage::Stop);
    lc.control.reset();
    clear_after_close(state);
}

bool AudioCapture::release_stream_after_meeting(bool keep) {
    if (keep) return false;
    if (take_claimed()) return false;
    {
        std::lock_guard lock(m_state->meeting_tap->mutex);
        if (m_state->meeting_tap->sink) return false;
    }
    const bool started = stream_started();
    close_stream_if_idle();
    return started;
}

Result<MeetingWarmUp> AudioCapture::warm_up_for_meeting(std::chrono::milliseconds limit) {
    auto state = m_state;
    state->meetings_starting.fetch_add(1);
    MeetingWarmUp warm_up;
    // Released by the meeting's start once its tap is attached, or when it gives up.
    warm_up.hold = std::shared_ptr<void>(nullptr, [state](void*) {
        state->meetings_starting.fetch_sub(1);
        fit_fragment(*state);
    });
    fit_fragment(*state);
    if (auto started = ensure_stream(); !started) return fail(started.error());
    // A block asked for at the small fragment, not one still in flight from
    // the idle one: from then on each block arrives when it was heard, which
    // is how the attach finds the pre-roll heard since the meeting's start.
    const std::uint64_t before = blocks_so_far(*state);
    warm_up.delivered = await_block([&] { return blocks_so_far(*state) > before; }, limit);
    return warm_up;
}

Result<MeetingTapGuard> AudioCapture::attach_meeting_tap(std::shared_ptr<MeetingSink> sink, std::int64_t since_ms) {
    // Process-wide, so no two attachments of any capture share an id.
    static std::atomic<std::uint64_t> last_tap_id{0};
    if (auto started = ensure_stream(); !started) return fail(started.error());
    if (sink) sink->send_source_rate(m_state->sample_rate.load());
    const std::uint64_t id = ++last_tap_id;
    std::shared_ptr<MeetingSink> previous;
    {
        // The pre-roll is read under the tap's lock: a block the input
        // callback appends meanwhile waits for the tap and then follows the
        // earlier samples, while one appended before is among them.
        std::lock_guard lock(m_state->meeting_tap->mutex);
        std::pair<std::vector<float>, std::int64_t> earlier;
        {
            std::lock_guard ring_lock(m_state->pre_roll.mutex);
            earlier = pre_roll_since(m_state->pre_roll, m_state->sample_rate.load(), since_ms);
            m_state->meeting_tap->seeded_through = m_state->pre_roll.blocks;
        }
        previous = std::exchange(m_state->meeting_tap->sink, std::move(sink));
        m_state->meeting_tap->sink_id = id;
        auto& installed = m_state->meeting_tap->sink;
        if (installed && !earlier.first.empty()) installed->send_earlier_samples(std::move(earlier.first), earlier.second);
    }
    fit_fragment(*m_state);
    return MeetingTapGuard{.slot = m_state->meeting_tap, .id = id};
}

void detach_meeting_tap(const MeetingTapGuard& guard) {
    if (!guard.slot) return;
    std::shared_ptr<MeetingSink> released;
    {
        std::lock_guard lock(guard.slot->mutex);
        if (guard.slot->sink_id != guard.id) return;
        released = std::exchange(guard.slot->sink, nullptr);
        guard.slot->sink_id = 0;
    }
}

void AudioCapture::set_chosen_device(const std::optional<std::string>& name) {
    std::optional<std::string> chosen;
    if (name && !name->empty()) chosen = *name;
    {
        std::lock_guard lock(m_state->device.mutex);
        m_state->device.chosen = std::move(chosen);
    }
    auto& lc = m_state->lifecycle;
    std::lock_guard lock(lc.mutex);
    // Only a running stream has a supervisor listening; a starting one may
    // have read the choice already, so it checks again when it answers.
    if (lc.phase == StreamPhase::Starting) lc.choice_changed = true;
    if (lc.phase == StreamPhase::Running && lc.control) lc.control->send(ControlMessage::Reopen);
}

void AudioCapture::set_device_listener(DeviceListener listener) {
    auto shared = std::make_shared<DeviceListener>(std::move(listener));
    std::lock_guard lock(m_state->device.mutex);
    m_state->device.listener = std::move(shared);
}

DeviceChoice AudioCapture::device_choice() const {
    std::lock_guard lock(m_state->device.mutex);
    return {.chosen = m_state->device.chosen, .active = m_state->device.active, .fell_back = m_state->device.fell_back};
}

std::string AudioCapture::active_device_name() const { return active_name_of(*m_state); }

}  // namespace vesk_lib::audio::capture
