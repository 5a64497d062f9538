// The dictionary's exchange import: the input is the imported text, a JSON
// list of entries, each an object or an array of its values in key order.
// An import applies all of its entries or none; what it applied exports,
// and the export imports again into an empty dictionary.
//
// The store is made on the first input and emptied before every input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dictionary/store.h"

namespace {

using namespace vesk_lib::dictionary::store;

[[noreturn]] void fault(const char* what, std::string_view detail) {
    std::fprintf(stderr, "dictionary_import_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

DictionaryStore open_empty() {
    auto store = open_dictionary(":memory:");
    if (!store) fault("open", store.error());
    return std::move(*store);
}

void empty(DictionaryStore& store) {
    if (auto r = store.conn.execute_batch("DELETE FROM dictionary"); !r) fault("empty", r.error().message);
}

std::size_t entry_count(DictionaryStore& store) {
    auto entries = list_entries(store);
    if (!entries) fault("list", entries.error());
    return entries->size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static DictionaryStore* target = new DictionaryStore(open_empty());
    static DictionaryStore* again = new DictionaryStore(open_empty());
    empty(*target);
    empty(*again);

    const std::string_view json(reinterpret_cast<const char*>(data), size);
    auto imported = import_entries(*target, json);
    if (!imported) {
        if (entry_count(*target) != 0) fault("a refused import left entries behind", imported.error());
        return 0;
    }
    auto exported = export_json(*target);
    if (!exported) fault("an imported dictionary does not export", exported.error());
    auto reimported = import_entries(*again, *exported);
    if (!reimported) fault("an export does not import", reimported.error() + "\n" + *exported);
    if (entry_count(*again) != entry_count(*target)) fault("an export imports to other entries", *exported);
    return 0;
}
