#pragma once
// A take encoded while it is recorded. The capture hands every block of the
// running take to a LiveTake, which encodes it on a worker thread of its own
// into the take stream (TakeStreamEncoder) and writes each page to a sink,
// the saved take file, as soon as the page is complete: a program killed
// mid-take leaves a file that decodes up to its last complete page (the
// worker encodes in batches of a twentieth of a second, well within a
// page). The worker also measures the speech gate's values as the samples
// pass, so at the release only the last frames, the closing pages and the
// sync are left.
//
// The stream and the gate's values equal what encode_ogg_opus, the pipeline's
// peak level and detect_speech give for the whole take, as long as the take
// grew only by appending at one rate; a take changed otherwise is spoiled
// and its caller encodes the samples it has instead.
//
// Threading: feed(), spoil() and close_soon() are safe from any thread and
// only take a short lock (feed is called from the input callback under the
// take's lock); finish() and the destructor are called by the one owner, once.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "audio/vad.h"
#include "util/result.h"

namespace vesk_lib::audio::capture {

// Where the stream's pages go as they complete. Called on the worker thread.
class TakeSink {
public:
    // A sink destroyed without keep() removes what it wrote.
    virtual ~TakeSink() = default;
    virtual Status write(std::span<const std::uint8_t> bytes) = 0;
    // Makes what was written durable under the take's final name and
    // answers that path; an error when a write failed or the sync did.
    virtual Result<std::filesystem::path> keep() = 0;
};

// Opens the sink of a new take; null when none can be opened (the take is
// then encoded in memory only).
using TakeSinkOpener = std::function<std::unique_ptr<TakeSink>()>;

// The speech gate's values over the whole take.
struct TakeGate {
    // The highest RMS of the 320-sample windows every 160 samples; absent
    // for a take shorter than one window, whose peak the caller measures.
    std::optional<float> peak;
    vad::SpeechStats speech;
};

struct FinishedTake {
    std::vector<std::uint8_t> stream;  // the whole take stream
    std::unique_ptr<TakeSink> sink;    // holds every byte of `stream`; null when none was opened
    TakeGate gate;
    std::size_t samples = 0;           // how many samples were fed
};

class LiveTake {
public:
    // The worker opens the sink itself, so no file is touched on the caller's thread.
    LiveTake(std::uint32_t sample_rate, TakeSinkOpener opener);
    ~LiveTake();
    LiveTake(const LiveTake&) = delete;
    LiveTake& operator=(const LiveTake&) = delete;

    // Appends samples of the take. Copies them, and wakes the worker once a
    // batch of a twentieth of a second is queued; never waits for it.
    void feed(std::span<const float> mono);
    // The take was changed other than by appending (a rate change resampled
    // it): finish() fails from now on.
    void spoil();
    std::uint32_t sample_rate() const { return m_rate; }

    // Asks the worker to close the stream once it has encoded what was fed,
    // without waiting for it: the last pages and their sync start at the
    // stop, while the caller goes on. Nothing may be fed afterwards.
    void close_soon();
    // Waits for the worker to encode what was fed, closes the stream and
    // answers it; an error when spoiled or when encoding failed.
    Result<FinishedTake> finish();

private:
    void run();
    // Measures the gate over samples that follow those measured before.
    void measure(std::span<const float> mono);

    const std::uint32_t m_rate;
    const std::size_t m_batch;  // queued samples that wake the worker
    TakeSinkOpener m_opener;

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<float> m_queued;
    bool m_ending = false;   // finish() or the destructor asked the worker to end
    bool m_spoiled = false;
    bool m_finishing = false;  // the worker closes the stream before it ends

    // The worker's own, read by finish() after the join.
    Status m_status;
    std::vector<std::uint8_t> m_stream;
    std::unique_ptr<TakeSink> m_sink;
    std::size_t m_fed = 0;
    std::vector<float> m_window;      // samples from the next peak window's start on
    float m_peak = 0.0f;
    bool m_peak_measured = false;
    std::vector<float> m_frame;       // samples of the speech frame being filled
    std::uint64_t m_frames = 0;
    std::uint64_t m_voiced = 0;

    std::thread m_worker;  // last: it starts once every member above exists
};

}  // namespace vesk_lib::audio::capture
