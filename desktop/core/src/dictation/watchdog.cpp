#include "dictation/watchdog.h"

#include <fmt/format.h>

#include "config/settings.h"
#include "failures/failure_messages.h"
#include "dictation/pipeline.h"
#include "surfaces/cues.h"
#include "surfaces/main_window.h"
#include "surfaces/pill.h"
#include "app/state.h"
#include "logging.h"
#include "util/clock.h"

namespace vesk_lib::lib {

namespace {

void emit_null(const vesk::shell::AppHandle& app, std::string_view event) {
    app.emit(std::string(event), vesk::shell::Json(nullptr));
}

// The level as the front end receives it: the shortest decimal that reads
// back as the same 32-bit float, so 0.1 arrives as 0.1 and not as the
// double nearest the float.
double level_value(std::uint32_t level) {
    const float value = static_cast<float>(level) / k_level_full_scale;
    return std::stod(fmt::format("{}", value));
}

}  // namespace

RecordingWatchdog::RecordingWatchdog(vesk::shell::AppHandle app, std::shared_ptr<WatchdogCapture> capture,
                                     WatchdogServices services)
    : m_app(std::move(app)), m_capture(std::move(capture)), m_services(std::move(services)) {}

RecordingWatchdog::Tick RecordingWatchdog::tick() {
    auto& state = m_app.state<AppState>();
    if (!m_capture->recording()) {
        // The take has ended: the desktop's bars go at once, before the
        // pill's page has drawn what comes next and asked for it.
        if (m_last_sound_ms) hide_pill_meter(m_app, state);
        m_last_sound_ms.reset();
        m_levels.clear();
        return Tick::Idle;
    }
    const std::int64_t now = clock::monotonic_ms();

    if (!m_last_sound_ms) {
        // The first tick of a take: the silence count starts here, and the
        // setting is read once per take.
        const auto config = state.with_db([](db::Connection& conn) { return config::load_app_config(conn); });
        m_chime_allowed = config.audio_feedback;
        // The pill draws the meter, and so does the practice step that the
        // main window shows until onboarding is completed; no other page has
        // one, and every level delivered costs both processes a message.
        m_meter_windows = {k_recording_overlay_label};
        if (!config.onboarding_completed) m_meter_windows.emplace_back(k_main_label);
        m_last_sound_ms = now;
        m_no_audio_reported = false;
        state.pill_meter.start_take();
    }

    const float peak = m_capture->take_peak();
    if (peak >= k_sound_threshold) {
        m_last_sound_ms = now;
        if (m_no_audio_reported) {
            m_no_audio_reported = false;
            emit_null(m_app, k_event_recording_audio_ok);
        }
    } else {
        const std::int64_t silent_seconds = (now - *m_last_sound_ms) / 1000;
        if (m_no_audio_reported) {
            if (m_chime_allowed && silent_seconds >= k_attention_cue_seconds) {
                m_chime_allowed = false;
                log::info(k_watchdog_log_target, "{}", k_watchdog_chime_log);
                play_cue(m_app, k_attention_cue);
            }
        } else if (silent_seconds >= k_no_audio_notice_seconds) {
            m_no_audio_reported = true;
            log::warn(k_watchdog_log_target, fmt::runtime(k_watchdog_no_voice_log), k_no_audio_notice_text);
            emit_null(m_app, k_event_recording_no_audio);
        }
    }

    // The meter moves only where a window shows it. Where the desktop
    // draws the pill's meter, its page is not woken for the levels at all.
    const double level = level_value(m_capture->level());
    if (auto meter = state.pill_meter.level(level, now)) draw_pill_meter(m_app, std::move(meter));
    m_levels.push_back(level);
    if (m_levels.size() >= k_levels_per_event) {
        if (!state.pill_meter.shown()) {
            m_app.emit_to_shown(m_meter_windows, std::string(k_event_audio_level), vesk::shell::Json(m_levels));
        } else if (m_meter_windows.size() > 1) {
            std::vector<std::string> pages;
            for (const auto& label : m_meter_windows)
                if (label != k_recording_overlay_label) pages.push_back(label);
            m_app.emit_to_shown(pages, std::string(k_event_audio_level), vesk::shell::Json(m_levels));
        }
        m_levels.clear();
    }

    const auto elapsed = m_capture->recording_elapsed();
    if (elapsed && std::chrono::duration_cast<std::chrono::seconds>(*elapsed).count() > k_take_limit_seconds - 1) {
        auto_stop();
        return Tick::AutoStopped;
    }
    return Tick::Recorded;
}

void RecordingWatchdog::auto_stop() {
    auto& state = m_app.state<AppState>();
    log::warn(k_watchdog_log_target, fmt::runtime(k_auto_stop_log), k_take_limit_seconds);
    emit_null(m_app, k_event_recording_auto_stopped);
    emit_null(m_app, k_event_recording_processing);

    auto result = m_capture->stop_recording();
    if (!result && m_services.transcription_error_message)
        result = fail(m_services.transcription_error_message(result.error()));
    state.stop_in_progress.store(false);

    if (!m_services.auto_stop_transcription_task) {
        log::warn(k_watchdog_log_target, "{}", k_auto_stop_no_pipeline_log);
        return;
    }
    m_services.auto_stop_transcription_task(m_app, std::move(result));
}

WatchdogServices dictation_watchdog_services() {
    WatchdogServices services;
    services.transcription_error_message = [](const std::string& e) { return hotkey::transcription_error_message(e); };
    services.auto_stop_transcription_task = hotkey::spawn_auto_stop_transcription;
    return services;
}

bool WatchdogCapture::wait_for_recording(const std::stop_token& stop) {
    clock::sleep_for(k_watchdog_tick);
    return !stop.stop_requested();
}

void recording_watchdog(const vesk::shell::AppHandle& app, std::shared_ptr<WatchdogCapture> capture,
                        WatchdogServices services, std::stop_token stop) {
    RecordingWatchdog watchdog(app, capture, std::move(services));
    std::int64_t next_tick = clock::monotonic_ms();
    while (!stop.stop_requested()) {
        const auto tick = watchdog.tick();
        if (tick == RecordingWatchdog::Tick::Idle) {
            // Nothing records: no ticks until a take starts.
            if (!capture->wait_for_recording(stop)) break;
            next_tick = clock::monotonic_ms();
            continue;
        }
        if (tick == RecordingWatchdog::Tick::AutoStopped) {
            clock::sleep_for(k_auto_stop_pause);
            next_tick = clock::monotonic_ms();
        } else {
            next_tick += k_watchdog_tick.count();
        }
        const std::int64_t now = clock::monotonic_ms();
        if (next_tick <= now) {
            // Running late: drop the ticks that fell due and tick now.
            next_tick = now;
            continue;
        }
        clock::sleep_for(std::chrono::milliseconds(next_tick - now));
    }
}

namespace {

class CaptureView final : public WatchdogCapture {
public:
    explicit CaptureView(std::shared_ptr<audio::capture::AudioCapture> capture) : m_capture(std::move(capture)) {}
    bool recording() const override { return m_capture->recording(); }
    bool wait_for_recording(const std::stop_token& stop) override { return m_capture->wait_until_recording(stop); }
    float take_peak() override { return m_capture->take_peak(); }
    std::uint32_t level() const override { return m_capture->level(); }
    std::optional<std::chrono::milliseconds> recording_elapsed() const override {
        return m_capture->recording_elapsed();
    }
    // The take goes on to its transcription, so its live stream is kept for it.
    Result<std::vector<float>> stop_recording() override { return m_capture->stop_take(); }

private:
    std::shared_ptr<audio::capture::AudioCapture> m_capture;
};

}  // namespace

std::shared_ptr<WatchdogCapture> watchdog_capture(std::shared_ptr<audio::capture::AudioCapture> capture) {
    return std::make_shared<CaptureView>(std::move(capture));
}

}  // namespace vesk_lib::lib
