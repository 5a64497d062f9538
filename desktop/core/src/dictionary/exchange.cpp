// The exchange format of the dictionary: export as indented JSON, import of
// a JSON list that applies all of its entries or none.
#include <sqlite3.h>

#include <fmt/format.h>

#include "dictionary/store.h"
#include "logging.h"
#include "util/json.h"
#include "util/strict_json.h"

namespace vesk_lib::dictionary::store {
namespace {

using strict_json::Record;
using strict_json::take;

constexpr std::string_view k_entry_name = "struct DictionaryEntry";
constexpr std::string_view k_entry_fields[] = {"id",    "spoken", "corrected", "count",    "auto_learned",
                                               "state", "source", "seen_days", "last_used"};
constexpr std::size_t k_json_indent = 2;

// Passes an earlier read error through unchanged, then checks the range: 2147483647 is accepted,
// 2147483648 gives the error below. When v holds a value the key must be present in the record,
// because the error is built from that field without checking the lookup.
Result<std::int32_t> as_i32(Result<std::int64_t> v, const Record& rec, std::string_view key) {
    if (!v) return fail(v.error());
    if (*v < INT32_MIN || *v > INT32_MAX) {
        auto field = rec.field(key);
        return fail((*field)->error(fmt::format("invalid value: integer `{}`, expected i32", *v)));
    }
    return static_cast<std::int32_t>(*v);
}

// Two layers are unwrapped: the outer result is a read error, the inner optional says whether a
// value was there. No value counts as 0.
Result<std::int32_t> optional_i32(const Record& rec, std::string_view key) {
    auto v = rec.optional_i64(key);
    if (!v) return fail(v.error());
    if (!*v) return 0;
    return as_i32(**v, rec, key);
}

Result<DictionaryEntry> entry_from(strict_json::Value value) {
    auto rec = Record::open(value, k_entry_name, k_entry_fields);
    if (!rec) return fail(rec.error());
    DictionaryEntry e;
    std::string error;
    std::optional<std::string> state, source, last_used;
    // The && chain stops at the first field that fails, so error describes that field and the
    // later ones are not read.
    bool ok = take(rec->nullable_i64("id"), e.id, error) && take(rec->required_string("spoken"), e.spoken, error) &&
              take(rec->required_string("corrected"), e.corrected, error) &&
              take(as_i32(rec->required_i64("count"), *rec, "count"), e.count, error) &&
              take(rec->required_bool("auto_learned"), e.auto_learned, error) &&
              take(rec->optional_string("state"), state, error) && take(rec->optional_string("source"), source, error) &&
              take(optional_i32(*rec, "seen_days"), e.seen_days, error) &&
              take(rec->optional_string("last_used"), last_used, error);
    if (!ok) return fail(std::move(error));
    // With no state given the text is empty, which apply treats like any state other than
    // quarantined.
    e.state = state.value_or("");
    e.source = source.value_or("");
    e.last_used = last_used.value_or("");
    return e;
}

Result<std::vector<DictionaryEntry>> read_list(std::string_view json) {
    auto doc = strict_json::Document::parse(json);
    if (!doc) return fail(doc.error());
    auto list = doc->root().as_array();
    if (!list) return fail(list.error());
    std::vector<DictionaryEntry> entries;
    for (std::size_t i = 0; i < list->size(); ++i) {
        auto e = entry_from((*list)[i]);
        if (!e) return fail(e.error());
        entries.push_back(std::move(*e));
    }
    return entries;
}

// Replays one entry through the store's own functions instead of copying its row, so id, count,
// seen_days and last_used from the JSON have no effect. A plausible learned entry exported as
// active with count 12 arrives in an empty table as a candidate with one sighting.
Status apply(DictionaryStore& store, const DictionaryEntry& e, const std::string& today, std::uint64_t& applied,
             std::uint64_t& skipped) {
    if (!e.auto_learned) {
        if (auto r = add_manual_entry(store, e.spoken, e.corrected); !r) return r;
        ++applied;
        return {};
    }
    // The plausibility test applies to learned entries; a manual entry has been stored above
    // without it.
    if (!tracker::is_plausible_correction(e.spoken, e.corrected)) {
        ++skipped;
        return {};
    }
    // Two steps cover both cases: quarantine_pair marks learned rows that already hold the pair,
    // and the insert adds a quarantined row where no row has the key. A manual row with the key
    // blocks the insert and stays as it is.
    if (e.state == k_state_quarantined) {
        if (auto r = quarantine_pair(store, e.spoken, e.corrected); !r) return r;
        auto r = store.conn.execute("INSERT INTO dictionary (spoken, corrected, count, state, source, pair_key)\n"
                                    "    SELECT ?1, ?2, 0, ?3, ?4, ?5\n"
                                    "    WHERE NOT EXISTS (SELECT 1 FROM dictionary WHERE pair_key = ?5)",
                                    e.spoken, e.corrected, k_state_quarantined, k_source_learned,
                                    pair_key(e.spoken, e.corrected));
        if (!r) return fail(fmt::format("Insert error: {}", r.error().message));
    } else if (auto r = record_sighting(store, e.spoken, e.corrected, today); !r) {
        return fail(r.error());
    }
    // Counts entries handled, not rows changed: record_sighting answers false for a pair that is
    // already active, quarantined or manual, and that answer is ignored here.
    ++applied;
    return {};
}

}  // namespace

Json entry_json(const DictionaryEntry& e) {
    Json j = Json::object();
    j["id"] = e.id ? Json(*e.id) : Json(nullptr);
    j["spoken"] = e.spoken;
    j["corrected"] = e.corrected;
    j["count"] = e.count;
    j["auto_learned"] = e.auto_learned;
    j["state"] = e.state;
    j["source"] = e.source;
    j["seen_days"] = e.seen_days;
    j["last_used"] = e.last_used;
    return j;
}

Result<std::string> export_json(DictionaryStore& store) {
    auto entries = list_entries(store);
    if (!entries) return fail(entries.error());
    Json list = Json::array();
    for (const auto& e : *entries) list.push_back(entry_json(e));
    try {
        return list.dump(static_cast<int>(k_json_indent));
    } catch (const std::exception& ex) {
        return fail(fmt::format("JSON error: {}", ex.what()));
    }
}

// Parsing and reading the day come before BEGIN, so a malformed list never opens a transaction. An
// empty list commits and returns 0.
Result<std::uint64_t> import_entries(DictionaryStore& store, std::string_view json) {
    if (store.unavailable) return fail(std::string(k_unavailable_text));
    auto entries = read_list(json);
    if (!entries) return fail(fmt::format("JSON parse error: {}", entries.error()));
    auto today = today_local(store);
    if (!today) return fail(today.error());
    auto& conn = store.conn;
    if (auto r = conn.execute_batch("BEGIN DEFERRED"); !r) return fail(fmt::format("Import error: {}", r.error().message));
    std::uint64_t applied = 0, skipped = 0;
    // SQLite ends the transaction by itself on some errors. Autocommit is 0 only while one is
    // still open, and a ROLLBACK outside a transaction would fail.
    auto abort = [&](std::string text) -> Result<std::uint64_t> {
        if (sqlite3_get_autocommit(conn.raw()) == 0) (void)conn.execute_batch("ROLLBACK");
        return fail(std::move(text));
    };
    // Entries run in list order and see the rows written before them. A new learned pair listed
    // three times reaches 3 sightings but 1 seen day, so it stays a candidate.
    for (const auto& e : *entries)
        if (auto r = apply(store, e, *today, applied, skipped); !r) return abort(r.error());
    if (auto r = conn.execute_batch("COMMIT"); !r) return abort(fmt::format("Import error: {}", r.error().message));
    if (skipped > 0) log::info(k_log_target, "[dictionary] import skipped {} auto-learned rule(s)", skipped);
    return applied;
}

}  // namespace vesk_lib::dictionary::store
