/*
 * Hands out recordings that write their results back into a Shared block, which both sides hold by
 * shared pointer, so a recording may outlive its recorder. The test scripts errors and reads
 * counts through the recorder, while the recording feeds voice and ends by finish(), cancel() or
 * destruction. The mutex in the block guards the fields of both sides.
 */
#include "platform/fake/fake_screen_recorder.h"

#include <utility>

namespace vesk::platform {
namespace {

class FakeLiveRecording final : public LiveScreenRecording {
public:
    FakeLiveRecording(std::shared_ptr<FakeScreenRecorder::Shared> shared, bool voice)
        : m_shared(std::move(shared)), m_voice(voice) {}
    // Dropping an unfinished recording clears the live mark; after finish() or cancel() this does
    // nothing.
    ~FakeLiveRecording() override { cancel(); }

    void push_voice(std::span<const float> samples) override {
        std::lock_guard lock(m_shared->mutex);
        // Samples for a recording without voice, or one that has ended, are dropped and not
        // counted.
        if (!m_voice || m_ended) return;
        m_shared->voice_samples += samples.size();
        // Notes the length of each push, not the samples: pushes of 480 and 160 add "480;160;" to
        // the file.
        m_voice_bytes += std::to_string(samples.size()) + ";";
    }
    std::optional<std::string> failure() override {
        std::lock_guard lock(m_shared->mutex);
        return m_ended ? std::nullopt : m_shared->live_failure;
    }
    std::expected<std::string, std::string> finish() override {
        std::lock_guard lock(m_shared->mutex);
        if (m_ended) return std::unexpected(std::string("the recording has ended"));
        // Ends before looking at the errors, so a failed finish also ends the recording and cannot
        // be retried.
        end_locked();
        // The exchange hands an error out once and clears it. A live failure goes first, and a
        // finish error set alongside it then waits for the next finish.
        if (m_shared->live_failure) return std::unexpected(*std::exchange(m_shared->live_failure, std::nullopt));
        if (m_shared->finish_error) return std::unexpected(*std::exchange(m_shared->finish_error, std::nullopt));
        return m_shared->file + m_voice_bytes;
    }
    void cancel() override {
        std::lock_guard lock(m_shared->mutex);
        if (!m_ended) end_locked();
    }

private:
    // The caller must hold the shared mutex.
    void end_locked() {
        m_ended = true;
        m_shared->live = false;
    }

    std::shared_ptr<FakeScreenRecorder::Shared> m_shared;
    bool m_voice;
    bool m_ended = false;
    std::string m_voice_bytes;
};

}  // namespace

bool FakeScreenRecorder::available() {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->available;
}

std::expected<std::unique_ptr<LiveScreenRecording>, std::string> FakeScreenRecorder::start(
    const ScreenRecordingOptions& options) {
    std::lock_guard lock(m_shared->mutex);
    // Refused starts are counted too, and their options are kept for last_options().
    ++m_shared->starts;
    m_shared->options = options;
    if (m_shared->start_error) return std::unexpected(*m_shared->start_error);
    m_shared->live = true;
    // A break set before the start is forgotten, whereas a pending finish error carries over to
    // this recording.
    m_shared->live_failure.reset();
    return std::make_unique<FakeLiveRecording>(m_shared, options.voice_rate.has_value());
}

void FakeScreenRecorder::set_available(bool available) {
    std::lock_guard lock(m_shared->mutex);
    m_shared->available = available;
}
void FakeScreenRecorder::set_file(std::string bytes) {
    std::lock_guard lock(m_shared->mutex);
    m_shared->file = std::move(bytes);
}
void FakeScreenRecorder::fail_starts_with(std::optional<std::string> error) {
    std::lock_guard lock(m_shared->mutex);
    m_shared->start_error = std::move(error);
}
void FakeScreenRecorder::break_live(std::string why) {
    std::lock_guard lock(m_shared->mutex);
    m_shared->live_failure = std::move(why);
}
void FakeScreenRecorder::fail_next_finish(std::string why) {
    std::lock_guard lock(m_shared->mutex);
    m_shared->finish_error = std::move(why);
}
std::uint32_t FakeScreenRecorder::starts() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->starts;
}
bool FakeScreenRecorder::live() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->live;
}
std::optional<ScreenRecordingOptions> FakeScreenRecorder::last_options() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->options;
}
std::uint64_t FakeScreenRecorder::voice_samples() const {
    // Adds up over all recordings; a new start does not reset it.
    std::lock_guard lock(m_shared->mutex);
    return m_shared->voice_samples;
}

}  // namespace vesk::platform
