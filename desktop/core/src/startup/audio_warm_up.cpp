/*
 * Reads one setting and, when it is on, has the shared capture open its stream; success and
 * failure both end in a log line, and the caller learns nothing.
 */
#include "startup/audio_warm_up.h"

#include <fmt/format.h>

#include "config/settings.h"
#include "app/state.h"
#include "logging.h"

namespace vesk_lib::lib {

void audio_warm_up(const vesk::shell::AppHandle& app) {
    auto& state = app.state<AppState>();
    // Only the flag leaves the lambda.
    const bool always_on = state.with_db([](db::Connection& conn) { return config::load_app_config(conn).mic_always_on; });
    if (!always_on) {
        log::info(k_warm_up_log_target, "{}", k_warm_up_lazy_log);
        return;
    }
    if (auto opened = state.capture->ensure_stream(); opened) log::info(k_warm_up_log_target, "{}", k_warm_up_up_log);
    else log::warn(k_warm_up_log_target, fmt::runtime(k_warm_up_failed_log), opened.error());
}

}  // namespace vesk_lib::lib
