#pragma once
// The encoding pipeline of one meeting track: time-stamped mono buffers at
// whatever rate the source delivers become 20 ms Opus packets at 16 kHz in
// the track's segment files, with the journal entries that say where each
// segment begins and ends and where the source stalled.
//
// The pipeline keeps a time line per track, checks that the source really
// delivers the rate it announced (a driver that lies about it would
// otherwise stretch or squeeze the whole meeting) and decides where a
// segment ends: after seg_ms of audio, or while the meeting window is shown
// after at most 10 s, or sooner at a 400 ms pause once 6 s are recorded, so
// the user sees text early.
//
// Usage (the segment writer does all of this):
//   TrackContext ctx{...};
//   ctx.tracks[0] = new_track(dir, Channel::me, 0, 30000, 5);
//   if (auto s = ctx.tracks[0].accept_buffer(ctx, Channel::me, t_ms, samples); !s) stop(s.error());
//   rotate_segments(ctx);  // pause and stop
//
// Threading: everything runs on the writer thread, except each track's sync
// slot, which the "meeting-fsync" thread locks to duplicate the handle.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "meetings/journal.h"
#include "meetings/segment_file.h"
#include "meetings/upload_journal.h"
#include "util/result.h"

namespace vesk_lib::meetings::segment {

inline constexpr std::string_view k_log_target = "vesk_lib::meetings::segment";

inline constexpr std::uint32_t k_track_rate = 16000;
inline constexpr std::size_t k_frame_samples = 320;
inline constexpr std::size_t k_max_packet_bytes = 4000;
inline constexpr std::int32_t k_bitrate = 24000;
// A frame louder than this counts as voiced; ten of them make a segment worth uploading.
inline constexpr float k_voiced_rms = 0.005f;
inline constexpr std::uint32_t k_voiced_frames_needed = 10;
// While the meeting window is shown: at most 10 s, or at 400 ms of quiet after 6 s.
inline constexpr std::uint32_t k_short_segment_frames = 500;
inline constexpr std::uint32_t k_short_pause_after_frames = 300;
inline constexpr std::uint32_t k_short_pause_frames = 20;
// Buffers further apart than this are a stall of the source.
inline constexpr double k_stall_ms = 1000.0;
inline constexpr std::uint64_t k_rate_window_ms = 1000;
// The frame history reaches back far enough for the echo check of a whole segment.
inline constexpr double k_history_ms = 70000.0;

inline constexpr const char* k_opus_init_error = "opus init: {}";
inline constexpr const char* k_opus_bitrate_error = "opus bitrate: {}";
inline constexpr const char* k_opus_complexity_error = "opus complexity: {}";
inline constexpr const char* k_opus_encode_error = "opus encode: {}";
inline constexpr std::string_view k_stall_why = "stall";

inline constexpr std::string_view k_source_rate_line = "[meetings] {}: source rate {} Hz (was {})";
inline constexpr std::string_view k_rate_mismatch_line =
    "[meetings] {}: rate mismatch: announced {} Hz, measured {:.0f} Hz for 2 s; resampling from {} Hz";
inline constexpr std::string_view k_chunk_stats_line =
    "[meetings] {} chunk {}: {} frames, {} voiced (need {}), peak {:.1f} dBFS, mean {:.1f} dBFS{}";
inline constexpr std::string_view k_silent_suffix = ", silent: not uploaded";

struct FrameStat {
    double t = 0;  // frame start, wall-clock ms
    std::uint32_t seq = 0;
    float rms = 0;
};

// The second handle of a track's open segment, for the sync thread.
struct SyncSlot {
    std::mutex mutex;
    int fd = -1;
};

struct TrackEvent {
    struct SegmentOpened {
        std::string file;
        std::uint64_t start_ms = 0;
        std::uint32_t seq = 0;
    };
    struct SegmentClosed {
        std::uint64_t dur_ms = 0;
        std::uint64_t start_ms = 0;
        std::uint32_t seq = 0;
        bool silent = false;
    };
    struct Stall {
        std::uint64_t from_ms = 0;
        std::uint64_t t_ms = 0;
    };
    std::variant<SegmentOpened, SegmentClosed, Stall> value;
};

struct OpusEncoderDeleter {
    void operator()(void* encoder) const;
};

struct OpenSegment {
    SegmentFile file;
    std::unique_ptr<void, OpusEncoderDeleter> encoder;
    std::uint64_t start_ms = 0;
    double rms_sum = 0;
    std::uint32_t voiced = 0;
    std::uint32_t run = 0;  // unvoiced frames since the last voiced one
    float peak = 0;
};

struct TrackContext;

class TrackWriter {
public:
    // Encodes the buffer's whole frames into the current segment, opening and
    // closing segments as needed, and journals what happened.
    Status accept_buffer(TrackContext& ctx, store::Channel channel, std::uint64_t t_ms, std::span<const float> samples);

