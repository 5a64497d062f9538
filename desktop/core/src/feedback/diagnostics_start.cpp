#include "feedback/diagnostics_start.h"

#include <algorithm>

#include "app/dispatcher.h"
#include "feedback/diagnostics_queue.h"
#include "feedback/panic_hook.h"
#include "reporting/diagnostics_switch.h"
#include "feedback/running_marker.h"
#include "util/clock.h"

namespace vesk_lib::diagnostics {

UploadQueue upload_queue() {
    return {
        .front =
            [](std::size_t count) {
                QueueLock lock;
                const auto& events = lock.events();
                std::vector<nlohmann::json> front;
                front.reserve(std::min(count, events.size()));
                for (std::size_t i = 0; i < events.size() && i < count; ++i) front.push_back(event_to_value(events[i]));
                return front;
            },
        .drop_front =
            [](const std::function<std::size_t(std::size_t)>& how_many) {
                QueueLock lock;
                auto& events = lock.events();
                const std::size_t n = std::min(how_many(events.size()), events.size());
                if (n == 0) return n;
                events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(n));
                save_queue(lock);
                return n;
            },
    };
}

std::jthread init(const vesk::shell::AppHandle& app, const std::filesystem::path& data_dir) {
    {
        // Events recorded since the recorder was installed are kept only in
        // memory; what the file holds from earlier runs comes first.
        QueueLock lock;
        auto recorded_before = std::move(lock.events());
        load_queue(lock, data_dir);
        for (auto& event : recorded_before)
            if (lock.events().size() < k_queue_limit) lock.events().push_back(std::move(event));
        if (!recorded_before.empty()) save_queue(lock);
        // The switch was read before the file was: events kept while reports
        // were on must not wait in a run that has them off.
        if (!error_reports_on() && !lock.events().empty()) {
            lock.events().clear();
            save_queue(lock);
        }
    }
    // A crash the last run's signal handler noted comes before the unclean
    // exit it caused.
    record_previous_crash(data_dir);
    renew_running_marker(data_dir, app.context().identity.version, clock::now_ms());
    return start_diagnostics_uploader(app, upload_queue());
}

void register_error_reports_command() {
    lib::register_command("error_reports", [](lib::CommandCall& call) {
        if (const auto& locale = call.opt_text("locale")) set_error_report_locale(*locale);
        return vesk::shell::Answer::ok(error_reports_on());
    });
}

}  // namespace vesk_lib::diagnostics
