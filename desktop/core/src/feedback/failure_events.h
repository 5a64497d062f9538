#pragma once
// Producers of diagnostics events: failed service requests and error lines
// of the log. Each builds the event's kind, title, place and message and
// hands it to the queue.
//
// Threading: both run on the caller's thread and share only the queue.

#include <string>
#include <string_view>

#include "logging.h"
#include "slots/slots.h"

namespace vesk_lib::diagnostics {

// The request's path without scheme, host, query and fragment, with long ids
// written "/:id" and numbers "/:n".
std::string request_path(std::string_view url);

// Records a kept failed request as a "request" event.
void record_request_failure_event(const slots::RequestFailure& failure);

// Records one Error line of the log: "js_error" for the web views' targets,
// "error" for the rest.
void record_log_error(const log::ErrorRecord& record);

// Fills the request-failure slot and the log's error hook.
void install_failure_recorders();

}  // namespace vesk_lib::diagnostics
