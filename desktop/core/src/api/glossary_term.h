#pragma once
// Reading and writing one glossary term as JSON. The readers accept the
// object form the service answers with (other keys, such as the service's
// "id", are skipped) and the array form, fields by position; a present key
// of the wrong JSON type, null included, makes the term unreadable. Their
// error texts are for logs only: every caller drops them.
//
//   auto term = api::deserialize_glossary_term(json);   // object or array
//   Json out = api::serialize_glossary_term(*term);     // all five keys

#include <optional>
#include <string_view>
#include <vector>

#include "api/service.h"
#include "util/json.h"
#include "util/result.h"

namespace vesk_lib::api {

enum class GlossaryTermField { Term, Category, Description, AltForms, Roles };

// The field a key of the object form names (exact, case-sensitive match);
// none for a key that is skipped.
std::optional<GlossaryTermField> glossary_term_field(std::string_view key);

// The object form; any other JSON value is refused.
Result<GlossaryTerm> deserialize_glossary_term_object(const Json& value);
// The array form: one to five elements in field order, missing trailing
// fields take their defaults.
Result<GlossaryTerm> deserialize_glossary_term_seq(const Json& value);
// Either form, by the value's JSON type.
Result<GlossaryTerm> deserialize_glossary_term(const Json& value);
// Every element of an array; the whole list fails with its first bad element.
Result<std::vector<GlossaryTerm>> deserialize_glossary_terms(const Json& value);

// An object with all five keys, empty values included, and nothing else.
Json serialize_glossary_term(const GlossaryTerm& term);

}  // namespace vesk_lib::api
