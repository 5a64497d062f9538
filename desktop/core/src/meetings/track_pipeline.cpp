/*
 * Turns the audio buffers of a meeting's two tracks, Me and Them, into Opus segment files and
 * journal entries. A buffer enters through accept_buffer, which places it on the track's time
 * line, resamples it to the track rate, cuts it into frames and encodes each into the open
 * segment. Opening and closing a segment only collects events; flush_track_events later writes
 * them to the journal in order and tells the upload hook about closed files. The rotate functions
 * end segments from outside the buffer path. Each track keeps a history of frame levels, which
 * echo_ranges compares to find where Me merely picked up Them.
 */
#include "meetings/track_pipeline.h"

#include <fcntl.h>
#include <opus.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "audio/encoder.h"
#include "logging.h"
#include "meetings/recorder_queue.h"
#include "util/clock.h"

namespace vesk_lib::meetings::segment {
namespace {

using store::Channel;
using store::Entry;

constexpr std::array<std::uint32_t, 10> k_standard_rates = {8000,  11025, 16000, 22050, 24000,
                                                             32000, 44100, 48000, 88200, 96000};
// A measured rate outside this range is a glitch of the clock, not a rate.
constexpr double k_min_measured = 4000.0;
constexpr double k_max_measured = 200000.0;
// Relative deviation above which a window's measured rate counts as wrong: against a rate of
// 48000, anything below 43200 or above 52800.
constexpr double k_rate_off = 0.1;
constexpr double k_rate_agree = 0.05;
// The closest neighbours in the table differ by almost 9 percent (44100 and 48000), so bands of 3
// percent cannot overlap and the order of the table does not matter.
constexpr double k_standard_near = 0.03;
// 16 dB below the loudest Them frame nearby.
constexpr float k_echo_ratio = 0.15848932f;
// Them frames up to this far before or after a Me frame are compared with it, so the two tracks
// need not line up exactly.
constexpr double k_echo_near_ms = 60.0;
constexpr std::size_t k_echo_lead_frames = 5;
constexpr std::size_t k_echo_tail_frames = 5;
constexpr std::uint32_t k_min_echo_ms = 120;

// Whole ms of a time on the track's line, saturating at both ends.
std::uint64_t whole_ms(double ms) {
    // Written as a negation so that NaN also ends up as 0.
    if (!(ms > 0)) return 0;
    // The literal rounds to 2^64 as a double, the first value that no longer fits, so the cast
    // below stays defined. Fractions are cut: 12.9 becomes 12.
    if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
}

// Difference of unsigned times that stops at 0 instead of wrapping when b is later than a.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The floor of 0.000001 keeps log10 away from 0 and makes digital silence -120 dB, the same figure
// log_chunk_stats uses for a segment without packets.
double dbfs(double level) { return 20.0 * std::log10(std::max(level, 0.000001)); }

// Closes the sync handle under the slot's mutex, so a holder of that lock never sees a descriptor
// that is already closed; -1 marks the slot as empty.
void empty_slot(SyncSlot& slot) {
    std::lock_guard lock(slot.mutex);
    if (slot.fd >= 0) ::close(std::exchange(slot.fd, -1));
}

// Forgets the time line, the rate window and samples not yet encoded, so the next buffer anchors
// afresh and is not taken for a stall. The sequence number, source rate and history stay. The
// history must survive: both rotate functions flush after this reset, and the echo check of the
// closed segment reads it then.
void reset_track(TrackWriter& track) {
    track.pcm16k.clear();
    track.clock.reset();
    track.last_t_ms.reset();
    track.window_start_ms.reset();
    track.window_counted = 0;
    track.rate_off = false;
}

void log_chunk_stats(Channel channel, std::uint32_t seq, const OpenSegment& segment) {
    const auto packets = segment.file.packets();
    const double mean = packets > 0 ? dbfs(segment.rms_sum / static_cast<double>(packets)) : -120.0;
    log::debug(k_log_target, k_chunk_stats_line, store::channel_text(channel), seq, packets, segment.voiced,
               k_voiced_frames_needed, dbfs(segment.peak), mean,
               segment.voiced < k_voiced_frames_needed ? k_silent_suffix : std::string_view{});
}

}  // namespace

std::uint64_t timer_ms() {
    const auto now = clock::monotonic_ms();
    return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

void OpusEncoderDeleter::operator()(void* encoder) const { opus_encoder_destroy(static_cast<OpusEncoder*>(encoder)); }

// last_seq is the highest number already used: open_segment counts up first, so the first new file
// gets last_seq + 1. A frame lasts 20 ms, so a seg_ms of 30000 gives 1500 frames, and anything
// under 20 still gives one.
TrackWriter new_track(std::filesystem::path dir, Channel channel, std::uint32_t last_seq, std::uint32_t seg_ms,
                      std::int32_t complexity) {
    TrackWriter track;
    track.dir = std::move(dir);
    track.channel = channel;
    track.seq = last_seq;
    track.frames_per_segment = std::max<std::uint32_t>(1, seg_ms / 20);
    track.complexity = complexity;
    track.pcm16k.reserve(k_track_rate);
    return track;
}

// Switches the track to another source rate; 0 and the current rate change nothing. Resampler
// position and rate window restart because both count samples of the old rate. Samples in pcm16k
// stay, as they are already at the track rate, and the clock is left to the caller.
void set_source_rate(TrackWriter& track, std::uint32_t rate) {
    if (rate == 0 || rate == track.rate) return;
    log::info(k_log_target, k_source_rate_line, store::channel_text(track.channel), rate, track.rate);
    track.rate = rate;
    // Source samples consumed per output sample; 48000 against a track rate of 16000 would give 3.
    track.step = static_cast<double>(rate) / k_track_rate;
    track.position = 0;
    track.prev_sample = 0;
    track.window_start_ms.reset();
    track.window_counted = 0;
    track.rate_off = false;
}

// Snaps a measured rate to a standard one within 3 percent, else rounds it to the nearest 100:
// 47100 becomes 48000, while 52340 is near no standard rate and becomes 52300. The result is at
// least 100, so it can be divided by.
std::uint32_t corrected_rate(double measured) {
    for (auto standard : k_standard_rates)
        if (std::abs(measured / standard - 1.0) < k_standard_near) return standard;
    const double rounded = std::max(100.0, std::round(measured / 100.0) * 100.0);
    if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(rounded);
}

// Measures the real source rate by counting samples against arrival times, and corrects the track
// after two matching windows. t_ms marks the end of a buffer, so the one that opens the first
// window is not counted: its samples came before the window began.
void TrackWriter::check_rate(std::uint64_t t_ms, std::size_t len) {
    if (!window_start_ms) {
        window_start_ms = t_ms;
        window_counted = 0;
        return;
    }
    // A time that runs backwards gives a span of 0, and the window just goes on counting.
    const std::uint64_t span = minus(t_ms, *window_start_ms);
    if (span < k_rate_window_ms) {
        window_counted += len;
        return;
    }
    // For example, 24000 samples over a span of 1000 ms measure as 24000 per second; against a
    // rate of 48000 that is 50 percent off.
    const double measured = static_cast<double>(window_counted + len) * 1000.0 / static_cast<double>(span);
    window_start_ms = t_ms;
    window_counted = 0;
    // Clearing rate_off here means the windows on either side of a glitch cannot count as two in a
    // row.
    if (measured < k_min_measured || measured > k_max_measured) {
        rate_off = false;
        return;
    }
    const bool off = std::abs(measured / rate - 1.0) > k_rate_off;
    const bool was_off = rate_off;
    // Only meaningful when was_off is set, since both are stored together; the condition below
    // tests was_off before it divides by prev.
    const double prev = prev_measured;
    rate_off = off;
    prev_measured = measured;
    // Two windows in a row, about 2 s, agree on a wrong rate.
    if (!(off && was_off && std::abs(measured / prev - 1.0) < k_rate_agree)) return;
    const double avg = (measured + prev) / 2.0;
    const std::uint32_t corrected = corrected_rate(avg);
    log::warn(k_log_target, k_rate_mismatch_line, store::channel_text(channel), rate, avg, corrected);
    set_source_rate(*this, corrected);
    // The rate is already the corrected one here. The clock moves to where this buffer starts at
    // that rate: 960 samples at 24000 ending at 5000 put it at 4960, and accept_buffer then adds
    // the 40 ms.
    clock = static_cast<double>(t_ms) - static_cast<double>(len) * 1000.0 / rate;
}

// Linear interpolation that continues across buffers. Index 0 lies between the last sample of the
// previous buffer and x[0], so no sample ahead is needed. With step 3 and 4 samples it emits at
// positions 0 and 3, then carries 6 - 4 = 2 into the next buffer. On this path x must not be
// empty, because its last sample is kept.
void TrackWriter::resample(std::span<const float> x) {
    if (std::abs(step - 1.0) < 1e-9) {
        pcm16k.insert(pcm16k.end(), x.begin(), x.end());
        return;
    }
    const double len = static_cast<double>(x.size());
    while (position < len) {
        const auto i = static_cast<std::size_t>(position);
        const float a = i == 0 ? prev_sample : x[i - 1];
        const float b = x[i];
        pcm16k.push_back(a + (b - a) * static_cast<float>(position - static_cast<double>(i)));
        position += step;
    }
    position -= len;
    prev_sample = x.back();
}

// Creates the next segment file with its encoder. The number goes up before anything can fail, so
// a failed open does not reuse it. The track's segment, the sync slot and the event are set only
// once everything has succeeded.
Status TrackWriter::open_segment(double frame_start, std::vector<TrackEvent>& events) {
    const std::uint64_t start_ms = whole_ms(frame_start);
    ++seq;
    const std::string name = segment_file_name(channel, seq);
    const auto path = dir / name;
    auto file = SegmentFile::create(path, seq);
    if (!file) return fail(file.error());
    // Only the periodic sync needs the second handle; without it the segment is still written.
    const int second = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Until the slot takes the second handle nothing owns it, so each early return below has to
    // close it.
    auto drop_second = [&] {
        if (second >= 0) ::close(second);
    };

    int err = OPUS_OK;
    std::unique_ptr<void, OpusEncoderDeleter> encoder(
        opus_encoder_create(static_cast<opus_int32>(k_track_rate), 1, OPUS_APPLICATION_VOIP, &err));
    if (err != OPUS_OK || !encoder) {
        drop_second();
        return fail(fmt::format(k_opus_init_error, opus_strerror(err != OPUS_OK ? err : OPUS_ALLOC_FAIL)));
    }
    auto* enc = static_cast<OpusEncoder*>(encoder.get());
    if (int rc = opus_encoder_ctl(enc, OPUS_SET_BITRATE(k_bitrate)); rc != OPUS_OK) {
        drop_second();
        return fail(fmt::format(k_opus_bitrate_error, opus_strerror(rc)));
    }
    if (int rc = opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(complexity)); rc != OPUS_OK) {
        drop_second();
        return fail(fmt::format(k_opus_complexity_error, opus_strerror(rc)));
    }
    {
        // Swaps the handle under the lock and closes one still left from before. If the second
        // open failed, the slot holds -1 and there is nothing to sync.
        std::lock_guard lock(sync_slot->mutex);
        if (sync_slot->fd >= 0) ::close(sync_slot->fd);
        sync_slot->fd = second;
    }
    segment.emplace(OpenSegment{.file = std::move(*file), .encoder = std::move(encoder), .start_ms = start_ms});
    events.push_back({TrackEvent::SegmentOpened{.file = name, .start_ms = start_ms, .seq = seq}});
    return {};
}

// Takes one buffer whose last sample was captured at t_ms. The order matters: a stall is handled
// before the rate check, so that silence is not measured as a low rate, and the rate check comes
// before the clock and the resampler, which both depend on the rate.
Status TrackWriter::accept_buffer(TrackContext& ctx, Channel ch, std::uint64_t t_ms, std::span<const float> samples) {
    short_segments = ctx.window_shown && ctx.window_shown->load();
    std::vector<TrackEvent> events;
    const std::size_t len = samples.size();
    // Reads the rate at each call, so after check_rate has corrected it the same buffer gets its
    // new length. That is why the start is computed again further down.
    const auto length_ms = [&] { return static_cast<double>(len) * 1000.0 / rate; };

    if (last_t_ms) {
        const double start = static_cast<double>(t_ms) - length_ms();
        // Measured from the arrival of the previous buffer. With that at 1000 and a 20 ms buffer
        // now ending at 9000, the silence is 7980 ms. The segment is closed so that no file spans
        // the hole, and the gap entry runs from the end of the audio so far to the start of this
        // buffer.
        if (start - static_cast<double>(*last_t_ms) > k_stall_ms) {
            if (clock) {
                if (auto s = close_segment(*this, events); !s) return s;
                events.push_back({TrackEvent::Stall{.from_ms = whole_ms(*clock), .t_ms = whole_ms(start)}});
            }
            clock = start;
            window_start_ms.reset();
            window_counted = 0;
            rate_off = false;
        }
    }
    last_t_ms = t_ms;

    check_rate(t_ms, len);

    const double start = static_cast<double>(t_ms) - length_ms();
    // A jump forward re-anchors the time line; a buffer that starts early never does.
    if (!clock || start - *clock > k_stall_ms) clock = start;
    // From here the clock advances by sample count, so small jitter in arrival times does not
    // shift the frames.
    const double buffer_end = *clock + length_ms();
    clock = buffer_end;

    if (len > 0) resample(samples);

    std::array<std::int16_t, k_frame_samples> pcm{};
    std::array<std::uint8_t, k_max_packet_bytes> packet{};
    std::size_t at = 0;
    Status status;
    while (pcm16k.size() - at >= k_frame_samples) {
        // Counts back from the end of the buffer over all samples still waiting, including those
        // left by earlier buffers. At 16000 per second, 400 waiting samples and an end of 1000 put
        // the frame at 975.
        const double frame_start =
            buffer_end - static_cast<double>(pcm16k.size() - at) * 1000.0 / static_cast<double>(k_track_rate);
        // Opened only when a full frame is ready, so the segment's start is the time of its first
        // frame.
        if (!segment)
            if (status = open_segment(frame_start, events); !status) break;

        double sum = 0;
        for (std::size_t i = 0; i < k_frame_samples; ++i) {
            // The level is taken from the converted 16-bit samples, so it describes exactly what
            // the encoder gets.
            pcm[i] = audio::capture::to_pcm16(pcm16k[at + i]);
            const float s = static_cast<float>(pcm[i]) / 32767.0f;
            sum += static_cast<double>(s) * s;
        }
        const float rms = static_cast<float>(std::sqrt(sum / static_cast<double>(k_frame_samples)));
        while (!history.empty() && history.front().t + k_history_ms < frame_start) history.pop_front();
        // echo_ranges takes a frame's place among those with the same seq as its time in the file.
        // So there must be one entry per packet, and k_history_ms has to outlast a whole segment,
        // or the ranges would no longer count from its start.
        history.push_back({.t = frame_start, .seq = seq, .rms = rms});
        auto& seg = *segment;
        seg.peak = std::max(seg.peak, rms);
        seg.rms_sum += rms;
        if (rms > k_voiced_rms) {
            ++seg.voiced;
            seg.run = 0;
        } else {
            // Length of the current pause in frames; one voiced frame sets it back to 0.
            ++seg.run;
        }

        const int n = opus_encode(static_cast<OpusEncoder*>(seg.encoder.get()), pcm.data(),
                                  static_cast<int>(k_frame_samples), packet.data(), static_cast<opus_int32>(packet.size()));
        if (n < 0) {
            status = fail(fmt::format(k_opus_encode_error, opus_strerror(n)));
            break;
        }
        if (status = seg.file.add_packet(std::span(packet.data(), static_cast<std::size_t>(n))); !status) break;
        // Advanced only after the packet is written, so a frame that failed stays in pcm16k.
        at += k_frame_samples;

        const auto written = static_cast<std::uint32_t>(seg.file.packets());
        // In short mode a segment ends at the smaller of the two limits, or earlier at a pause
        // once it has enough frames, so cuts tend to fall between words. Otherwise only the
        // configured length ends it.
        const bool ends = short_segments ? (written >= std::min(frames_per_segment, k_short_segment_frames) ||
                                            (written >= k_short_pause_after_frames && seg.run >= k_short_pause_frames))
                                         : written >= frames_per_segment;
        if (ends)
            if (status = close_segment(*this, events); !status) break;
    }
    // The remainder, less than a frame unless the loop broke off, waits for the next buffer.
    pcm16k.erase(pcm16k.begin(), pcm16k.begin() + static_cast<std::ptrdiff_t>(at));
    // What happened before the failure is journaled all the same: a segment
    // closed earlier in this buffer keeps its close line, and one opened is
    // known to the journal, so the stop can close it as recovered.
    Status flushed = flush_track_events(ctx, ch, events);
    // A failure in the frame loop takes precedence over one from the journal.
    return status ? flushed : status;
}

// Finishes the open segment, or does nothing without one. The track lets go of it first, so even
// after a failed finish the next frame opens a new file and a second close is harmless. The close
// event is added only on success; otherwise the journal still shows the segment as open.
Status close_segment(TrackWriter& track, std::vector<TrackEvent>& events) {
    if (!track.segment) return {};
    OpenSegment segment = std::move(*track.segment);
    track.segment.reset();
    auto finished = segment.file.finish();
    empty_slot(*track.sync_slot);
    if (!finished) return finished;
    log_chunk_stats(track.channel, track.seq, segment);
    events.push_back({TrackEvent::SegmentClosed{.dur_ms = segment.file.duration_ms(),
                                                .start_ms = segment.start_ms,
                                                .seq = track.seq,
                                                .silent = segment.voiced < k_voiced_frames_needed}});
    return {};
}

// Writes the events in order and stops at the first failed append. Callers close the segment
// before they flush, so the levels of the whole file are in the history when the echo check runs.
Status flush_track_events(TrackContext& ctx, Channel channel, std::vector<TrackEvent>& events) {
    for (auto& event : events) {
        Status appended;
        if (auto* opened = std::get_if<TrackEvent::SegmentOpened>(&event.value)) {
            appended = store::append_entry(
                *ctx.journal, Entry{Entry::Seg{.t_ms = opened->start_ms, .ch = channel, .seq = opened->seq, .file = opened->file}});
        } else if (auto* closed = std::get_if<TrackEvent::SegmentClosed>(&event.value)) {
            std::optional<std::vector<store::EchoPair>> echo;
            // Silent segments neither refresh the last voiced time of their track nor get an echo
            // check.
            if (!closed->silent) {
                const auto now = timer_ms();
                if (channel == Channel::them) {
                    ctx.last_voiced_them_ms = now;
                } else {
                    ctx.last_voiced_me_ms = now;
                    ctx.loudest_me = 0;
                    // With the check on, a segment without echo gets an empty list; an absent one
                    // means it was not checked.
                    if (ctx.echo_check)
                        echo = recorder::echo_ranges(ctx.track(Channel::me).history, ctx.track(Channel::them).history,
                                                     closed->seq);
                }
            }
            appended = store::append_entry(*ctx.journal, Entry{Entry::Close{.ch = channel,
                                                                             .seq = closed->seq,
                                                                             .dur_ms = closed->dur_ms,
                                                                             .recovered = false,
                                                                             .silent = closed->silent,
                                                                             .echo = std::move(echo)}});
            // The hook hears of a file only after its close entry is in the journal. The journal
            // holds the start as it stands on the track's line, the hook gets it relative to the
            // origin: 4000 with an origin of 1000 becomes 3000, and a start before the origin
            // becomes 0.
            if (appended && ctx.hook)
                ctx.hook->chunk_closed({.meeting_id = ctx.id,
                                        .path = ctx.track(channel).dir / segment_file_name(channel, closed->seq),
                                        .start_ms = minus(closed->start_ms, ctx.origin_ms),
                                        .dur_ms = closed->dur_ms,
                                        .seq = closed->seq,
                                        .ch = channel});
        } else if (auto* stall = std::get_if<TrackEvent::Stall>(&event.value)) {
            appended = store::append_entry(*ctx.journal, Entry{Entry::Gap{.t_ms = stall->t_ms,
                                                                           .from_ms = stall->from_ms,
                                                                           .ch = channel,
                                                                           .why = std::string(k_stall_why)}});
        }
        if (!appended) return appended;
    }
    return {};
}

// Ends one track's segment and journals a gap with the given reason. The close entry is flushed
// first, so it precedes the gap in the journal.
Status rotate_track_segment(TrackContext& ctx, Channel channel, std::string_view why, std::uint64_t t_ms) {
    auto& track = ctx.track(channel);
    std::vector<TrackEvent> events;
    if (auto s = close_segment(track, events); !s) return s;
    reset_track(track);
    std::optional<std::uint64_t> end;
    for (const auto& event : events)
        if (auto* closed = std::get_if<TrackEvent::SegmentClosed>(&event.value)) {
            end = closed->start_ms + closed->dur_ms;
            break;
        }
    if (auto s = flush_track_events(ctx, channel, events); !s) return s;
    // The gap begins where the file's audio ends: start 10000 plus 5000 ms and t_ms 15300 give
    // 15000 to 15300. Without a closed segment, or with t_ms before its end, the gap has length 0
    // at t_ms.
    const std::uint64_t from = end && t_ms >= *end ? *end : t_ms;
    return store::append_entry(*ctx.journal,
                               Entry{Entry::Gap{.t_ms = t_ms, .from_ms = from, .ch = channel, .why = std::string(why)}});
}

// Closes the segments of both tracks without a gap entry and answers the first error met.
Status rotate_segments(TrackContext& ctx) {
    // A failure on Me still closes Them: the stop that follows must find
    // both files finished or measurable, never one still being written.
    Status first;
    for (auto channel : {Channel::me, Channel::them}) {
        auto& track = ctx.track(channel);
        std::vector<TrackEvent> events;
        Status closed = close_segment(track, events);
        reset_track(track);
        Status flushed = flush_track_events(ctx, channel, events);
        if (first && !closed) first = closed;
        if (first && !flushed) first = flushed;
    }
    return first;
}

}  // namespace vesk_lib::meetings::segment

