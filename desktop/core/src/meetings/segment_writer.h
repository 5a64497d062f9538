#pragma once
// The segment writer: the body of the "meeting-writer" thread, the one
// reader of a meeting's writer queue. Sample buffers go to their track's
// encoding pipeline; every 100 ms it publishes both levels, recomputes the
// warnings, journals new ones and stops the meeting by itself after a long
// silence or at the maximum length. Its stop sequence closes both tracks,
// journals the stop, tells the uploader and publishes the final state.
//
// The loop's steps are a class of their own so that tests drive it one
// message and one tick at a time on a manual clock:
//   SegmentWriter writer(std::move(state));
//   writer.start();
//   writer.handle(Samples{...});   // then clock->advance(100ms); writer.on_timeout();
//
// Threading: a SegmentWriter is used by one thread. It takes the recorder's
// state lock to change or publish the state, and calls the sink's
// on_meeting_state while holding it, so a sink never calls back into the
// recorder.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "meetings/journal.h"
#include "meetings/recorder_queue.h"
#include "meetings/track_pipeline.h"
#include "util/json.h"

namespace vesk_lib::meetings::recorder {

inline constexpr std::string_view k_log_target = "vesk_lib::meetings::recorder";

// Warning codes.
inline constexpr std::string_view k_me_dead = "me_dead";
inline constexpr std::string_view k_them_dead = "them_dead";
inline constexpr std::string_view k_me_silent = "me_silent";
inline constexpr std::string_view k_them_silent = "them_silent";
inline constexpr std::string_view k_me_unheard = "me_unheard";
inline constexpr std::string_view k_call_seems_over = "call_seems_over";
inline constexpr std::string_view k_max_length_soon = "max_length_soon";

// Stop reasons.
inline constexpr std::string_view k_reason_user = "user";
inline constexpr std::string_view k_reason_dropped = "dropped";
inline constexpr std::string_view k_reason_error = "error";
inline constexpr std::string_view k_reason_silence = "silence";
inline constexpr std::string_view k_reason_max_length = "max_length";

inline constexpr std::string_view k_dropped_line = "[meetings] {} buffers dropped (queue full)";
inline constexpr std::string_view k_unheard_line =
    "[meetings] me: no voiced chunk for {} s while Them talks (loudest 100 ms {:.1f} dBFS): the user may be "
    "speaking into another microphone";
inline constexpr std::string_view k_write_failed_line = "[meetings] write failed, stopping: {}";
inline constexpr std::string_view k_final_flush_line = "[meetings] final flush failed: {}";
inline constexpr std::string_view k_stop_append_line = "[meetings] could not write stop: {}";
inline constexpr std::string_view k_left_open_line =
    "[meetings] could not close every segment, the meeting stays interrupted: {}";
inline constexpr std::string_view k_ended_line = "[meetings] meeting {} ended ({})";

inline constexpr std::string_view k_unheard_diag_kind = "meetings";
inline constexpr std::string_view k_unheard_diag_title = "we can't hear you: no Me voice while Them talks";
inline constexpr std::string_view k_unheard_diag_frame = "meetings::recorder";
inline constexpr std::string_view k_unheard_diag_message = "meeting {}, {} s without a voiced Me chunk, Me peak {:.1f} dBFS";

inline constexpr std::chrono::milliseconds k_tick{100};
inline constexpr std::uint64_t k_dead_ms = 3000;
inline constexpr float k_loud_level = 0.005f;
inline constexpr std::uint64_t k_call_over_ms = 120000;
inline constexpr std::uint64_t k_max_length_warning_ms = 900000;
// A call stops after at most 3 minutes of silence on both sides, whatever the setting.
inline constexpr std::uint64_t k_call_silence_cap_ms = 180000;

// The published state of a recording ("meeting-state").
struct MeetingStateEvent {
    std::string id;
    store::RecorderState state = store::RecorderState::idle;
    std::string title;
    store::MeetingKind kind = store::MeetingKind::call;
    std::uint64_t elapsed_ms = 0;
    std::uint64_t started_ms = 0;
    std::vector<std::string> warnings;  // ascending byte order
    std::optional<std::string> reason;
};

// The two track levels of one tick ("meeting-levels").
struct MeetingLevels {
    std::string id;
    float me = 0;
    float them = 0;
    std::uint64_t elapsed_ms = 0;
};

Json ser_field_warnings(const std::vector<std::string>& warnings);
// Keys in the order id, state, title, kind, elapsed_ms, started_ms, warnings, reason (only when set).
Json ser_state_event(const MeetingStateEvent& event);
// Keys id, me, them, elapsed_ms; a level that is not finite is null.
Json ser_levels(const MeetingLevels& levels);

// Where a recording's states and levels go; both are called on the writer thread.
class RecorderSink {
public:
    virtual ~RecorderSink() = default;
    // Called while the recorder's state lock is held.
    virtual void on_meeting_state(const MeetingStateEvent& event) = 0;
    virtual void on_meeting_levels(const MeetingLevels& levels) = 0;
};

// The recorder's state, shared by the handle and the writer thread.
struct SharedRecorderState {
    mutable std::mutex mutex;
    store::RecorderState state = store::RecorderState::recording;
};

struct WriterState {
    segment::TrackContext tracks;
    std::unique_ptr<store::IndexFile> journal;
    // Keeps the queue open for as long as the writer runs; only Stop ends it.
    std::optional<MeetingTap> tap;
    std::shared_ptr<std::atomic<std::uint64_t>> dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::string title;
    store::MeetingKind kind = store::MeetingKind::call;
    std::shared_ptr<RecorderSink> sink;
    std::shared_ptr<SharedRecorderState> shared_state = std::make_shared<SharedRecorderState>();
    std::uint64_t auto_stop_ms = 300000;
    std::uint64_t max_length_ms = 14400000;
    std::uint64_t silence_ms = 30000;
    std::uint64_t unheard_ms = 60000;
    std::uint64_t started_ms = 0;
    bool in_person = false;
};

using WarningSet = std::set<std::string_view>;

// Under the recorder's lock: reads the state and hands the event to the sink.
void publish_state(const WriterState& writer, const WarningSet& warnings, std::uint64_t elapsed_ms,
                   std::optional<std::string_view> reason);

class SegmentWriter {
public:
    explicit SegmentWriter(WriterState state);

