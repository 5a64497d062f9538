#pragma once
// The local half of the history sync: which rows are due for the service,
// how a confirmed row stops being due, merging pulled rows into the history
// table, and the pull cursor in the config table.
//
// The sync pass calls these in this order: pending_sync_rows; per listed row
// one request and, once the service confirms it, mark_pushed; then
// read_sync_cursor and apply_sync_page once per pulled page.
//
// Threading: every function runs while the caller holds the ConfigStore
// mutex; the pass releases it across each request to the service.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/snippet.h"
#include "db/sqlite.h"
#include "util/result.h"

namespace vesk_lib::config {

// Rows due for the service (pending, with a server id, no delete staged),
// oldest change first, at most `limit`. A row with deleted_at goes to the
// service as a delete. Errors: "pending prepare: {}", "pending query: {}",
// "pending row: {}"; no partial list.
Result<std::vector<SnippetRow>> pending_sync_rows(db::Connection& conn, std::uint32_t limit);

// Clears the pending flag of a row the service confirmed, unless the row
// changed after this pass listed it. `listed_updated_at` is the updated_at
// the pass listed and sent. The time in the service's answer comes from
// another clock and is not used: a row is confirmed while its updated_at is
// still the one that was sent. Error: "mark_pushed: {}".
Status mark_pushed(db::Connection& conn, const std::string& server_id, std::int64_t listed_updated_at);

// Merges one row from the service: inserts it when no row has its id,
// overwrites the local row unless that one is newer. A failed look-up fails
// the row rather than inserting a second copy. Errors: "apply lookup: {}",
// "apply insert: {}", "apply update: {}".
Status upsert_server_row(db::Connection& conn, const SnippetRow& row);

// Applies one pulled page in one transaction: every row (a failed one is
// logged and skipped), the erase of deleted rows when the page carries a
// delete, and the cursor when given. Answers the rows merged without error.
// Any other failure rolls the whole page back. Errors: "apply page: {}", the
// erase's own, "set_sync_cursor: {}".
Result<std::uint64_t> apply_sync_page(db::Connection& conn, const std::vector<SnippetRow>& rows,
                                      std::optional<std::int64_t> cursor);

// The stored cursor; anything unreadable, and any failure, reads as 0.
std::int64_t read_sync_cursor(db::Connection& conn);
// Error: "set_sync_cursor: {}".
Status write_sync_cursor(db::Connection& conn, std::int64_t cursor);

}  // namespace vesk_lib::config
