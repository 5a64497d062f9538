// The upload journal's reader on any file. Each line it reads must read back
// the same once written again, and a record appended to the file, torn or
// not, must add to the fold without costing any earlier line: the fold is
// the record of what the server already has.
#include <cstddef>
#include <cstdint>

#include "fuzz/scratch_folder.h"
#include "meetings/upload_journal.h"
#include "util/file_write.h"

namespace uploader = vesk_lib::meetings::uploader;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)vesk_fuzz::scratch_folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& folder = vesk_fuzz::scratch_folder();
    const std::string_view bytes = vesk_fuzz::as_text(data, size);
    vesk_fuzz::put_file(folder / uploader::k_upload_file_name, bytes);
    uploader::UploadJournalState state = uploader::read_upload_state(folder);
    vesk_lib::files::for_each_line(bytes, [](std::string_view line) {
        auto record = uploader::parse_up(line);
        if (!record) return;
        const std::string written = uploader::encode_up(*record);
        if (written.find('\n') != std::string::npos) vesk_fuzz::fault("a record written over two lines", written);
        auto again = uploader::parse_up(written);
        if (!again) vesk_fuzz::fault("a written record that does not read", again.error());
        if (!(*again == *record)) vesk_fuzz::fault("a written record that reads back otherwise", written);
    });

    const uploader::Up added{uploader::Up::Chunk{.ch = uploader::Channel::them, .seq = 7, .ok = true}};
    if (auto appended = uploader::append_up(folder, added); !appended)
        vesk_fuzz::fault("an append failed", appended.error());
    state.chunks[{uploader::Channel::them, 7}] = true;
    state.parked = false;
    if (uploader::read_upload_state(folder) != state) vesk_fuzz::fault("an append changed what the journal holds");
    return 0;
}
