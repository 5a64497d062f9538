/*
 * Rebuilds meetings from their journals, and lists, finishes and erases their folders. Nearly
 * everything rests on replay_index(), which folds the entries into a MeetingReplay; summaries,
 * active time and recovery are computed from that snapshot. An interrupted meeting is one that is
 * not live and has no stop entry: finish_interrupted() closes its open segments first and appends
 * the stop last. Retention builds on the summaries and erases through erase_meeting().
 */
#include "meetings/store.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "logging.h"
#include "meetings/segment_file.h"
#include "util/clock.h"
#include "util/ulid.h"

namespace vesk_lib::meetings::store {
namespace {

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Every entry but close and attendees carries a time.
std::optional<std::uint64_t> entry_time(const Entry& entry) {
    return std::visit(
        [](const auto& e) -> std::optional<std::uint64_t> {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, Entry::Close> || std::is_same_v<T, Entry::Attendees>)
                return std::nullopt;
            else
                return e.t_ms;
        },
        entry.value);
}

// Applies entries in journal order, so later values replace earlier ones. A pause that is still
// open at the end shows in out.paused but adds no period to out.pauses. std::visit needs an
// overload for each kind of entry, hence the empty one for Warn.
struct Replayer {
    MeetingReplay& out;
    bool in_pause = false;
    std::uint64_t pause_start = 0;

    void operator()(const Entry::Meta& e) {
        out.title = e.title;
        out.kind = e.kind;
        out.started_ms = e.t_ms;
    }
    // The segment takes the language in force at this point and has no dur_ms yet, which marks it
    // as open until its Close arrives.
    void operator()(const Entry::Seg& e) {
        ReplayedSegment segment;
        segment.file = e.file;
        segment.t_ms = e.t_ms;
        segment.ch = e.ch;
        segment.seq = e.seq;
        segment.language = out.language;
        out.segments.push_back(std::move(segment));
    }
    void operator()(const Entry::Close& e) {
        auto found = std::ranges::find_if(out.segments, [&](const ReplayedSegment& s) {
            return s.ch == e.ch && s.seq == e.seq;
        });
        // A close without a matching segment is ignored; a second close for the same segment
        // overwrites the first.
        if (found == out.segments.end()) return;
        found->dur_ms = e.dur_ms;
        found->silent = e.silent;
        found->echo = e.echo;
    }
    void operator()(const Entry::Gap& e) {
        ++out.gaps;
        // A gap without a channel also counts as a pause; one with a channel only raises the
        // count.
        if (!e.ch) out.pauses.emplace_back(e.from_ms, e.t_ms);
    }
    void operator()(const Entry::Pause& e) {
        out.paused = true;
        // A repeated pause keeps the first start: pauses at 1000 and 2000 with a resume at 5000
        // give the single period 1000 to 5000.
        if (!in_pause) {
            pause_start = e.t_ms;
            in_pause = true;
        }
    }
    void operator()(const Entry::Start& e) { resumed(e.t_ms); }
    void operator()(const Entry::Resume& e) { resumed(e.t_ms); }
    void operator()(const Entry::Lang& e) { out.language = e.lang; }
    void operator()(const Entry::Attendees& e) { out.attendees = e.names; }
    void operator()(const Entry::Warn&) {}
    void operator()(const Entry::Stop& e) { out.stop = MeetingStop{e.t_ms, e.reason}; }

    void resumed(std::uint64_t t_ms) {
        out.paused = false;
        if (in_pause) {
            out.pauses.emplace_back(pause_start, t_ms);
            in_pause = false;
        }
    }
};

// The duration of every segment: closed ones their journaled length, open
// ones what their file holds when `measure_open` is set, else 0.
std::vector<std::uint64_t> segment_durations(const std::filesystem::path& folder, const MeetingReplay& replay,
                                             bool measure_open) {
    // Holds one value per segment in the order of replay.segments; summarize_meeting() indexes
    // both with the same number.
    std::vector<std::uint64_t> durations;
    durations.reserve(replay.segments.size());
    for (const ReplayedSegment& s : replay.segments) {
        if (s.dur_ms) durations.push_back(*s.dur_ms);
        else durations.push_back(measure_open ? segment::measure_segment(folder / s.file) : 0);
    }
    return durations;
}

// The sizes the folder listing reports, sub-folders and unreadable entries
// counting 0.
std::uint64_t folder_bytes(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return 0;
    std::uint64_t total = 0;
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) break;
        // Each entry has its own error code, so one unreadable file does not end the count.
        std::error_code entry_error;
        if (!it->is_regular_file(entry_error) || entry_error) continue;
        const auto size = it->file_size(entry_error);
        if (!entry_error) total += size;
    }
    return total;
}


}  // namespace