    std::optional<double> clock;
    std::optional<std::uint64_t> last_t_ms;
    std::optional<std::uint64_t> window_start_ms;
    std::uint64_t window_counted = 0;
    bool rate_off = false;
    double prev_measured = 0;
    std::filesystem::path dir;
    std::vector<float> pcm16k;
    std::deque<FrameStat> history;
    std::optional<OpenSegment> segment;
    std::shared_ptr<SyncSlot> sync_slot = std::make_shared<SyncSlot>();
    double step = 1.0;
    double position = 0;
    float prev_sample = 0;
    std::uint32_t seq = 0;
    std::uint32_t frames_per_segment = 1500;
    std::int32_t complexity = 5;
    std::uint32_t rate = k_track_rate;
    store::Channel channel = store::Channel::me;
    bool short_segments = false;

private:
    void check_rate(std::uint64_t t_ms, std::size_t len);
    void resample(std::span<const float> samples);
    Status open_segment(double frame_start, std::vector<TrackEvent>& events);
};

// The monotonic clock in ms, through the clock seam, for the writer's
// timers: a step of the wall clock must neither hold them up nor fire them.
std::uint64_t timer_ms();

// What the tracks share with the segment writer: the journal, the uploader,
// and the writer's voice times that closing a voiced segment moves.
struct TrackContext {
    std::array<TrackWriter, 2> tracks;  // me, them
    std::string id;
    // Hears of every closed segment; absent in benchmarks.
    std::shared_ptr<uploader::UploaderHook> hook;
    store::IndexFile* journal = nullptr;
    std::shared_ptr<std::atomic<bool>> window_shown = std::make_shared<std::atomic<bool>>(false);
    // Wall-clock ms from which the recording's time line counts.
    std::uint64_t origin_ms = 0;
    // When the last voiced segment of each track was journaled, on timer_ms().
    std::uint64_t last_voiced_me_ms = 0;
    std::optional<std::uint64_t> last_voiced_them_ms;
    float loudest_me = 0;
    bool echo_check = false;

    TrackWriter& track(store::Channel channel) { return tracks[static_cast<std::size_t>(channel)]; }
};

TrackWriter new_track(std::filesystem::path dir, store::Channel channel, std::uint32_t last_seq, std::uint32_t seg_ms,
                      std::int32_t complexity);
// A rate of 0 or the current one changes nothing.
void set_source_rate(TrackWriter& track, std::uint32_t rate);
Status close_segment(TrackWriter& track, std::vector<TrackEvent>& events);
// Closes the track's segment and journals a gap with the reason.
Status rotate_track_segment(TrackContext& ctx, store::Channel channel, std::string_view why, std::uint64_t t_ms);
// Closes both tracks' segments, Me first, without a gap; a failure on one
// track does not keep the other open, and the first error is answered.
Status rotate_segments(TrackContext& ctx);
Status flush_track_events(TrackContext& ctx, store::Channel channel, std::vector<TrackEvent>& events);

// The standard rate a measured one is taken for, or the measure rounded to 100 Hz.
std::uint32_t corrected_rate(double measured);

}  // namespace vesk_lib::meetings::segment

namespace vesk_lib::meetings::recorder {

using EchoRange = store::EchoPair;

// Stretches of at least 120 ms of the Me segment `seq` that are taken for an
// echo of Them: Me more than 16 dB below a voiced Them frame within 60 ms.
// Offsets in ms from the segment's first frame, in time order.
std::vector<EchoRange> echo_ranges(const std::deque<segment::FrameStat>& me, const std::deque<segment::FrameStat>& them,
                                   std::uint32_t seq);

}  // namespace vesk_lib::meetings::recorder
