// measure_segment on any file. It reads the file in pieces; the page reader
// given the whole file at once must find the same length, and the file cut
// short, as a crash leaves an open segment, never measures longer.
#include <cstddef>
#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "audio/ogg_stream.h"
#include "fuzz/scratch_folder.h"
#include "meetings/segment_file.h"

namespace segment = vesk_lib::meetings::segment;
namespace capture = vesk_lib::audio::capture;

namespace {

// The rule measure_segment states, on bytes given in one piece.
std::uint64_t measure_whole(std::span<const std::uint8_t> bytes) {
    capture::OggPageReader reader;
    reader.feed(bytes);
    std::int64_t largest = 0;
    while (auto page = reader.next_page())
        if (page->ends_packet && page->granule > largest) largest = page->granule;
    return static_cast<std::uint64_t>(largest / capture::k_granule_step) * segment::k_packet_ms;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)vesk_fuzz::scratch_folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = vesk_fuzz::scratch_folder() / "me-000001.ogg";
    vesk_fuzz::put_file(path, vesk_fuzz::as_text(data, size));
    const std::uint64_t measured = segment::measure_segment(path);
    const std::span<const std::uint8_t> bytes(data, size);
    const std::uint64_t whole = measure_whole(bytes);
    if (measured != whole)
        vesk_fuzz::fault("the length depends on how the file is read", fmt::format("{} != {}", measured, whole));
    const std::uint64_t cut = measure_whole(bytes.first(size / 2));
    if (cut > measured) vesk_fuzz::fault("a cut file measures longer", fmt::format("{} > {}", cut, measured));
    return 0;
}