// The first match wins. A rejected upload reads as local even if it has also ended, and
// apply_retention_days() then keeps that meeting, since it erases only those marked done.
std::string_view upload_text(const uploader::UploadJournalState& state) {
    if (state.rejected) return k_upload_local;
    if (state.gone) return k_upload_gone;
    if (state.ended) return k_upload_done;
    if (state.parked) return k_upload_parked;
    return k_upload_pending;
}

bool is_meeting_id(std::string_view id) { return ulid::decode(id).has_value(); }

// The id becomes a folder name, so it has to decode as a ULID before it is joined to the root. The
// folder itself need not exist.
Result<std::filesystem::path> meeting_dir(const std::filesystem::path& root, std::string_view id) {
    if (!is_meeting_id(id)) return fail(std::string(k_invalid_meeting_id));
    return root / std::string(id);
}

MeetingReplay replay_index(const std::vector<Entry>& entries) {
    MeetingReplay replay;
    Replayer replayer{replay};
    for (const Entry& entry : entries) {
        std::visit(replayer, entry.value);
        if (auto t = entry_time(entry)) replay.last_ms = std::max(replay.last_ms, *t);
    }
    // Runs after the fold, because a segment's length is known only once its Close has been
    // applied. A segment at 1000 with 5000 ms ends at 6000; an open one counts with its start
    // alone.
    for (const ReplayedSegment& s : replay.segments) replay.last_ms = std::max(replay.last_ms, s.t_ms + s.dur_ms.value_or(0));
    return replay;
}

// Sums the paused time between the start and t_ms. The cursor marks how far time is already
// counted, so overlapping periods count once: with start 0, periods 10 to 30 and 20 to 50 and t_ms
// = 40, the first adds 20 and the second only 30 to 40, giving 30. This needs the periods sorted.
std::uint64_t paused_ms_before(const MeetingReplay& replay, std::uint64_t t_ms) {
    auto periods = replay.pauses;
    std::ranges::stable_sort(periods);
    std::uint64_t cursor = replay.started_ms;
    std::uint64_t paused = 0;
    for (const auto& [from, to] : periods) {
        const std::uint64_t begin = std::max(from, cursor);
        const std::uint64_t end = std::min(t_ms, to);
        // A period beyond t_ms or wholly behind the cursor has its end before its begin, and the
        // unsigned difference would wrap.
        if (end >= begin) paused += end - begin;
        cursor = std::max(cursor, to);
    }
    return paused;
}

// Position on the time line without pauses: with start 1000, a pause from 4000 to 6000 and t_ms =
// 9000 it gives 8000 - 2000 = 6000. Times before the start give 0.
std::uint64_t active_ms_at(const MeetingReplay& replay, std::uint64_t t_ms) {
    return saturating_sub(saturating_sub(t_ms, replay.started_ms), paused_ms_before(replay, t_ms));
}

// Gives 0 when the channel has no segments, the same as for a highest number of 0.
std::uint32_t max_seq_for_channel(const MeetingReplay& replay, Channel ch) {
    std::uint32_t highest = 0;
    for (const ReplayedSegment& s : replay.segments)
        if (s.ch == ch) highest = std::max(highest, s.seq);
    return highest;
}

