/*
 * Starts, steers and ends one meeting recording. A start prepares the journal and two tracks,
 * hands them to a writer thread and only then opens the audio sources, which feed that thread
 * through a tap. Pausing, language changes and stopping travel to it as messages on a control
 * queue, while a state behind a mutex decides which of them are accepted. A second, detached
 * thread flushes the open segment files at intervals. Ending runs the other way round: sources
 * first, then the stop message, then the wait for the writer.
 */
#include "meetings/recorder.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/state.h"
#include "logging.h"
#include "meetings/loopback.h"
#include "meetings/store.h"
#include "util/clock.h"
#include "util/file_write.h"
#include "util/thread_entry.h"
#include "util/thread_name.h"

namespace vesk_lib::meetings::recorder {
namespace {

using store::Entry;
using store::RecorderState;

// Keeps the meeting's tap on the shared microphone stream. release() may run twice, once when the
// recording ends and again from the destructor.
class MicrophoneGuard final : public SourceGuard {
public:
    explicit MicrophoneGuard(audio::MeetingTapGuard guard) : m_guard(std::move(guard)) {}
    ~MicrophoneGuard() override { release(); }
    void release() override {
        // The detach comes first, while the guard still holds its slot.
        audio::capture::detach_meeting_tap(m_guard);
        m_guard.slot.reset();
    }

private:
    audio::MeetingTapGuard m_guard;
};

// This class adds no release on destruction, so whoever holds it calls release() before letting it
// go, as finish_writer and the Recorder's destructor do.
class LoopbackGuard final : public SourceGuard {
public:
    explicit LoopbackGuard(capture_win::LoopbackHandle handle) : m_handle(std::move(handle)) {}
    void release() override { capture_win::release_loopback(m_handle); }

private:
    capture_win::LoopbackHandle m_handle;
};

// Sends and reports whether the writer still reads the queue.
bool enqueue(const WriterSender& sender, WriterMsg msg) { return sender.send(std::move(msg)); }

// Flushes a duplicate of the descriptor. It refers to the same open file, so the writer may close
// its own and move to the next segment while the flush still runs. A negative descriptor means
// there is nothing to flush, and a failed dup is simply skipped until the next round.
void sync_slot(segment::SyncSlot& slot) {
    int copy = -1;
    {
        std::lock_guard lock(slot.mutex);
        if (slot.fd >= 0) copy = ::dup(slot.fd);
    }
    // The flush runs outside the lock, so a slow disk never holds up the writer.
    if (copy < 0) return;
    // errno is turned into text before the close below can overwrite it.
    if (::fsync(copy) != 0) log::warn(k_log_target, k_fsync_failed_line, files::errno_text(errno));
    ::close(copy);
}

// Starts the shared microphone stream and waits for it to deliver; the
// answer holds the stream ready until the tap is attached.
Result<audio::capture::MeetingWarmUp> microphone_live(const SourceConfig& sources) {
    // Having no capture is not an error yet. open_sources reports it later, when the writer can
    // still be told why the meeting ended.
    if (!sources.capture) return audio::capture::MeetingWarmUp{};
    auto live = sources.capture->warm_up_for_meeting(k_microphone_live_limit);
    // A slow microphone only earns a warning and the start goes on; only a failed warm-up counts
    // as an error.
    if (live && !live->delivered) log::warn(k_log_target, k_microphone_late_line, k_microphone_live_limit.count());
    return live;
}

}  // namespace

RecorderOptions recorder_options(std::string id, std::filesystem::path dir, std::string title) {
    RecorderOptions options;
    options.id = std::move(id);
    options.dir = std::move(dir);
    options.title = std::move(title);
    return options;
}

SourceConfig source_config(const vesk::shell::AppHandle& app, store::MeetingKind kind) {
    return SourceConfig{.capture = app.state<lib::AppState>().capture, .kind = kind};
}

Recorder::Recorder(WriterSender control, MeetingTap tap, std::string id, std::shared_ptr<SharedRecorderState> state)
    : m_control(std::move(control)), m_tap(std::move(tap)), m_id(std::move(id)), m_state(std::move(state)) {}

// A std::thread destroyed while still joinable ends the process, so a recorder dropped without a
// stop finishes its writer here. After finish_writer has run, the thread is joined and the sources
// are gone, and nothing is left to do.
Recorder::~Recorder() {
    if (m_writer.joinable()) finish_writer(*this, k_reason_dropped);
    for (auto& source : m_sources) source->release();
    m_sources.clear();
}

// Takes the state mutex, so code already holding it reads the field directly, as set_paused and
// stop_recorder do.
RecorderState Recorder::state() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->state;
}

