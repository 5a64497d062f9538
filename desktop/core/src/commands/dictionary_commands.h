#pragma once
// The personal dictionary's commands: get_dictionary lists the entries for
// the dictionary screen, add_dictionary_entry adds a manual rule (or
// confirms a learned pair), remove_dictionary_entry deletes a row,
// record_correction learns from one edit of a dictated text, and
// get_dictionary_problem tells whether the dictionary could not be opened.
// export_dictionary and import_dictionary move the whole dictionary in and
// out as JSON text. None of them emits an event.
//
// Errors: the store's own texts, unchanged (dictionary/store.h): the
// open-failure text while the store is unavailable, "Query error: {}",
// "Update error: {}", "Insert error: {}", "Delete error: {}", "Clock
// error: {}", and for the import "JSON parse error: {}" and "Import error:
// {}". An import applies all of its entries or none.
//
// Threading: the bodies run on the runtime's workers. Each holds the
// dictionary lock for its whole store operation and releases it before its
// answer is built; no other lock is taken meanwhile.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/state.h"
#include "util/json.h"
#include "util/result.h"

namespace vesk_lib::lib {

// Every readable entry as a JSON array, highest count first.
Result<Json> get_dictionary(AppState& state);
// The texts are stored as received: neither trimmed nor checked.
Status add_dictionary_entry(AppState& state, std::string_view spoken, std::string_view corrected);
// Succeeds also when no row has the id.
Status remove_dictionary_entry(AppState& state, std::int64_t id);
// The number of pairs stored from the edit of `before` into `after`; 0,
// without touching the store, when the edit holds no candidate pair.
Result<std::uint64_t> record_correction(AppState& state, std::string_view before, std::string_view after);
// The open-failure text while the store runs on its in-memory replacement.
std::optional<std::string> get_dictionary_problem(AppState& state);
// The whole dictionary as indented JSON text.
Result<std::string> export_dictionary(AppState& state);
// The number of entries applied from a JSON list of entries.
Result<std::uint64_t> import_dictionary(AppState& state, std::string_view json);

// Attaches the seven bodies to the dispatcher.
void register_dictionary_commands();

}  // namespace vesk_lib::lib
