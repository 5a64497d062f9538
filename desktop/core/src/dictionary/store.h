#pragma once
// dictionary.db: the personal dictionary's rows, opened and migrated at start,
// the learned pairs and their states (candidate, shadow, quarantined), the
// manual rules, and the exchange of entries as JSON.
//
// Threading: opening runs on the setup thread before the store is shared.
// Afterwards every operation runs while the caller holds the lock that the
// application state keeps around the one DictionaryStore.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "dictionary/tracker.h"
#include "util/json.h"
#include "util/result.h"

namespace vesk_lib::dictionary::store {

inline constexpr std::string_view k_log_target = "vesk_lib::dictionary::store";
inline constexpr std::string_view k_unavailable_text =
    "Your dictionary could not be opened. Your rules are not applied and changes cannot be saved until Vesk is "
    "restarted and can open it.";

inline constexpr std::string_view k_state_candidate = "candidate";
inline constexpr std::string_view k_state_shadow = "shadow";
inline constexpr std::string_view k_state_active = "active";
inline constexpr std::string_view k_state_quarantined = "quarantined";
inline constexpr std::string_view k_source_manual = "manual";
inline constexpr std::string_view k_source_learned = "learned";

// What the store keeps for the notices after a dictation. The notice that
// reads it lives with the dictation; it is a part of its own so that it can
// be given without a database.
enum class DictionaryReadFailure : int { None = 0, FailedUnreported = 1, Reported = 2 };
struct DictionaryNoticeState {
    // "dictionary.db" could not be opened at start-up: the store runs on
    // its empty in-memory replacement.
    std::atomic<bool> unavailable{false};
    // The unavailable notice was given.
    std::atomic<bool> unavailable_notice_given{false};
    // Moved from None to FailedUnreported by a failed read of the rules, and
    // on to Reported once the user was told.
    std::atomic<int> read_failure{static_cast<int>(DictionaryReadFailure::None)};
    // Unreadable rows skipped since the last notice about them.
    std::atomic<std::uint64_t> skipped_rows{0};
};

// The open dictionary.db, or its empty in-memory replacement.
struct DictionaryStore : DictionaryNoticeState {
    db::Connection conn;
    // Rows the opening scan could not read; every change leaves them alone.
    std::vector<std::int64_t> unreadable_ids;

    DictionaryStore() = default;
    DictionaryStore(DictionaryStore&& other) noexcept;
    DictionaryStore& operator=(DictionaryStore&& other) noexcept;
};

// A rule as it goes into dictation and rewrite requests.
struct Rule {
    std::string spoken;
    std::string corrected;
    std::string source;

    bool operator==(const Rule&) const = default;
};

// One row as the dictionary screen and the exchange format see it.
struct DictionaryEntry {
    std::optional<std::int64_t> id;
    std::string spoken;
    std::string corrected;
    std::int32_t count = 0;
    bool auto_learned = false;
    std::string state;
    std::string source;
    std::int32_t seen_days = 0;
    std::string last_used;

    bool operator==(const DictionaryEntry&) const = default;
};

// The identity of a pair regardless of case and surrounding punctuation.
std::string pair_key(std::string_view spoken, std::string_view corrected);

// Opens (creating when missing), migrates and maintains the file.
Result<DictionaryStore> open_dictionary(const std::string& path);
// Never fails: a corrupt file is moved aside with its companions and a fresh
// store made; the last resort is an empty in-memory store marked unavailable.
DictionaryStore open_dictionary_db_or_recover(const std::string& path);

Result<bool> column_exists(DictionaryStore& store, const std::string& name);
// The local date as YYYY-MM-DD.
Result<std::string> today_local(DictionaryStore& store);
Status merge_duplicate_pairs(DictionaryStore& store);
Status prune_stale_candidates(DictionaryStore& store, const std::string& today, const std::string& readable);
Status erase_old_text(DictionaryStore& store);

Result<std::vector<tracker::CorrectionPair>> learn_from_edit(DictionaryStore& store, std::string_view before,
                                                             std::string_view after, const std::string& today);
Result<bool> learn_pair(DictionaryStore& store, std::string_view spoken, std::string_view corrected,
                        const std::string& today);
Result<bool> record_sighting(DictionaryStore& store, std::string_view spoken, std::string_view corrected,
                             const std::string& today);
Status quarantine_pair(DictionaryStore& store, std::string_view spoken, std::string_view corrected);
Status add_manual_entry(DictionaryStore& store, std::string_view spoken, std::string_view corrected);
Status delete_entry(DictionaryStore& store, std::int64_t id);
Result<std::vector<DictionaryEntry>> list_entries(DictionaryStore& store);
Result<std::vector<Rule>> active_rules(DictionaryStore& store);

// One entry in the exchange form, its members in the order they are written.
Json entry_json(const DictionaryEntry& entry);
// The whole dictionary as indented JSON.
Result<std::string> export_json(DictionaryStore& store);
// Applies a JSON list of entries, all or none; answers how many were applied.
Result<std::uint64_t> import_entries(DictionaryStore& store, std::string_view json);

}  // namespace vesk_lib::dictionary::store