// The flag is looked at once per round, before the sleep. A stop during the sleep therefore still
// gets one last flush of both tracks, and the thread may outlive the recording by up to one
// interval.
void fsync_thread_main(segment::SyncSlot& me, segment::SyncSlot& them, const std::atomic<bool>& stop) {
    while (!stop.load()) {
        clock::sleep_for(k_fsync_every);
        sync_slot(me);
        sync_slot(them);
    }
}

void spawn_fsync_thread(std::shared_ptr<segment::SyncSlot> me, std::shared_ptr<segment::SyncSlot> them,
                        std::shared_ptr<std::atomic<bool>> stop) {
    try {
        // The thread is detached and nobody waits for it, so it owns its share of both slots and
        // of the flag; they stay alive however early the recorder goes.
        std::thread(threads::guarded_entry([me = std::move(me), them = std::move(them), stop = std::move(stop)] {
            threads::name_this_thread(k_fsync_thread_name);
            fsync_thread_main(*me, *them, *stop);
        })).detach();
    } catch (const std::system_error& e) {
        // Without this thread the recording still works and only lacks the regular flushes, so the
        // start is not failed.
        log::warn(k_log_target, k_no_fsync_thread_line, e.what());
    }
}

// Opens the microphone and, for a meeting that is not in person, the loopback as well. It is all
// or nothing: on an error no source stays attached.
Result<std::vector<std::unique_ptr<SourceGuard>>> open_sources(const SourceConfig& sources, const MeetingTap& tap,
                                                               std::uint64_t start_ms) {
    std::vector<std::unique_ptr<SourceGuard>> guards;
    if (!sources.capture) return fail("no microphone capture");
    auto attached = sources.capture->attach_meeting_tap(microphone_sink(tap), static_cast<std::int64_t>(start_ms));
    if (!attached) return fail(attached.error());
    guards.push_back(std::make_unique<MicrophoneGuard>(std::move(*attached)));
    if (sources.kind == store::MeetingKind::in_person) return guards;
    auto loopback = capture_win::start_loopback(tap);
    if (!loopback) {
        // The microphone is already feeding the tap at this point and must be detached before the
        // error goes back.
        guards.front()->release();
        return fail(loopback.error());
    }
    guards.push_back(std::make_unique<LoopbackGuard>(std::move(*loopback)));
    return guards;
}

// The order matters. Releasing the sources first stops new audio, the stop message then follows
// what was queued, and the join waits until the writer is done. If the writer has already ended,
// the failed send is ignored and the join returns at once. It must not be called on the writer
// thread, which would wait for itself.
void finish_writer(Recorder& recorder, std::string_view reason) {
    for (auto& source : recorder.m_sources) source->release();
    recorder.m_sources.clear();
    enqueue(recorder.m_control, Stop{.reason = std::string(reason)});
    if (recorder.m_writer.joinable()) {
        recorder.m_writer.join();
        // Read after the join, when the writer can no longer change it.
        if (recorder.m_writer_aborted->load()) log::error(k_log_target, k_writer_panicked_line);
    }
}

