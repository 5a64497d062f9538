#pragma once
// A screen recorder for tests: a recording's file is the bytes the test
// set, followed by the voice samples it was handed (so a test can see that
// the voice went in); the test can make starts fail, make a live recording
// break off, or make the next finish fail.
//
// Threading: every member is safe from any thread.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/screen_recorder.h"

namespace vesk::platform {

class FakeScreenRecorder final : public ScreenRecorder {
public:
    bool available() override;
    std::expected<std::unique_ptr<LiveScreenRecording>, std::string> start(
        const ScreenRecordingOptions& options) override;

    void set_available(bool available);
    void set_file(std::string bytes);
    // Until cleared (none), every start answers this error.
    void fail_starts_with(std::optional<std::string> error);
    // The live recording breaks off with this sentence.
    void break_live(std::string why);
    // The next finish answers this error.
    void fail_next_finish(std::string why);

    std::uint32_t starts() const;
    // Whether a recording is live (started, neither finished nor cancelled).
    bool live() const;
    std::optional<ScreenRecordingOptions> last_options() const;
    std::uint64_t voice_samples() const;

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
};

struct FakeScreenRecorder::Shared {
    mutable std::mutex mutex;
    bool available = true;
    std::string file = "\x1a\x45\xdf\xa3 fake webm";
    std::optional<std::string> start_error;
    std::optional<std::string> live_failure;
    std::optional<std::string> finish_error;
    std::uint32_t starts = 0;
    bool live = false;
    std::optional<ScreenRecordingOptions> options;
    std::uint64_t voice_samples = 0;
};

}  // namespace vesk::platform
