// The strict JSON reader on any bytes: the parse, then every read of every
// value, as record readers make them. It must agree with the JSON library it
// is built on about which bodies are JSON.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json_text.h"
#include "util/strict_json.h"

namespace sj = vesk_lib::strict_json;

namespace {

// Ends the process by abort(), which the fuzzer reports as a crash on the current input. The
// detail is printed by length because a string_view need not end in a NUL.
[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

constexpr std::string_view k_fields[] = {"id", "name", "count", "on", "items"};

// Goes depth first through the tree and calls each reader whatever the kind, so the mismatched
// reads run too. Their results are dropped: an error is a fine answer there, and only the checks
// that call fail() judge the reader.
void walk(sj::Value value, std::size_t depth) {
    // The root is depth 0 and each array or object adds one, so in [[1]] the number is at depth 2.
    // The check also bounds this recursion.
    if (depth > sj::k_max_depth + 1) fail("deeper than the reader allows", value.describe());
    (void)value.position();
    (void)value.describe();
    (void)value.error("fault");
    (void)value.invalid_type(sj::k_expected_string);
    (void)value.as_string();
    (void)value.as_i64();
    (void)value.as_bool();
    switch (value.kind()) {
        case sj::Kind::Array: {
            auto array = value.as_array();
            if (!array) fail("an array that is no sequence", array.error());
            for (std::size_t i = 0; i < array->size(); ++i) walk((*array)[i], depth + 1);
            break;
        }
        case sj::Kind::Object: {
            auto object = value.as_object();
            if (!object) fail("an object that is no map", object.error());
            for (std::size_t i = 0; i < object->size(); ++i) {
                auto found = object->find(object->key(i));
                // A lookup that answers an error is let pass; one that succeeds but finds nothing
                // is a fault, as the key came from this same object.
                if (found && !*found) fail("a key that is not found", object->key(i));
                (void)object->missing(object->key(i));
                walk(object->value(i), depth + 1);
            }
            break;
        }
        case sj::Kind::Float:
        case sj::Kind::BigInteger:
            if (value.text().empty()) fail("a number without its text", value.describe());
            break;
        default: break;
    }
    if (auto record = sj::Record::open(value, "struct Fuzzed", k_fields)) {
        (void)record->required_string("id");
        (void)record->optional_string("name");
        (void)record->nullable_i64("count");
        (void)record->required_i64("count");
        (void)record->optional_bool("on");
        (void)record->nullable_bool("on");
        (void)record->nullable_string("name");
        if (auto items = record->required_array("items")) {
            // Items may be of any kind, so as_object meets values that are no objects as well.
            for (std::size_t i = 0; i < items->size(); ++i) (void)(*items)[i].as_object();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto doc = sj::Document::parse(body);
    bool library_accepts = nlohmann::json::accept(body);
    if (doc) {
        if (!library_accepts) fail("the strict reader took a body that is no JSON", body);
        walk(doc->root(), 0);
    } else {
        const std::string& error = doc.error();
        if (error.find(" at line ") == std::string::npos) fail("an error without its place", error);
        // The two refusals allowed to differ from the library: nesting past the strict limit and a
        // leading byte order mark, both told by how the error text starts.
        bool refused_on_purpose = error.starts_with(sj::k_depth_exceeded) ||
                                  error.starts_with(sj::k_byte_order_mark);
        if (library_accepts && !refused_on_purpose) fail("the strict reader refused a JSON body", error);
    }

    // The compact text of a value is JSON, to the library and to the strict
    // reader; bytes that are not UTF-8 are replaced, never thrown on.
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    // The second value holds the raw input as one string, so it is there even when the body does
    // not parse, and it is the one that can bring bytes that are not UTF-8 to dump_compact.
    for (const auto& value : {parsed, nlohmann::json(std::string(body))}) {
        if (value.is_discarded()) continue;
        std::string text = vesk_lib::json_text::dump_compact(value);
        (void)vesk_lib::json_text::describe(value);
        if (!nlohmann::json::accept(text)) fail("compact text that is no JSON", text);
        // A parsed value is held to the strict reader only if that reader took the body, since one
        // refused for its depth would be as deep in compact text. A string does not nest, so it
        // must always read.
        if ((value.is_string() || doc) && !sj::Document::parse(text)) fail("compact text the strict reader refuses", text);
    }
    return 0;
}
