#include "audio/live_take.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "audio/encoder.h"
#include "util/thread_entry.h"

namespace vesk_lib::audio::capture {

namespace {

// The pipeline's silence test measures windows of this many samples, every half window.
constexpr std::size_t k_gate_window = 320;
constexpr std::size_t k_gate_hop = k_gate_window / 2;

// The worker wakes once this much of the take is queued rather than at every
// block: a page of the stream holds seconds of audio, so the file on disk is
// no further behind, and fewer wakes cost the recording less. What is queued
// at the release is encoded before the take is kept: a twentieth of a second
// of it costs the release a fraction of a millisecond, a fifth of a second
// up to three.
constexpr std::uint32_t k_batch_per_second = 20;

constexpr std::string_view k_spoiled_error = "the take changed while it was recorded";

}  // namespace

LiveTake::LiveTake(std::uint32_t sample_rate, TakeSinkOpener opener)
    : m_rate(sample_rate),
      m_batch(std::max<std::size_t>(1, sample_rate / k_batch_per_second)),
      m_opener(std::move(opener)),
      m_worker(threads::guarded_entry([this] { run(); })) {}

LiveTake::~LiveTake() {
    if (!m_worker.joinable()) return;
    {
        std::lock_guard lock(m_mutex);
        m_ending = true;
    }
    m_cv.notify_one();
    m_worker.join();
}

void LiveTake::feed(std::span<const float> mono) {
    if (mono.empty()) return;
    bool wake;
    {
        std::lock_guard lock(m_mutex);
        m_queued.insert(m_queued.end(), mono.begin(), mono.end());
        wake = m_queued.size() >= m_batch;
    }
    if (wake) m_cv.notify_one();
}

void LiveTake::spoil() {
    std::lock_guard lock(m_mutex);
    m_spoiled = true;
}

void LiveTake::run() {
    TakeStreamEncoder encoder(m_rate);
    std::size_t written = 0;
    bool sink_opened = false;
    // Complete pages go to the sink at once; a failed write is the sink's to
    // report when it is kept, while the stream goes on in memory.
    auto write_pages = [&] {
        const auto bytes = encoder.stream();
        if (bytes.size() == written) return;
        if (!sink_opened) {
            sink_opened = true;
            if (m_opener) m_sink = m_opener();
        }
        if (m_sink) (void)m_sink->write(bytes.subspan(written));
        written = bytes.size();
    };

    Status status = encoder.push({});
    if (status) write_pages();
    std::vector<float> batch;
    for (;;) {
        bool ending;
        bool finishing;
        {
            std::unique_lock lock(m_mutex);
            m_cv.wait(lock, [&] { return m_ending || m_queued.size() >= m_batch; });
            batch.swap(m_queued);
            m_queued.clear();
            ending = m_ending;
            finishing = m_finishing && !m_spoiled;
        }
        if (status && !batch.empty()) {
            status = encoder.push(batch);
            measure(batch);
            m_fed += batch.size();
            write_pages();
        }
        if (ending) {
            if (finishing && status) {
                status = encoder.finish();
                if (status) {
                    write_pages();
                    m_stream = encoder.take_stream();
                }
            }
            break;
        }
    }
    m_status = std::move(status);
}

void LiveTake::measure(std::span<const float> mono) {
    // The windows of the pipeline's peak level, summed in the same order.
    m_window.insert(m_window.end(), mono.begin(), mono.end());
    std::size_t start = 0;
    for (; start + k_gate_window <= m_window.size(); start += k_gate_hop) {
        float sum = 0.0f;
        for (std::size_t i = start; i < start + k_gate_window; ++i) sum += m_window[i] * m_window[i];
        const float rms = std::sqrt(sum / static_cast<float>(k_gate_window));
        m_peak = std::max(m_peak, rms);
        m_peak_measured = true;
    }
    m_window.erase(m_window.begin(), m_window.begin() + static_cast<std::ptrdiff_t>(start));

    // The speech gate's frames, one after the other.
    const std::uint32_t n = vad::frame_length(m_rate);
    if (n == 0) return;
    for (float s : mono) {
        m_frame.push_back(s);
        if (m_frame.size() < n) continue;
        ++m_frames;
        if (vad::frame_is_voiced(m_frame)) ++m_voiced;
        m_frame.clear();
    }
}

void LiveTake::close_soon() {
    {
        std::lock_guard lock(m_mutex);
        m_ending = true;
        m_finishing = true;
    }
    m_cv.notify_one();
}

Result<FinishedTake> LiveTake::finish() {
    if (!m_worker.joinable()) return fail(std::string(k_spoiled_error));
    close_soon();
    m_worker.join();
    bool spoiled;
    {
        std::lock_guard lock(m_mutex);
        spoiled = m_spoiled;
    }
    if (spoiled) return fail(std::string(k_spoiled_error));
    if (!m_status) return fail(m_status.error());

    FinishedTake done;
    done.stream = std::move(m_stream);
    done.sink = std::move(m_sink);
    if (m_peak_measured) done.gate.peak = m_peak;
    done.gate.speech = vad::speech_stats(m_frames, m_voiced);
    done.samples = m_fed;
    return done;
}

}  // namespace vesk_lib::audio::capture
