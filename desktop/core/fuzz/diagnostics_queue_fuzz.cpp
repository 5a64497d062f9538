// The diagnostics queue's file on any bytes: the queue it loads must save
// as JSON, the way the queue's writer saves it, and load back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "feedback/diagnostics_queue.h"
#include "fuzz/scratch_folder.h"

namespace diagnostics = vesk_lib::diagnostics;

namespace {

// The file's text of the queue: the events' file forms in a JSON array.
std::string queue_text(const std::vector<diagnostics::Event>& events) {
    std::string text = "[";
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i) text += ',';
        text += diagnostics::event_to_file_json(events[i]);
    }
    return text + "]";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)vesk_fuzz::scratch_folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& folder = vesk_fuzz::scratch_folder();
    vesk_fuzz::put_file(folder / diagnostics::k_queue_file_name, vesk_fuzz::as_text(data, size));
    std::string saved;
    {
        diagnostics::QueueLock lock;
        diagnostics::load_queue(lock, folder);
        saved = queue_text(lock.events());
        for (const auto& event : lock.events()) (void)diagnostics::event_to_value(event).dump();
    }
    if (!nlohmann::json::accept(saved)) vesk_fuzz::fault("a saved queue that is no JSON", saved);
    vesk_fuzz::put_file(folder / diagnostics::k_queue_file_name, saved);
    std::string again;
    {
        diagnostics::QueueLock lock;
        diagnostics::load_queue(lock, folder);
        again = queue_text(lock.events());
    }
    if (again != saved) vesk_fuzz::fault("a saved queue that loads back otherwise", saved);
    diagnostics::reset_queue_for_tests();
    return 0;
}
