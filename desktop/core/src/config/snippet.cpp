/*
 * Turns JSON bodies into history records and a history row back into JSON. Each public reader goes
 * through read_body, which parses the text and hands the root value to the matching converter; the
 * page converter in turn runs the row converter on its elements. Failures travel up as error
 * results, so a caller gets a complete record or an error, never a half-filled one. Writing takes
 * a separate path that builds the object key by key and leaves out absent optionals.
 */
#include "config/snippet.h"

#include "util/json.h"
#include "util/strict_json.h"

namespace vesk_lib::config {
namespace {

namespace key = snippet_key;
using strict_json::Record;
using strict_json::take;

// The && chain stops at the first take that fails, so error holds that one fault and later keys
// are not examined.
Result<SnippetRow> snippet_row_from(strict_json::Value value) {
    auto rec = Record::open(value, k_snippet_row_name, k_snippet_row_fields);
    if (!rec) return fail(rec.error());
    SnippetRow row;
    std::string error;
    // The required keys come first, in the order in which a missing one is named.
    bool ok = take(rec->required_string(key::id), row.id, error) &&
              take(rec->required_string(key::text), row.text, error) &&
              take(rec->required_string(key::source), row.source, error) &&
              take(rec->required_i64(key::created_at), row.created_at, error) &&
              take(rec->required_i64(key::updated_at), row.updated_at, error) &&
              take(rec->nullable_string(key::raw_transcript), row.raw_transcript, error) &&
              take(rec->nullable_string(key::lang), row.lang, error) &&
              take(rec->nullable_string(key::translation_pair), row.translation_pair, error) &&
              take(rec->nullable_string(key::host_app), row.host_app, error) &&
              take(rec->nullable_i64(key::duration_ms), row.duration_ms, error) &&
              take(rec->nullable_i64(key::word_count), row.word_count, error) &&
              take(rec->nullable_string(key::audio_key), row.audio_key, error) &&
              take(rec->nullable_i64(key::deleted_at), row.deleted_at, error);
    if (!ok) return fail(std::move(error));
    return row;
}

Result<ListResponse> list_response_from(strict_json::Value value) {
    auto rec = Record::open(value, k_list_response_name, k_list_response_fields);
    if (!rec) return fail(rec.error());
    // Fetched before the cursor, so a body lacking both is reported for its snippets.
    auto snippets = rec->required_array(key::snippets);
    if (!snippets) return fail(snippets.error());
    ListResponse page;
    // Read through an optional because the key may be left out; a page without it counts as the
    // last one.
    std::optional<bool> has_more;
    std::string error;
    bool ok = take(rec->required_i64(key::cursor), page.cursor, error) &&
              take(rec->optional_bool(key::has_more), has_more, error);
    if (!ok) return fail(std::move(error));
    page.has_more = has_more.value_or(false);
    page.snippets.reserve(snippets->size());
    // One bad row fails the whole page. Skipping it would hand the caller a cursor that already
    // lies past a row it never received.
    for (std::size_t i = 0; i < snippets->size(); ++i) {
        auto row = snippet_row_from((*snippets)[i]);
        if (!row) return fail(row.error());
        page.snippets.push_back(std::move(*row));
    }
    return page;
}

// Here deleted_at is required, while in a SnippetRow it may be absent.
Result<DeleteResponse> delete_response_from(strict_json::Value value) {
    auto rec = Record::open(value, k_delete_response_name, k_delete_response_fields);
    if (!rec) return fail(rec.error());
    DeleteResponse answer;
    std::string error;
    bool ok = take(rec->required_string(key::id), answer.id, error) &&
              take(rec->required_i64(key::deleted_at), answer.deleted_at, error);
    if (!ok) return fail(std::move(error));
    return answer;
}

// The return type is the reader's own, so one template serves all three records. The parsed
// document lives until the reader has returned, and the records own their strings, so nothing
// points into it afterwards.
template <class Reader>
auto read_body(std::string_view body, Reader reader) -> decltype(reader(std::declval<strict_json::Value>())) {
    auto doc = strict_json::Document::parse(body);
    if (!doc) return fail(doc.error());
    return reader(doc->root());
}

// Only an empty optional is skipped: a duration_ms of 0 is still written as 0, and an empty string
// as "".
template <class T>
void put_optional(Json& object, std::string_view name, const std::optional<T>& value) {
    if (value) object[std::string(name)] = *value;
}

}  // namespace

// The assignments follow k_snippet_row_fields, not the required-first order of snippet_row_from; a
// new field needs a place in all three.
std::string serialize_snippet_row(const SnippetRow& row) {
    Json out = Json::object();
    out[std::string(key::id)] = row.id;
    out[std::string(key::text)] = row.text;
    put_optional(out, key::raw_transcript, row.raw_transcript);
    put_optional(out, key::lang, row.lang);
    put_optional(out, key::translation_pair, row.translation_pair);
    out[std::string(key::source)] = row.source;
    put_optional(out, key::host_app, row.host_app);
    put_optional(out, key::duration_ms, row.duration_ms);
    put_optional(out, key::word_count, row.word_count);
    put_optional(out, key::audio_key, row.audio_key);
    out[std::string(key::created_at)] = row.created_at;
    out[std::string(key::updated_at)] = row.updated_at;
    put_optional(out, key::deleted_at, row.deleted_at);
    // Text read from the table is not guaranteed to be UTF-8; a push must
    // still go out, so bad bytes become U+FFFD instead of an exception.
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<SnippetRow> read_snippet_row(std::string_view body) { return read_body(body, snippet_row_from); }

Result<ListResponse> read_list_response(std::string_view body) { return read_body(body, list_response_from); }

Result<DeleteResponse> read_delete_response(std::string_view body) {
    return read_body(body, delete_response_from);
}

}  // namespace vesk_lib::config