// Closes each open segment with the length measured from its file and returns the latest segment
// end, or the start if there are no segments. The replay is not updated, so a second call needs a
// fresh one or it would journal the same closes again.
Result<std::uint64_t> recover_open_segments(const std::filesystem::path& folder, std::string_view id,
                                            const MeetingReplay& replay, IndexFile& index,
                                            uploader::UploaderHook& hook) {
    std::uint64_t end = replay.started_ms;
    for (const ReplayedSegment& s : replay.segments) {
        std::uint64_t d = 0;
        if (s.dur_ms) {
            d = *s.dur_ms;
        } else {
            const std::filesystem::path path = folder / s.file;
            d = segment::measure_segment(path);
            Entry::Close close;
            close.ch = s.ch;
            close.seq = s.seq;
            close.dur_ms = d;
            close.recovered = true;
            // Journaled before the hook hears of the chunk, so no chunk is reported without its
            // close. After a failure the closes already written remain, and a later run with a new
            // replay continues from there.
            if (auto appended = append_entry(index, Entry{close}); !appended) return fail(appended.error());
            hook.chunk_closed(uploader::ChunkReport{.meeting_id = std::string(id), .path = path,
                                                    .start_ms = active_ms_at(replay, s.t_ms), .dur_ms = d,
                                                    .seq = s.seq, .ch = s.ch});
        }
        end = std::max(end, s.t_ms + d);
    }
    return end;
}

Status finish_interrupted(const std::filesystem::path& root, std::string_view id, uploader::UploaderHook& hook) {
    auto folder = meeting_dir(root, id);
    if (!folder) return fail(folder.error());
    auto entries = read_index(*folder);
    if (!entries) return fail(entries.error());
    const MeetingReplay replay = replay_index(*entries);
    // Already stopped counts as success, with nothing written and the hook not called.
    if (replay.stop) return {};
    auto index = open_index(*folder);
    if (!index) return fail(index.error());
    auto end = recover_open_segments(*folder, id, replay, *index, hook);
    if (!end) return fail(end.error());
    // The stop is dated from the journal, not from the time of the recovery. An entry can be later
    // than the last segment: an end of 50000 and a last_ms of 52000 give 52000.
    const Entry stop{Entry::Stop{.t_ms = std::max(*end, replay.last_ms), .reason = std::string(k_recovered_reason)}};
    if (auto appended = append_entry(*index, stop); !appended) return appended;
    hook.finished(id);
    return {};
}

Json summary_json(const MeetingSummary& s) {
    Json out = Json::object();
    out["id"] = s.id;
    out["title"] = s.title;
    out["kind"] = meeting_kind_text(s.kind);
    out["started_ms"] = s.started_ms;
    out["ended_ms"] = s.ended_ms;
    out["status"] = s.status;
    // The key is present with null when there is no stop, unlike the reason in ser_state_event(),
    // which is left out.
    out["stop_reason"] = s.stop_reason ? Json(*s.stop_reason) : Json(nullptr);
    out["duration_ms"] = s.duration_ms;
    out["bytes"] = s.bytes;
    out["segments"] = s.segments;
    out["gaps"] = s.gaps;
    out["upload"] = s.upload;
    return out;
}

// Returns nothing for a name that is no meeting id or a journal that cannot be read, which is how
// list_meetings() skips foreign entries of the root.
std::optional<MeetingSummary> summarize_meeting(const std::filesystem::path& root,
                                                std::optional<std::string_view> live_id, std::string_view name) {
    if (!is_meeting_id(name)) return std::nullopt;
    const std::filesystem::path folder = root / std::string(name);
    auto entries = read_index(folder);
    if (!entries) return std::nullopt;
    const MeetingReplay replay = replay_index(*entries);

    MeetingSummary summary;
    summary.id = std::string(name);
    summary.title = replay.title;
    summary.kind = replay.kind;
    summary.started_ms = replay.started_ms;
    summary.bytes = folder_bytes(folder);
    summary.segments = replay.segments.size();
    summary.gaps = replay.gaps;
    const bool live = live_id && *live_id == name;
    const bool interrupted = !live && !replay.stop;
    // An interrupted meeting's open segments are measured once and serve
    // both its end and its duration.
    const std::vector<std::uint64_t> durations = segment_durations(folder, replay, interrupted);
    // Being live goes before a stop entry in the journal. Open segments of a live meeting are not
    // measured and add 0 to its duration.
    if (live) {
        summary.status = k_status_recording;
        summary.ended_ms = replay.stop ? replay.stop->t_ms : replay.last_ms;
    } else if (replay.stop) {
        summary.status = k_status_finished;
        summary.ended_ms = replay.stop->t_ms;
    } else {
        summary.status = k_status_interrupted;
        summary.ended_ms = replay.last_ms;
        // last_ms knows only the start of an open segment, so the measured lengths are added here.
        for (std::size_t i = 0; i < durations.size(); ++i)
            summary.ended_ms = std::max(summary.ended_ms, replay.segments[i].t_ms + durations[i]);
    }
    std::uint64_t per_track[2] = {0, 0};
    for (std::size_t i = 0; i < durations.size(); ++i)
        per_track[static_cast<std::size_t>(replay.segments[i].ch)] += durations[i];
    // The two tracks cover the same time, so the longer one counts, not the sum: 600000 and 580000
    // give 600000.
    summary.duration_ms = std::max(per_track[0], per_track[1]);
    if (replay.stop) summary.stop_reason = replay.stop->reason;
    summary.upload = upload_text(uploader::read_upload_state(folder));
    return summary;
}

