// The server-delete queue on any file, worked off as the upload task works
// it off: the meeting ids read are the ones still to delete, one more id is
// queued during the round, and the rewritten queue must hold exactly those,
// in that order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/scratch_folder.h"
#include "meetings/store.h"
#include "meetings/upload_journal.h"
#include "util/text.h"

namespace uploader = vesk_lib::meetings::uploader;

namespace {

constexpr std::string_view k_queued_meanwhile = "01J9ZQ4V6S3K0M2B8N5T7W1X4Y";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)vesk_fuzz::scratch_folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& root = vesk_fuzz::scratch_folder();
    vesk_fuzz::put_file(root / uploader::k_server_deletes_file_name, vesk_fuzz::as_text(data, size));
    auto taken = uploader::take_server_deletes(root);
    if (!taken) vesk_fuzz::fault("a queue that is there did not read", taken.error());
    std::vector<std::string> left;
    for (const std::string& line : *taken) {
        if (line.empty() || line.find('\n') != std::string::npos) vesk_fuzz::fault("a queue line that is no line", line);
        const auto id = vesk_lib::text::trim_unicode(line);
        if (vesk_lib::meetings::store::is_meeting_id(id)) left.emplace_back(id);
    }

    if (auto queued = uploader::append_server_delete(root, k_queued_meanwhile); !queued)
        vesk_fuzz::fault("an id could not be queued", queued.error());
    if (auto rewritten = uploader::rewrite_server_deletes(root, *taken, left); !rewritten)
        vesk_fuzz::fault("the queue could not be rewritten", rewritten.error());
    left.emplace_back(k_queued_meanwhile);
    auto after = uploader::take_server_deletes(root);
    if (!after) vesk_fuzz::fault("a rewritten queue did not read", after.error());
    if (*after != left) {
        std::string text;
        for (const auto& id : *after) text.append(id).append(" | ");
        vesk_fuzz::fault("the rewritten queue holds other ids than those still to delete", text);
    }
    return 0;
}
