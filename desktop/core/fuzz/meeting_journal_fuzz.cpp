// The meeting journal's reader on any file. Every line it keeps must read
// back the same once written again, and an entry appended to the file, torn
// or not, must read back after every entry read before: the recorder and the
// store append to journals a crash left behind.
#include <cstddef>
#include <cstdint>

#include "fuzz/scratch_folder.h"
#include "meetings/journal.h"

namespace store = vesk_lib::meetings::store;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)vesk_fuzz::scratch_folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& folder = vesk_fuzz::scratch_folder();
    vesk_fuzz::put_file(folder / store::k_index_file_name, vesk_fuzz::as_text(data, size));
    auto entries = store::read_index(folder);
    if (!entries) vesk_fuzz::fault("a journal that is there did not read", entries.error());
    for (const store::Entry& entry : *entries) {
        const std::string line = store::encode_entry(entry);
        if (line.find('\n') != std::string::npos) vesk_fuzz::fault("an entry written over two lines", line);
        auto again = store::parse_entry(line);
        if (!again) vesk_fuzz::fault("a written entry that does not read", again.error());
        if (!(*again == entry)) vesk_fuzz::fault("a written entry that reads back otherwise", line);
    }

    const store::Entry added{store::Entry::Warn{.t_ms = 1, .what = "fuzz"}};
    {
        auto index = store::open_index(folder);
        if (!index) vesk_fuzz::fault("a journal that is there did not open", index.error());
        if (auto appended = store::append_entry(*index, added); !appended)
            vesk_fuzz::fault("an append failed", appended.error());
    }
    auto after = store::read_index(folder);
    if (!after) vesk_fuzz::fault("an appended journal did not read", after.error());
    entries->push_back(added);
    if (*after != *entries) vesk_fuzz::fault("an append changed what the journal holds");
    return 0;
}
