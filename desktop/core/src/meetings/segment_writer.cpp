/*
 * Turns the messages of one recording into track segments, journal entries and published events.
 * writer_loop() waits for a message or a timeout, and both paths lead to the same deadline check.
 * Buffers fill the accumulators and arrival times, from which tick() derives levels, warnings and
 * automatic stops; start() has to run first, because it sets the timers that tick() compares
 * against. User stops, limits and write errors all go through stop_sequence(), which alone sets
 * m_finished and so ends the loop.
 */
#include "meetings/segment_writer.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "meetings/store.h"
#include "reporting/diagnostics.h"
#include "logging.h"
#include "util/clock.h"

namespace vesk_lib::meetings::recorder {
namespace {

using store::Entry;
using store::RecorderState;

// Wall time, for what the journal and the diagnostics record.
std::uint64_t wall_ms() { return message_time_ms(); }
// Monotonic time, for every timer of the loop.
std::uint64_t timer_ms() { return segment::timer_ms(); }

// Stops at 0: a plain unsigned 5 - 8 would wrap to a huge number and look like a timer that
// expired long ago.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

store::Channel journal_channel(Channel channel) {
    return channel == Channel::Me ? store::Channel::me : store::Channel::them;
}

Json level_json(float level) { return std::isfinite(level) ? Json(level) : Json(nullptr); }

}  // namespace

Json ser_field_warnings(const std::vector<std::string>& warnings) {
    Json out = Json::array();
    for (const auto& w : warnings) out.push_back(w);
    return out;
}

Json ser_state_event(const MeetingStateEvent& event) {
    Json out = Json::object();
    out["id"] = event.id;
    out["state"] = store::recorder_state_text(event.state);
    out["title"] = event.title;
    out["kind"] = store::meeting_kind_text(event.kind);
    out["elapsed_ms"] = event.elapsed_ms;
    out["started_ms"] = event.started_ms;
    out["warnings"] = ser_field_warnings(event.warnings);
    if (event.reason) out["reason"] = *event.reason;
    return out;
}

Json ser_levels(const MeetingLevels& levels) {
    Json out = Json::object();
    out["id"] = levels.id;
    out["me"] = level_json(levels.me);
    out["them"] = level_json(levels.them);
    out["elapsed_ms"] = levels.elapsed_ms;
    return out;
}

// Takes the state lock itself, and std::mutex is not recursive, so a caller must have released it.
// The set iterates in ascending order, which gives the event its sorted warnings.
void publish_state(const WriterState& writer, const WarningSet& warnings, std::uint64_t elapsed_ms,
                   std::optional<std::string_view> reason) {
    std::lock_guard lock(writer.shared_state->mutex);
    MeetingStateEvent event{.id = writer.tracks.id,
                            .state = writer.shared_state->state,
                            .title = writer.title,
                            .kind = writer.kind,
                            .elapsed_ms = elapsed_ms,
                            .started_ms = writer.started_ms,
                            .warnings = {warnings.begin(), warnings.end()},
                            .reason = reason ? std::optional<std::string>(*reason) : std::nullopt};
    if (writer.sink) writer.sink->on_meeting_state(event);
}

// The tracks borrow the journal through a raw pointer; m_state.journal keeps ownership and has to
// stay in place while they are used.
SegmentWriter::SegmentWriter(WriterState state) : m_state(std::move(state)) {
    m_state.tracks.journal = m_state.journal.get();
}

void SegmentWriter::start() {
    const auto now = timer_ms();
    // The time already recorded (before an interruption, for a continued
    // meeting) carries over onto the monotonic line.
    const auto before = static_cast<std::int64_t>(minus(wall_ms(), m_state.tracks.origin_ms));
    // Signed, because the origin can lie before the zero of the monotonic clock: with now = 5000
    // and 60000 ms already recorded it is -55000, and elapsed(5000) gives 60000.
    m_origin_timer_ms = static_cast<std::int64_t>(now) - before;
    m_last_me_buffer_ms = now;
    m_state.tracks.last_voiced_me_ms = now;
    m_published.clear();
    m_dropped_seen = 0;
    publish_state(m_state, {}, elapsed(now), std::nullopt);
    m_deadline_ms = now + k_tick.count();
    // Starting these at 0 would make the first tick see a silence as long as the clock's whole
    // reading, and warn or stop at once.
    m_last_loud_me_ms = m_last_loud_them_ms = m_last_nonzero_me_ms = m_last_them_buffer_ms = m_last_nonzero_them_ms =
        now;
    m_them_ever_nonzero = false;
    m_paused = false;
    m_paused_total_ms = 0;
    clear_accumulators();
}

std::chrono::milliseconds SegmentWriter::wait_time() const {
    return std::chrono::milliseconds(std::max<std::uint64_t>(1, minus(m_deadline_ms, timer_ms())));
}

// Recorded time without pauses; during a pause the reading is frozen at m_pause_at_ms. With origin
// 0, a pause at 10000 and a resume at 25000, it gives 10000 throughout the pause and 15000 at
// 30000.
std::uint64_t SegmentWriter::elapsed(std::uint64_t now) const {
    const std::int64_t since = static_cast<std::int64_t>(m_paused ? m_pause_at_ms : now) - m_origin_timer_ms;
    return minus(since > 0 ? static_cast<std::uint64_t>(since) : 0, m_paused_total_ms);
}

void SegmentWriter::clear_accumulators() { m_me = m_them = {}; }

void SegmentWriter::handle(WriterMsg msg) {
    if (m_finished) return;
    if (auto* samples = std::get_if<Samples>(&msg)) {
        if (samples->samples.empty() || m_paused) return;
        const bool me = samples->channel == Channel::Me;
        // The timers count from when the buffer arrived; its t_ms is wall
        // time, kept for the track's time line.
        const auto arrived = timer_ms();
        (me ? m_last_me_buffer_ms : m_last_them_buffer_ms) = arrived;
        // A NaN is not zero either: the source delivered something.
        const bool nonzero = std::ranges::any_of(samples->samples, [](float v) { return !(v == 0.0f); });
        if (nonzero) {
            if (me) {
                m_last_nonzero_me_ms = arrived;
            } else {
                m_last_nonzero_them_ms = arrived;
                // Stays set until the next resume(), so silence after Them has once delivered
                // sound does not count as them_silent.
                m_them_ever_nonzero = true;
            }
        }
        auto& acc = me ? m_me : m_them;
        for (float v : samples->samples) {
            // One NaN sample makes the whole level NaN; the loudness comparisons in tick() are
            // then false.
            const float sq = v * v;
            acc.sum_sq += sq;
        }
        acc.count += samples->samples.size();
        const auto channel = journal_channel(samples->channel);
        if (auto s = m_state.tracks.track(channel).accept_buffer(m_state.tracks, channel, samples->t_ms, samples->samples);
            !s) {
            write_failure(s.error());
            return;
        }
    } else if (auto* rate = std::get_if<Rate>(&msg)) {
        segment::set_source_rate(m_state.tracks.track(journal_channel(rate->channel)), rate->rate);
    } else if (auto* note = std::get_if<SourceNote>(&msg)) {
        if (auto s = segment::rotate_track_segment(m_state.tracks, journal_channel(note->channel), note->text, note->t_ms);
            !s) {
            write_failure(s.error());
            return;
        }
    } else if (std::holds_alternative<Pause>(msg)) {
        pause();
    } else if (std::holds_alternative<Resume>(msg)) {
        resume();
    } else if (auto* lang = std::get_if<Lang>(&msg)) {
        // On replay the language applies to segments journaled after this entry; one already open
        // keeps the language it began with.
        if (auto s = store::append_entry(*m_state.journal, Entry{Entry::Lang{.t_ms = wall_ms(), .lang = lang->language}});
            !s) {
            write_failure(s.error());
            return;
        }
    } else if (auto* stop = std::get_if<Stop>(&msg)) {
        stop_sequence(stop->reason);
        return;
    }
    // pause() and resume() can fail to write and thereby finish the meeting, hence the second look
    // at m_finished.
    if (!m_finished) tick_check();
}

void SegmentWriter::on_timeout() {
    if (!m_finished) tick_check();
}

void SegmentWriter::tick_check() {
    const auto now = timer_ms();
    if (now < m_deadline_ms) return;
    tick(now);
}

void SegmentWriter::tick(std::uint64_t now) {
    const std::uint64_t elapsed_ms = elapsed(now);
    auto level = [](const Accumulator& acc) {
        // Root mean square: 0.5 and -0.5 give sqrt(0.5 / 2) = 0.5. Without samples the level is 0,
        // which avoids the NaN of 0 / 0.
        return acc.count == 0 ? 0.0f : static_cast<float>(std::sqrt(acc.sum_sq / static_cast<double>(acc.count)));
    };
    const float me = level(m_me);
    const float them = level(m_them);
    auto& ctx = m_state.tracks;
    if (!m_paused && me > ctx.loudest_me) ctx.loudest_me = me;
    if (m_state.sink) m_state.sink->on_meeting_levels({.id = ctx.id, .me = me, .them = them, .elapsed_ms = elapsed_ms});
    // Counted from now and not from the old deadline, so a late tick causes no burst: one due at
    // 1000 that runs at 1250 sets the next to 1350.
    m_deadline_ms = now + k_tick.count();
    // While paused, levels still go out, but warnings stay as published and no automatic stop
    // applies.
    if (m_paused) {
        clear_accumulators();
        return;
    }

    if (const auto dropped = m_state.dropped->load(); dropped != m_dropped_seen) {
        m_dropped_seen = dropped;
        log::warn(k_log_target, k_dropped_line, dropped);
    }

    if (me > k_loud_level) m_last_loud_me_ms = now;
    if (them > k_loud_level) m_last_loud_them_ms = now;
    const bool call = !m_state.in_person;
    WarningSet warnings;
    // Dead means no buffers, silent means none with a nonzero sample. A Me source that stops
    // delivering is dead after 3 s and, with the default silence_ms, also silent after 30 s.
    if (minus(now, m_last_me_buffer_ms) >= k_dead_ms) warnings.insert(k_me_dead);
    if (call && minus(now, m_last_them_buffer_ms) >= k_dead_ms) warnings.insert(k_them_dead);
    if (minus(now, m_last_nonzero_me_ms) >= m_state.silence_ms) warnings.insert(k_me_silent);
    if (call && !m_them_ever_nonzero && minus(now, m_last_nonzero_them_ms) >= m_state.silence_ms)
        warnings.insert(k_them_silent);
    // Me delivers sound but no voice while Them spoke recently. With the default 60 s, Me last
    // voiced at 10 s and Them at 65 s, this holds at 70 s. resume() empties last_voiced_them_ms,
    // so Them has to speak again first.
    if (call && !warnings.contains(k_me_dead) && !warnings.contains(k_me_silent) &&
        minus(now, ctx.last_voiced_me_ms) >= m_state.unheard_ms && ctx.last_voiced_them_ms &&
        minus(now, *ctx.last_voiced_them_ms) < m_state.unheard_ms)
        warnings.insert(k_me_unheard);
    if (call && minus(now, m_last_loud_them_ms) >= k_call_over_ms) warnings.insert(k_call_seems_over);
    // Added on the left, because subtracting from a maximum below 15 minutes would wrap. With the
    // default 4 hours it holds from 3 h 45 min.
    if (elapsed_ms + k_max_length_warning_ms >= m_state.max_length_ms) warnings.insert(k_max_length_soon);

    // A warning that goes away is published too, but only new codes are journaled, so one that
    // clears and returns is journaled again. The comparisons need the old set, so m_published is
    // replaced after them.
    if (warnings != m_published) {
        const auto wall = wall_ms();
        if (warnings.contains(k_me_unheard) && !m_published.contains(k_me_unheard)) {
            const std::uint64_t secs = minus(now, ctx.last_voiced_me_ms) / 1000;
            // The floor keeps log10 away from 0 and puts total silence at -120 dB.
            const double db = 20.0 * std::log10(std::max(static_cast<double>(ctx.loudest_me), 0.000001));
            log::warn(k_log_target, k_unheard_line, secs, db);
            diagnostics::record(k_unheard_diag_kind, k_unheard_diag_title, k_unheard_diag_frame,
                                fmt::format(k_unheard_diag_message, ctx.id, secs, db), true,
                                static_cast<std::int64_t>(wall));
        }
        for (auto code : warnings)
            if (!m_published.contains(code))
                // A lost warning line costs only the record of the warning, never the recording.
                (void)store::append_entry(*m_state.journal, Entry{Entry::Warn{.t_ms = wall, .what = std::string(code)}});
        m_published = warnings;
        publish_state(m_state, m_published, elapsed_ms, std::nullopt);
    }

    // With the defaults a call stops after 180 s and an in-person meeting after 300 s. A setting
    // of 0 turns this stop off for both, since the minimum is then 0.
    const std::uint64_t limit = m_state.in_person ? m_state.auto_stop_ms
                                                  : std::min(m_state.auto_stop_ms, k_call_silence_cap_ms);
    if (limit > 0 && minus(now, m_last_loud_me_ms) >= limit && minus(now, m_last_loud_them_ms) >= limit) {
        stop_sequence(k_reason_silence);
        return;
    }
    // elapsed_ms leaves pauses out, so they do not use up the maximum length.
    if (elapsed_ms >= m_state.max_length_ms) {
        stop_sequence(k_reason_max_length);
        return;
    }
    clear_accumulators();
}

void SegmentWriter::pause() {
    m_pause_at_ms = timer_ms();
    Status status = segment::rotate_segments(m_state.tracks);
    if (status) status = store::append_entry(*m_state.journal, Entry{Entry::Pause{.t_ms = wall_ms()}});
    m_paused = true;
    publish_state(m_state, m_published, elapsed(m_pause_at_ms), std::nullopt);
    // Handled last, once m_paused is set, so that the final event carries the elapsed time at
    // which the pause began.
    if (!status) write_failure(status.error());
}

void SegmentWriter::resume() {
    const auto now = timer_ms();
    const std::uint64_t gap = m_paused ? minus(now, m_pause_at_ms) : 0;
    auto& ctx = m_state.tracks;
    ctx.last_voiced_me_ms = now;
    ctx.last_voiced_them_ms.reset();
    ctx.loudest_me = 0;
    m_paused_total_ms += gap;
    m_paused = false;
    publish_state(m_state, m_published, elapsed(timer_ms()), std::nullopt);
    const auto appended = store::append_entry(*m_state.journal, Entry{Entry::Resume{.t_ms = wall_ms()}});
    // Otherwise the pause would count as silence: after 4 minutes of it, the next tick would find
    // both sides past the 180 s cap and stop the call.
    m_last_loud_me_ms = m_last_loud_them_ms = m_last_nonzero_me_ms = m_last_them_buffer_ms = m_last_me_buffer_ms =
        m_last_nonzero_them_ms = now;
    m_them_ever_nonzero = false;
    clear_accumulators();
    if (!appended) write_failure(appended.error());
}

// stop_sequence() may meet the same error again, but it logs its own failures and does not come
// back here, so this cannot recurse.
void SegmentWriter::write_failure(const std::string& error) {
    log::error(k_log_target, k_write_failed_line, error);
    stop_sequence(k_reason_error);
}

// Judges by the journal as read back, not by the tracks' own state. The Me track's directory
// serves as the folder of the whole meeting. An error returned here keeps stop_sequence() from
// writing the stop entry.
Status SegmentWriter::close_left_open() {
    const std::filesystem::path& folder = m_state.tracks.track(store::Channel::me).dir;
    auto entries = store::read_index(folder);
    if (!entries) return fail(entries.error());
    const store::MeetingReplay replay = store::replay_index(*entries);
    if (std::ranges::all_of(replay.segments, &store::ReplayedSegment::closed)) return {};
    // Benchmarks run without an uploader; the recovered closes are journaled all the same.
    uploader::UploaderHook unheard{folder.parent_path()};
    uploader::UploaderHook& hook = m_state.tracks.hook ? *m_state.tracks.hook : unheard;
    auto recovered = store::recover_open_segments(folder, m_state.tracks.id, replay, *m_state.journal, hook);
    if (!recovered) return fail(recovered.error());
    return {};
}

// Failures are logged and not returned, so the sequence reaches m_finished even when nothing can
// be written any more.
void SegmentWriter::stop_sequence(std::string_view reason) {
    {
        std::lock_guard lock(m_state.shared_state->mutex);
        if (m_state.shared_state->state != RecorderState::stopped) m_state.shared_state->state = RecorderState::stopping;
    }
    if (auto s = segment::rotate_segments(m_state.tracks); !s) log::error(k_log_target, k_final_flush_line, s.error());
    // A stop line is written only once every segment of the journal is
    // closed: the uploader waits for each one, and a stopped meeting is never
    // recovered again. If that cannot be made true, the meeting is left
    // interrupted, for the user to finish or continue.
    if (auto closed = close_left_open(); !closed) {
        log::error(k_log_target, k_left_open_line, closed.error());
    } else if (auto s = store::append_entry(*m_state.journal,
                                            Entry{Entry::Stop{.t_ms = wall_ms(), .reason = std::string(reason)}});
               !s) {
        log::error(k_log_target, k_stop_append_line, s.error());
    }
    const auto now = timer_ms();
    if (m_state.tracks.hook) m_state.tracks.hook->finished(m_state.tracks.id);
    {
        // The lock must end with this block, because publish_state() below takes it again.
        std::lock_guard lock(m_state.shared_state->mutex);
        m_state.shared_state->state = RecorderState::stopped;
    }
    log::info(k_log_target, k_ended_line, m_state.tracks.id, reason);
    publish_state(m_state, {}, elapsed(now), reason);
    m_finished = true;
    // Nothing more is written, and the queue closes once the writer's end goes.
    m_state.tap.reset();
}

void writer_loop(WriterState state, WriterReceiver receiver) {
    SegmentWriter writer(std::move(state));
    writer.start();
    while (!writer.finished()) {
        if (auto msg = receiver.recv_for(writer.wait_time()))
            writer.handle(std::move(*msg));
        else
            writer.on_timeout();
    }
}

}  // namespace vesk_lib::meetings::recorder