    // Publishes the first state and starts the tick clock.
    void start();
    // One message of the queue, then the tick check unless it was a
    // discarded sample buffer.
    void handle(WriterMsg msg);
    // A wait that ended without a message.
    void on_timeout();
    // How long the next wait for a message may last.
    std::chrono::milliseconds wait_time() const;
    bool finished() const { return m_finished; }

    const WriterState& state() const { return m_state; }

private:
    struct Accumulator {
        double sum_sq = 0;
        std::uint64_t count = 0;
    };

    std::uint64_t elapsed(std::uint64_t now) const;
    void tick_check();
    void tick(std::uint64_t now);
    void pause();
    void resume();
    void write_failure(const std::string& error);
    // Journals a recovered close, with the length its file holds, for every
    // segment the journal shows open after the tracks were closed.
    Status close_left_open();
    void stop_sequence(std::string_view reason);
    void clear_accumulators();

    WriterState m_state;
    bool m_finished = false;
    bool m_paused = false;
    std::uint64_t m_pause_at_ms = 0;
    std::uint64_t m_paused_total_ms = 0;
    // Every time below, but for the wall-clock entries, is on segment::timer_ms(),
    // so a step of the wall clock neither holds the ticks up nor fires them.
    std::int64_t m_origin_timer_ms = 0;
    std::uint64_t m_deadline_ms = 0;
    Accumulator m_me;
    Accumulator m_them;
    std::uint64_t m_last_me_buffer_ms = 0;
    std::uint64_t m_last_them_buffer_ms = 0;
    std::uint64_t m_last_nonzero_me_ms = 0;
    std::uint64_t m_last_nonzero_them_ms = 0;
    bool m_them_ever_nonzero = false;
    std::uint64_t m_last_loud_me_ms = 0;
    std::uint64_t m_last_loud_them_ms = 0;
    WarningSet m_published;
    std::uint64_t m_dropped_seen = 0;
};

// The thread body: runs the writer until its stop sequence has ended.
void writer_loop(WriterState state, WriterReceiver receiver);

}  // namespace vesk_lib::meetings::recorder