namespace vesk_lib::meetings::recorder {

// Finds the stretches of a Me segment that hold only Them's sound, in ms from the segment's first
// frame. A frame is echo when Them is voiced nearby and Me lies more than 16 dB below it: with a
// Them peak of 0.2 the limit is about 0.032, so a Me level of 0.02 is echo. Louder frames are own
// speech if voiced, else quiet.
std::vector<EchoRange> echo_ranges(const std::deque<segment::FrameStat>& me, const std::deque<segment::FrameStat>& them,
                                   std::uint32_t seq) {
    enum class Kind { echo, own, quiet };
    std::vector<Kind> kinds;
    for (const auto& frame : me) {
        if (frame.seq != seq) continue;
        float them_peak = 0;
        for (const auto& other : them)
            if (std::abs(other.t - frame.t) <= segment::k_echo_near_ms) them_peak = std::max(them_peak, other.rms);
        if (them_peak > segment::k_voiced_rms && frame.rms < them_peak * segment::k_echo_ratio)
            kinds.push_back(Kind::echo);
        else if (frame.rms > segment::k_voiced_rms)
            kinds.push_back(Kind::own);
        else
            kinds.push_back(Kind::quiet);
    }
    std::vector<EchoRange> ranges;
    const std::size_t count = kinds.size();
    std::size_t i = 0;
    while (i < count) {
        if (kinds[i] != Kind::echo) {
            ++i;
            continue;
        }
        const std::size_t s = i;
        std::size_t g = s;
        std::size_t e = s;
        // Only own speech ends a stretch, so quiet frames between echoes are bridged; e remembers
        // the last echo and g the last frame before own speech.
        while (g + 1 < count && kinds[g + 1] != Kind::own) {
            ++g;
            if (kinds[g] == Kind::echo) e = g;
        }
        std::size_t h = 0;
        while (h < segment::k_echo_lead_frames && h < s && kinds[s - h - 1] == Kind::quiet) ++h;
        // Exclusive end, with up to 5 quiet frames after the last echo. At 20 ms a packet, echo
        // from frame 10 to 14 with quiet from 5 to 9 and from 15 to 30 gives s - h = 5 and end =
        // 20, so 100 to 400 ms.
        const std::size_t end = std::min(count, e + std::min(g - e, segment::k_echo_tail_frames) + 1);
        const auto start_ms = static_cast<std::uint32_t>((s - h) * segment::k_packet_ms);
        const auto end_ms = static_cast<std::uint32_t>(end * segment::k_packet_ms);
        if (end_ms - start_ms >= segment::k_min_echo_ms) ranges.push_back({start_ms, end_ms});
        // Frame g + 1 is own speech or the end of the list. The lead of a later range stops at
        // that frame, so ranges come out in order and never overlap.
        i = g + 1;
    }
    return ranges;
}

}  // namespace vesk_lib::meetings::recorder
