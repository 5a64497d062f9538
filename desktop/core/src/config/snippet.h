#pragma once
// The records in which the dictation history travels to and from the
// service: one history row (SnippetRow), one pulled page (ListResponse) and
// the answer to a delete (DeleteResponse).
//
// Reading is strict: exactly one JSON value per body, keys in any order,
// unknown keys ignored, a key twice an error, exact JSON types, and the
// record may also come as an array of its values in key order. Every error
// names the fault and ends with the line and column in the body.
//
// Threading: pure functions, safe from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vesk_lib::config {

namespace snippet_key {
inline constexpr std::string_view id = "id";
inline constexpr std::string_view text = "text";
inline constexpr std::string_view raw_transcript = "raw_transcript";
inline constexpr std::string_view lang = "lang";
inline constexpr std::string_view translation_pair = "translation_pair";
inline constexpr std::string_view source = "source";
inline constexpr std::string_view host_app = "host_app";
inline constexpr std::string_view duration_ms = "duration_ms";
inline constexpr std::string_view word_count = "word_count";
inline constexpr std::string_view audio_key = "audio_key";
inline constexpr std::string_view created_at = "created_at";
inline constexpr std::string_view updated_at = "updated_at";
inline constexpr std::string_view deleted_at = "deleted_at";
inline constexpr std::string_view snippets = "snippets";
inline constexpr std::string_view cursor = "cursor";
inline constexpr std::string_view has_more = "has_more";
}  // namespace snippet_key

// The order in which a SnippetRow's keys are written, and of its array form.
inline constexpr std::array<std::string_view, 13> k_snippet_row_fields = {
    snippet_key::id,
    snippet_key::text,
    snippet_key::raw_transcript,
    snippet_key::lang,
    snippet_key::translation_pair,
    snippet_key::source,
    snippet_key::host_app,
    snippet_key::duration_ms,
    snippet_key::word_count,
    snippet_key::audio_key,
    snippet_key::created_at,
    snippet_key::updated_at,
    snippet_key::deleted_at,
};
inline constexpr std::array<std::string_view, 3> k_list_response_fields = {
    snippet_key::snippets,
    snippet_key::cursor,
    snippet_key::has_more,
};
inline constexpr std::array<std::string_view, 2> k_delete_response_fields = {
    snippet_key::id,
    snippet_key::deleted_at,
};

// How errors name the records.
inline constexpr std::string_view k_snippet_row_name = "struct SnippetRow";
inline constexpr std::string_view k_list_response_name = "struct ListResponse";
inline constexpr std::string_view k_delete_response_name = "struct DeleteResponse";

// One history row as the service knows it. Times are Unix milliseconds.
struct SnippetRow {
    std::string id;  // the row's server id
    std::string text;
    std::optional<std::string> raw_transcript;
    std::optional<std::string> lang;
    std::optional<std::string> translation_pair;
    std::string source;
    std::optional<std::string> host_app;  // carried, never filled or stored here
    std::optional<std::int64_t> duration_ms;
    std::optional<std::int64_t> word_count;
    std::optional<std::string> audio_key;  // carried, never filled or stored here
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> deleted_at;

    bool operator==(const SnippetRow&) const = default;
};

// One pulled page.
struct ListResponse {
    std::vector<SnippetRow> snippets;
    std::int64_t cursor = 0;  // the cursor that follows this page
    bool has_more = false;

    bool operator==(const ListResponse&) const = default;
};

// The service's answer to the delete of one row.
struct DeleteResponse {
    std::string id;
    std::int64_t deleted_at = 0;

    bool operator==(const DeleteResponse&) const = default;
};

// One compact JSON object, keys in the order of k_snippet_row_fields, absent
// values left out (never null). Never fails: bytes that are not UTF-8 are
// written as U+FFFD.
std::string serialize_snippet_row(const SnippetRow& row);

// Each reads the whole body of an answer of the service.
Result<SnippetRow> read_snippet_row(std::string_view body);
Result<ListResponse> read_list_response(std::string_view body);
Result<DeleteResponse> read_delete_response(std::string_view body);

}  // namespace vesk_lib::config