// Until the writer thread runs, a failure simply returns. After that, a failure has to go through
// finish_writer, so that the thread is stopped and joined with a reason.
Result<Recorder> start_recorder(RecorderOptions options, std::shared_ptr<uploader::UploaderHook> hook,
                                std::shared_ptr<RecorderSink> sink, SourceConfig sources) {
    std::error_code ec;
    std::filesystem::create_directories(options.dir, ec);
    if (ec) return fail(fmt::format(k_meeting_dir_error, ec.message()));
    // The meeting starts once the microphone delivers: from then on what it
    // hears is kept in the capture's pre-roll, and the Me track begins with
    // it, however long the rest of the start takes. The warm-up is held for
    // the whole start; a microphone that cannot start fails it only once the
    // journal can record that.
    const auto microphone = microphone_live(sources);
    // Taken after the warm-up, so the wait for the microphone does not count as meeting time. The
    // same instant goes into the journal entries and to the microphone's tap, which keeps them on
    // one time line.
    const std::uint64_t now = message_time_ms();
    auto index = store::open_index(options.dir);
    if (!index) return fail(index.error());
    auto journal = std::make_unique<store::IndexFile>(std::move(*index));

    std::uint64_t origin_ms = now;
    std::uint64_t started_ms = now;
    std::uint32_t last_me = 0;
    std::uint32_t last_them = 0;
    const auto pid = static_cast<std::uint32_t>(::getpid());
    // A new meeting writes its opening entries; a resumed one reads the journal back, closes what
    // the interrupted run left open and continues it.
    if (!options.resume) {
        std::vector<Entry> first{Entry{Entry::Meta{.t_ms = now,
                                                   .title = options.title,
                                                   .platform = options.platform,
                                                   .seg_ms = options.seg_ms,
                                                   .complexity = options.complexity,
                                                   .echo_cancel = options.echo_cancel,
                                                   .kind = options.kind}}};
        if (!options.attendees.empty()) first.push_back(Entry{Entry::Attendees{.names = options.attendees}});
        first.push_back(Entry{Entry::Lang{.t_ms = now, .lang = options.language}});
        first.push_back(Entry{Entry::Start{.t_ms = now, .pid = pid, .resume = false}});
        // The entries go in one by one, in order, and the first that fails ends the start before
        // any thread exists.
        for (const auto& entry : first)
            if (auto s = store::append_entry(*journal, entry); !s) return fail(s.error());
    } else {
        auto entries = store::read_index(options.dir);
        if (!entries) return fail(entries.error());
        const auto replay = store::replay_index(*entries);
        // A journal holding a stop belongs to a finished meeting and takes no further recording.
        if (replay.stop) return fail(std::string(k_meeting_finished));
        // The recovery reports what it closes to a hook; a start given none reports to one of its own.
        auto recovery_hook = hook ? hook : std::make_shared<uploader::UploaderHook>(options.dir.parent_path());
        auto from_ms = store::recover_open_segments(options.dir, options.id, replay, *journal, *recovery_hook);
        if (!from_ms) return fail(from_ms.error());
        if (auto s = store::append_entry(*journal, Entry{Entry::Start{.t_ms = now, .pid = pid, .resume = true}}); !s)
            return fail(s.error());
        // The gap runs from the point the recovery reports up to now, so the journal itself shows
        // the time nobody recorded.
        if (auto s = store::append_entry(*journal, Entry{Entry::Gap{.t_ms = now,
                                                                     .from_ms = *from_ms,
                                                                     .ch = std::nullopt,
                                                                     .why = std::string(k_interrupted_why)}});
            !s)
            return fail(s.error());
        // The recording time goes on from where the interrupted run ended.
        const std::uint64_t before = store::active_ms_at(replay, *from_ms);
        // With 600000 ms already recorded, the origin lies 600000 ms before now, so now minus
        // origin is 600000 again and the break is not counted. The comparison keeps the unsigned
        // subtraction from wrapping when the clock stands lower than the time recorded.
        origin_ms = now > before ? now - before : 0;
        started_ms = replay.started_ms;
        // Each track continues from the highest segment number the journal holds for its channel.
        // A new meeting passes 0 for both.
        last_me = store::max_seq_for_channel(replay, store::Channel::me);
        last_them = store::max_seq_for_channel(replay, store::Channel::them);
    }

    WriterState writer;
    writer.tracks.tracks[0] = segment::new_track(options.dir, store::Channel::me, last_me, options.seg_ms, options.complexity);
    writer.tracks.tracks[1] =
        segment::new_track(options.dir, store::Channel::them, last_them, options.seg_ms, options.complexity);

    // From here on a failing return must see that this flag gets set, or the detached thread would
    // run on. The writer thread sets it when it ends, and the failed thread start below sets it by
    // hand.
    auto fsync_stop = std::make_shared<std::atomic<bool>>(false);
    spawn_fsync_thread(writer.tracks.tracks[0].sync_slot, writer.tracks.tracks[1].sync_slot, fsync_stop);

    auto ends = make_writer_queue();
    auto shared_state = std::make_shared<SharedRecorderState>();
    // Set before the writer or any caller can see it, because an idle state would make pausing and
    // stopping refuse.
    shared_state->state = RecorderState::recording;

    writer.tracks.id = options.id;
    writer.tracks.hook = hook;
    writer.tracks.window_shown = options.window_shown;
    writer.tracks.origin_ms = origin_ms;
    // The check concerns calls only; an in-person meeting has no loopback track to compare with.
    writer.tracks.echo_check = options.echo_rule && options.kind == store::MeetingKind::call;
    writer.journal = std::move(journal);
    writer.tap = ends.tap;
    writer.dropped = ends.tap.dropped;
    writer.title = options.title;
    writer.kind = options.kind;
    writer.sink = std::move(sink);
    writer.shared_state = shared_state;
    writer.auto_stop_ms = options.auto_stop_ms;
    writer.max_length_ms = options.max_length_ms;
    writer.silence_ms = options.silence_ms;
    writer.unheard_ms = options.unheard_ms;
    writer.started_ms = started_ms;
    writer.in_person = options.kind == store::MeetingKind::in_person;

    Recorder recorder(std::move(ends.control), ends.tap, options.id, shared_state);
    try {
        // The thread takes the whole writer state with it, journal and tracks included, so this
        // function must not touch them afterwards. What stays shared is the recorder state, the
        // two flags and the queue.
        recorder.m_writer = std::thread(threads::guarded_entry([writer = std::move(writer),
                                                                receiver = std::move(ends.receiver), fsync_stop,
                                                                aborted = recorder.m_writer_aborted]() mutable {
            threads::name_this_thread(k_writer_thread_name);
            try {
                writer_loop(std::move(writer), std::move(receiver));
            } catch (...) {
                // The exception is reduced to a flag, which finish_writer reports after the join.
                // That way the line below runs in either case and the flush thread ends too.
                aborted->store(true);
            }
            fsync_stop->store(true);
        }));
    } catch (const std::system_error& e) {
        fsync_stop->store(true);
        return fail(fmt::format(k_writer_thread_error, e.what()));
    }

    // Sources open last, when a writer is there to read what they deliver. A microphone error from
    // the warm-up is also brought in here, so that it takes the same way out as a source that
    // fails to open.
    auto opened = microphone ? open_sources(sources, recorder.m_tap, now)
                             : Result<std::vector<std::unique_ptr<SourceGuard>>>(fail(microphone.error()));
    if (!opened) {
        finish_writer(recorder, k_reason_error);
        return fail(opened.error());
    }
    recorder.m_sources = std::move(*opened);
    return recorder;
}

