#include "feedback/running_marker.h"

#include <string>

#include <fmt/format.h>

#include "feedback/diagnostics_queue.h"
#include "reporting/diagnostics_switch.h"
#include "logging.h"
#include "util/file_write.h"
#include "util/text.h"
#include "util/unicode_class.h"

namespace vesk_lib::diagnostics {

void renew_running_marker(const std::filesystem::path& data_dir, std::string_view version, std::int64_t now_ms) {
    const auto path = data_dir / k_running_marker_file;
    // The clock reads 0 before 1970, so its reading is never negative.
    const auto now = static_cast<std::uint64_t>(now_ms);
    // A marker that cannot be read says nothing certain about the last run.
    if (auto left = files::read_whole(path); left && *left && text::is_valid_utf8(**left)) {
        // Straight into the queue, whatever fills the recorder slot.
        record_event(k_unclean_exit_kind, k_unclean_exit_title, "",
                     std::string(k_previous_run_prefix) + std::string(text::trim_unicode(**left)), true, now);
    }
    const auto marker = fmt::format("{} started {}", version, now);
    if (auto written = files::replace_file(path, marker); !written)
        log::warn(k_switch_log_target, fmt::runtime(k_marker_not_written_log), written.error());
}

}  // namespace vesk_lib::diagnostics