std::vector<MeetingSummary> list_meetings(const std::filesystem::path& root, std::optional<std::string_view> live_id) {
    std::vector<MeetingSummary> summaries;
    std::error_code error;
    std::filesystem::directory_iterator entries(root, error);
    if (error) return summaries;
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) break;
        if (auto summary = summarize_meeting(root, live_id, it->path().filename().string()))
            summaries.push_back(std::move(*summary));
    }
    // Newest first; meetings with equal start times keep the order of the listing.
    std::ranges::stable_sort(summaries, std::greater<>(), &MeetingSummary::started_ms);
    return summaries;
}

std::vector<MeetingSummary> filter_interrupted(std::vector<MeetingSummary> summaries) {
    std::erase_if(summaries, [](const MeetingSummary& s) { return s.status != k_status_interrupted; });
    return summaries;
}

std::vector<std::string> apply_retention_days(const std::filesystem::path& root, std::uint64_t days,
                                              std::optional<std::string_view> live_id) {
    const std::uint64_t now = static_cast<std::uint64_t>(std::max<std::int64_t>(clock::now_ms(), 0));
    // 0 days count as 1. A number of days too large to multiply saturates the period, which makes
    // the cutoff 0, and then nothing is old enough to erase.
    const std::uint64_t counted_days = std::max<std::uint64_t>(days, 1);
    const std::uint64_t period = counted_days > std::numeric_limits<std::uint64_t>::max() / k_day_ms
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : counted_days * k_day_ms;
    const std::uint64_t cutoff = saturating_sub(now, period);
    std::vector<std::string> erased;
    for (const MeetingSummary& s : list_meetings(root, live_id)) {
        if (s.status == k_status_recording || s.upload != k_upload_done) continue;
        // Age counts from the later of start and end, and a meeting exactly at the cutoff is kept.
        if (std::max(s.started_ms, s.ended_ms) >= cutoff) continue;
        if (auto done = erase_meeting(root, s.id); !done) {
            log::warn(k_log_target, k_retention_failed_line, done.error());
            continue;
        }
        erased.push_back(s.id);
    }
    if (!erased.empty()) log::info(k_log_target, k_retention_erased_line, erased.size(), days);
    return erased;
}

// Deletes recursively, so meeting_dir() has to accept the id first. Whether the meeting is being
// recorded is not checked here; apply_retention_days() does that itself. Erasing a meeting twice
// succeeds.
Status erase_meeting(const std::filesystem::path& root, std::string_view id) {
    auto folder = meeting_dir(root, id);
    if (!folder) return fail(folder.error());
    std::error_code error;
    std::filesystem::remove_all(*folder, error);
    // A folder that is not there, or a root that is a file, has nothing to erase.
    if (error && error.value() != ENOENT && error.value() != ENOTDIR)
        return fail(fmt::format(k_delete_meeting_error, error.message()));
    return {};
}

}  // namespace vesk_lib::meetings::store