// Checks and switches the state in one step under the lock, so of two pauses at once one succeeds
// and the other hears that it is already paused. The message goes out after the lock is released.
Status set_paused(Recorder& recorder, Pausing action) {
    const bool pause = action == Pausing::pause;
    {
        std::lock_guard lock(recorder.m_state->mutex);
        auto& state = recorder.m_state->state;
        switch (state) {
            case RecorderState::recording:
                if (!pause) return fail(std::string(k_not_paused));
                state = RecorderState::paused;
                break;
            case RecorderState::paused:
                if (pause) return fail(std::string(k_already_paused));
                state = RecorderState::recording;
                break;
            case RecorderState::stopping:
                // Once a stop has begun, neither pausing nor resuming is accepted.
                return fail(std::string(k_stopping));
            case RecorderState::idle:
            case RecorderState::stopped:
                return fail(std::string(k_not_recording));
        }
    }
    const bool sent = pause ? enqueue(recorder.m_control, Pause{}) : enqueue(recorder.m_control, Resume{});
    if (!sent) return fail(std::string(k_recorder_gone));
    return {};
}

Status set_language(Recorder& recorder, std::string language) {
    // Only a stopped recorder is refused here, so the language can change during a pause as well.
    // If the writer ends between this test and the send, the send fails and reports that.
    if (recorder.state() == RecorderState::stopped) return fail(std::string(k_not_recording));
    if (!enqueue(recorder.m_control, Lang{.language = std::move(language)})) return fail(std::string(k_recorder_gone));
    return {};
}

// Takes the recorder by value, so the handle is used up whatever the answer. Marking the state as
// stopping first makes later pauses refuse while the writer finishes.
Status stop_recorder(Recorder recorder, std::string_view reason) {
    std::optional<std::string> refused;
    {
        // Held only for the decision. The writer shares this state, and joining it with the mutex
        // held could leave each waiting for the other.
        std::lock_guard lock(recorder.m_state->mutex);
        auto& state = recorder.m_state->state;
        switch (state) {
            case RecorderState::recording:
            case RecorderState::paused:
                state = RecorderState::stopping;
                break;
            // The writer stopped by itself. That is not an error: the sources still have to be
            // released and the thread joined below.
            case RecorderState::stopped:
                break;
            case RecorderState::idle:
                refused = k_not_recording;
                break;
            case RecorderState::stopping:
                refused = k_stopping;
                break;
        }
    }
    // A refused stop still ends the recording: the handle goes with "dropped".
    if (refused) return fail(std::move(*refused));
    finish_writer(recorder, reason);
    return {};
}

}  // namespace vesk_lib::meetings::recorder
