/*
 * Converts glossary terms between JSON and GlossaryTerm. The object reader goes by key and the
 * array reader by position, but both pass each value to read_field, which picks the member and
 * checks the JSON type. The first failure ends the reading and travels back as text, prefixed with
 * the form being read. Enum order, name table and array positions have to agree, because the enum
 * value serves as the index into both.
 */
#include "api/glossary_term.h"

#include <array>
#include <string>

#include <fmt/format.h>

namespace vesk_lib::api {
namespace {

constexpr std::string_view k_struct_name = "struct GlossaryTerm";
// The 5 is part of the text and does not follow k_field_count, so both have to change together.
constexpr std::string_view k_seq_name = "struct GlossaryTerm with 5 elements";
constexpr std::size_t k_field_count = 5;
// Indexed by GlossaryTermField: Term is 0 and Roles is 4.
constexpr std::array<std::string_view, k_field_count> k_field_names = {"term", "category", "description", "alt_forms",
                                                                       "roles"};

Status read_text(const Json& value, std::string_view name, std::string& out) {
    if (!value.is_string()) return fail(fmt::format("invalid type for `{}`: expected a string", name));
    out = value.get<std::string>();
    return {};
}

// A bad item leaves the earlier ones in out; the term readers then return an error and drop the
// half-filled term.
Status read_texts(const Json& value, std::string_view name, std::vector<std::string>& out) {
    if (!value.is_array()) return fail(fmt::format("invalid type for `{}`: expected a sequence", name));
    out.clear();
    for (const Json& item : value) {
        if (!item.is_string()) return fail(fmt::format("invalid type in `{}`: expected a string", name));
        out.push_back(item.get<std::string>());
    }
    return {};
}

Status read_field(GlossaryTerm& term, GlossaryTermField field, const Json& value) {
    const std::string_view name = k_field_names[static_cast<std::size_t>(field)];
    switch (field) {
        case GlossaryTermField::Term: return read_text(value, name, term.term);
        case GlossaryTermField::Category: return read_text(value, name, term.category);
        case GlossaryTermField::Description: return read_text(value, name, term.description);
        case GlossaryTermField::AltForms: return read_texts(value, name, term.alt_forms);
        case GlossaryTermField::Roles: return read_texts(value, name, term.roles);
    }
    return {};
}

// Turns a field's error into the term's, for example "struct GlossaryTerm: invalid type for
// `term`: expected a string".
Result<GlossaryTerm> with_context(Status read, std::string_view type, GlossaryTerm term) {
    if (!read) return fail(fmt::format("{}: {}", type, read.error()));
    return term;
}

}  // namespace

std::optional<GlossaryTermField> glossary_term_field(std::string_view key) {
    for (std::size_t i = 0; i < k_field_count; ++i)
        if (k_field_names[i] == key) return static_cast<GlossaryTermField>(i);
    return std::nullopt;
}

// Only "term" is required; other absent keys leave their members as GlossaryTerm initialises them.
// A null "term" fails in read_field as a wrong type, not as a missing field.
Result<GlossaryTerm> deserialize_glossary_term_object(const Json& value) {
    if (!value.is_object()) return fail(fmt::format("invalid type: expected {}", k_struct_name));
    GlossaryTerm term;
    bool has_term = false;
    for (const auto& [key, item] : value.items()) {
        const auto field = glossary_term_field(key);
        if (!field) continue;
        if (auto read = read_field(term, *field, item); !read) return with_context(read, k_struct_name, {});
        has_term = has_term || *field == GlossaryTermField::Term;
    }
    if (!has_term) return fail(fmt::format("{}: missing field `term`", k_struct_name));
    return term;
}

Result<GlossaryTerm> deserialize_glossary_term_seq(const Json& value) {
    if (!value.is_array()) return fail(fmt::format("invalid type: expected {}", k_seq_name));
    // An empty array is refused because position 0 holds the required term. ["a", "b"] is accepted
    // and sets term and category.
    if (value.empty() || value.size() > k_field_count)
        return fail(fmt::format("invalid length {}, expected {}", value.size(), k_seq_name));
    GlossaryTerm term;
    for (std::size_t i = 0; i < value.size(); ++i)
        if (auto read = read_field(term, static_cast<GlossaryTermField>(i), value[i]); !read)
            return with_context(read, k_seq_name, {});
    return term;
}

Result<GlossaryTerm> deserialize_glossary_term(const Json& value) {
    if (value.is_array()) return deserialize_glossary_term_seq(value);
    // Strings, numbers and null also go this way and are refused by the object reader's type
    // check.
    return deserialize_glossary_term_object(value);
}

Result<std::vector<GlossaryTerm>> deserialize_glossary_terms(const Json& value) {
    if (!value.is_array()) return fail(std::string("invalid type: expected a sequence"));
    std::vector<GlossaryTerm> terms;
    terms.reserve(value.size());
    for (const Json& item : value) {
        auto term = deserialize_glossary_term(item);
        // The error is passed on unchanged, so it does not tell which element failed.
        if (!term) return fail(std::move(term.error()));
        terms.push_back(std::move(*term));
    }
    return terms;
}

// Writes the object form, which deserialize_glossary_term_object can read back.
Json serialize_glossary_term(const GlossaryTerm& term) {
    Json out = Json::object();
    out["alt_forms"] = term.alt_forms;
    out["category"] = term.category;
    out["description"] = term.description;
    out["roles"] = term.roles;
    out["term"] = term.term;
    return out;
}

}  // namespace vesk_lib::api
