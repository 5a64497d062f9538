// A meeting folder from any bytes, replayed as the program replays it after
// a crash: listed, then finished as an interrupted meeting. The input is the
// journal and up to two segment files, "me-000001.ogg" and
// "them-000001.ogg", each part ending at the marker "\n--\n".
//
// What must hold: finishing keeps every byte the journal held and only adds
// to it, reports each open segment once, leaves a finished meeting that
// lists with the same segments, and does nothing the second time. Its length
// and end stay as listed before too, unless two segments share a track and
// number: a close entry closes the first of them, so the other stays open.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "fuzz/scratch_folder.h"
#include "meetings/segment_file.h"
#include "meetings/store.h"
#include "util/file_write.h"

namespace store = vesk_lib::meetings::store;
namespace segment = vesk_lib::meetings::segment;
namespace uploader = vesk_lib::meetings::uploader;

namespace {

constexpr std::string_view k_id = "01J9ZQ4V6S3K0M2B8N5T7W1X4Y";
constexpr std::string_view k_marker = "\n--\n";

// Counts what the store tells the upload task.
class CountingHook : public uploader::UploaderHook {
public:
    using UploaderHook::UploaderHook;
    void chunk_closed(const uploader::ChunkReport&) override { ++closed; }
    void finished(std::string_view) override { ++finished_count; }
    void queue_server_delete(std::string_view) override {}
    std::size_t closed = 0;
    std::size_t finished_count = 0;
};

std::string journal_bytes(const std::filesystem::path& folder) {
    auto bytes = vesk_lib::files::read_whole(folder / store::k_index_file_name);
    if (!bytes || !*bytes) vesk_fuzz::fault("the journal went missing");
    return std::move(**bytes);
}

store::MeetingSummary listed(const std::filesystem::path& root) {
    auto summary = store::summarize_meeting(root, std::nullopt, k_id);
    if (!summary) vesk_fuzz::fault("a meeting with a journal did not list");
    return std::move(*summary);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::filesystem::create_directory(vesk_fuzz::scratch_folder() / k_id);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& root = vesk_fuzz::scratch_folder();
    const auto folder = root / k_id;
    std::string_view rest = vesk_fuzz::as_text(data, size);
    const auto next_part = [&rest]() -> std::optional<std::string_view> {
        if (rest.data() == nullptr) return std::nullopt;
        const std::size_t end = rest.find(k_marker);
        const std::string_view part = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + k_marker.size());
        return part;
    };
    const std::string journal(next_part().value_or(std::string_view()));
    vesk_fuzz::put_file(folder / store::k_index_file_name, journal);
    for (const auto ch : {store::Channel::me, store::Channel::them}) {
        const auto path = folder / segment::segment_file_name(ch, 1);
        if (auto part = next_part()) vesk_fuzz::put_file(path, *part);
        else std::filesystem::remove(path);
    }

    const store::MeetingSummary before = listed(root);
    const auto entries = store::read_index(folder);
    if (!entries) vesk_fuzz::fault("a journal that lists did not read", entries.error());
    const store::MeetingReplay replay = store::replay_index(*entries);
    std::size_t open = 0;
    std::set<std::pair<store::Channel, std::uint32_t>> numbers;
    for (const auto& s : replay.segments) {
        open += s.closed() ? 0 : 1;
        numbers.emplace(s.ch, s.seq);
    }
    const bool numbers_unique = numbers.size() == replay.segments.size();

    CountingHook hook(root);
    if (auto done = store::finish_interrupted(root, k_id, hook); !done)
        vesk_fuzz::fault("an interrupted meeting could not be finished", done.error());
    const std::string finished = journal_bytes(folder);
    if (!finished.starts_with(journal)) vesk_fuzz::fault("finishing changed what the journal held");
    const store::MeetingSummary after = listed(root);

    if (before.status == store::k_status_finished) {
        if (finished != journal || hook.closed != 0 || hook.finished_count != 0)
            vesk_fuzz::fault("a finished meeting was finished again");
        return 0;
    }
    if (hook.closed != open || hook.finished_count != 1)
        vesk_fuzz::fault("finishing reported other segments",
                         fmt::format("{} closed of {} open, {} finished", hook.closed, open, hook.finished_count));
    if (after.status != store::k_status_finished || after.stop_reason != std::string(store::k_recovered_reason))
        vesk_fuzz::fault("a finished meeting does not list as finished", after.status);
    if (after.segments != before.segments ||
        (numbers_unique && (after.duration_ms != before.duration_ms || after.ended_ms != before.ended_ms)))
        vesk_fuzz::fault("finishing changed the meeting",
                         fmt::format("segments {} -> {}, duration {} -> {}, end {} -> {}", before.segments,
                                     after.segments, before.duration_ms, after.duration_ms, before.ended_ms,
                                     after.ended_ms));

    CountingHook again(root);
    if (auto done = store::finish_interrupted(root, k_id, again); !done)
        vesk_fuzz::fault("a finished meeting could not be finished again", done.error());
    if (journal_bytes(folder) != finished || again.closed != 0 || again.finished_count != 0)
        vesk_fuzz::fault("a finished meeting was finished again");
    return 0;
}
