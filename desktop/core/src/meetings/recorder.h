#pragma once
// The recorder: the handle through which the meeting commands run one
// meeting recording. start_recorder opens or continues the meeting's folder
// and journal, starts the threads "meeting-writer" and "meeting-fsync",
// attaches the microphone tap (Me) and, for a call, the system-output
// loopback (Them), and returns the handle; pause, resume, language and stop
// go through it. Releasing a handle without a stop ends the recording with
// the reason "dropped".
//
//   auto options = recorder::recorder_options(id, dir, title);
//   options.kind = store::MeetingKind::in_person;
//   auto rec = recorder::start_recorder(std::move(options), hook, sink, recorder::source_config(app, kind));
//   if (!rec) return fail(rec.error());
//   recorder::set_paused(*rec, recorder::Pausing::pause);
//   recorder::stop_recorder(std::move(*rec), recorder::k_reason_user);
//
// Threading: one caller at a time per recorder (the meeting commands hold
// their lock of the recorder slot around every call). The recorder's state
// lock guards only the state; no operation waits for room in the writer
// queue while holding it, because the writer takes it to publish states.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/capture.h"
#include "meetings/journal.h"
#include "meetings/recorder_queue.h"
#include "meetings/segment_writer.h"
#include "meetings/track_pipeline.h"
#include "shell/app.h"
#include "util/result.h"

namespace vesk_lib::meetings::recorder {

inline constexpr std::string_view k_writer_thread_name = "meeting-writer";
inline constexpr std::string_view k_fsync_thread_name = "meeting-fsync";

// Error texts.
inline constexpr const char* k_meeting_dir_error = "meeting dir: {}";
inline constexpr const char* k_writer_thread_error = "writer thread: {}";
inline constexpr std::string_view k_meeting_finished = "meeting_finished";
inline constexpr std::string_view k_not_recording = "not_recording";
inline constexpr std::string_view k_already_paused = "already_paused";
inline constexpr std::string_view k_not_paused = "not_paused";
inline constexpr std::string_view k_stopping = "stopping";
inline constexpr std::string_view k_recorder_gone = "recorder_gone";

inline constexpr std::string_view k_interrupted_why = "interrupted";

// Log lines.
inline constexpr std::string_view k_writer_panicked_line = "[meetings] writer thread panicked";
inline constexpr std::string_view k_no_fsync_thread_line =
    "[meetings] no fsync thread ({}); pages are still written every 0.5 s";
inline constexpr std::string_view k_fsync_failed_line = "[meetings] fsync failed: {}";

inline constexpr std::string_view k_microphone_late_line =
    "[meetings] the microphone delivered nothing within {} ms; the meeting starts without it";

inline constexpr std::chrono::milliseconds k_fsync_every{1000};
// How long a start waits for the microphone's first block. A device coming
// out of its sleep, or a sound server's null sink as on the test desktop,
// takes up to about 2 s.
inline constexpr std::chrono::milliseconds k_microphone_live_limit{3000};

struct RecorderOptions {
    std::string id;
    std::filesystem::path dir;
    std::string title;
    std::string language = "auto";
    std::string platform = "windows";
    std::vector<std::string> attendees;
    // True while the meeting window is shown; segments are then shorter.
    std::shared_ptr<std::atomic<bool>> window_shown = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t auto_stop_ms = 300000;
    std::uint64_t max_length_ms = 14400000;
    std::uint64_t silence_ms = 30000;
    std::uint64_t unheard_ms = 60000;
    std::uint32_t seg_ms = 30000;
    std::int32_t complexity = 5;
    store::MeetingKind kind = store::MeetingKind::call;
    bool echo_cancel = false;
    bool echo_rule = false;
    bool resume = false;
};

RecorderOptions recorder_options(std::string id, std::filesystem::path dir, std::string title);

// Where the sources come from: the program's microphone capture and the meeting's kind.
struct SourceConfig {
    std::shared_ptr<audio::capture::AudioCapture> capture;
    store::MeetingKind kind = store::MeetingKind::call;
};
// The capture of the program's AppState.
SourceConfig source_config(const vesk::shell::AppHandle& app, store::MeetingKind kind);

// One running source; releasing it ends the source.
class SourceGuard {
public:
    virtual ~SourceGuard() = default;
    virtual void release() = 0;
};

enum class Pausing { pause, resume };

class Recorder {
public:
    Recorder(WriterSender control, MeetingTap tap, std::string id, std::shared_ptr<SharedRecorderState> state);
    Recorder(Recorder&&) noexcept = default;
    Recorder& operator=(Recorder&&) = delete;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    // The release without a stop: ends the recording with "dropped".
    ~Recorder();

    const std::string& id() const { return m_id; }
    // Read under the recorder's lock.
    store::RecorderState state() const;

private:
    friend Result<Recorder> start_recorder(RecorderOptions options, std::shared_ptr<uploader::UploaderHook> hook,
                                           std::shared_ptr<RecorderSink> sink, SourceConfig sources);
    friend Status set_paused(Recorder& recorder, Pausing action);
    friend Status set_language(Recorder& recorder, std::string language);
    friend Status stop_recorder(Recorder recorder, std::string_view reason);
    friend void finish_writer(Recorder& recorder, std::string_view reason);

    WriterSender m_control;
    MeetingTap m_tap;
    std::string m_id;
    std::vector<std::unique_ptr<SourceGuard>> m_sources;
    std::shared_ptr<SharedRecorderState> m_state;
    std::thread m_writer;
    std::shared_ptr<std::atomic<bool>> m_writer_aborted = std::make_shared<std::atomic<bool>>(false);
};

// Texts: "meeting dir: {}", the journal's and the store's texts,
// "meeting_finished", "writer thread: {}", the microphone's and the
// loopback's texts.
Result<Recorder> start_recorder(RecorderOptions options, std::shared_ptr<uploader::UploaderHook> hook,
                                std::shared_ptr<RecorderSink> sink, SourceConfig sources);
// "not_recording", "already_paused", "not_paused", "stopping", "recorder_gone".
Status set_paused(Recorder& recorder, Pausing action);
// "not_recording" once stopped, "recorder_gone"; the text is not checked here.
Status set_language(Recorder& recorder, std::string language);
// Consumes the recorder: "not_recording" or "stopping" still end it, with "dropped".
Status stop_recorder(Recorder recorder, std::string_view reason);

// Releases the sources, sends Stop and joins the writer.
void finish_writer(Recorder& recorder, std::string_view reason);

// Me, then Them for a call; the Me source is released again when Them fails.
// The Me track begins with what the microphone heard from `start_ms` (Unix ms) on.
Result<std::vector<std::unique_ptr<SourceGuard>>> open_sources(const SourceConfig& sources, const MeetingTap& tap,
                                                               std::uint64_t start_ms);

// Starts "meeting-fsync", which every second flushes the open segment of each
// track to the disk through a duplicate of its handle until the flag is set.
void spawn_fsync_thread(std::shared_ptr<segment::SyncSlot> me, std::shared_ptr<segment::SyncSlot> them,
                        std::shared_ptr<std::atomic<bool>> stop);
void fsync_thread_main(segment::SyncSlot& me, segment::SyncSlot& them, const std::atomic<bool>& stop);

}  // namespace vesk_lib::meetings::recorder
