#pragma once
// A strict reader of a whole JSON body, for records that come from outside.
//
// Unlike a plain DOM parse it keeps what a record reader needs to refuse bad
// input precisely: each value's kind (integers apart from floats, by the
// number's own text), a key that occurs twice, and where every value ends, so
// each error names its line and column ("missing field `id` at line 1 column 42").
//
// Usage:
//     auto doc = strict_json::Document::parse(body);
//     if (!doc) return fail(doc.error());
//     auto rec = strict_json::Record::open(doc->root(), "struct Thing", k_thing_fields);
//     if (!rec) return fail(rec.error());
//     auto id = rec->required_string("id");
//
// Positions follow one convention throughout: the line (1-based) and the
// column, counted in bytes, of the last byte read when the fault was seen;
// for a value that is its last byte, for a missing key the closing brace.
//
// Threading: a Document never changes after parse; it and its views may be
// read from any thread. Views (Value, ObjectView, ArrayView, Record) point
// into their Document and must not outlive it or see it moved.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace vesk_lib::strict_json {

enum class Kind {
    Null,
    Bool,
    Integer,     // fits a signed 64-bit integer
    Unsigned,    // above the signed 64-bit range, within the unsigned one
    BigInteger,  // an integer outside both; kept as its text
    Float,       // a number with a fraction or an exponent
    String,
    Array,
    Object,
};

struct Position {
    std::size_t line = 1;
    std::size_t column = 0;

    bool operator==(const Position&) const = default;
};

// Words of the conventional error texts, so callers and tests share them.
inline constexpr std::string_view k_expected_string = "a string";
inline constexpr std::string_view k_expected_i64 = "i64";
inline constexpr std::string_view k_expected_bool = "a boolean";
inline constexpr std::string_view k_expected_array = "a sequence";
inline constexpr std::string_view k_expected_object = "a map";
inline constexpr std::string_view k_trailing_characters = "trailing characters";
inline constexpr std::string_view k_depth_exceeded = "recursion limit exceeded";
inline constexpr std::string_view k_byte_order_mark = "unexpected byte order mark";

// Deeper nesting is refused, so hostile input cannot exhaust memory or the
// stack of whoever walks the tree.
inline constexpr std::size_t k_max_depth = 128;

class Document;
class ArrayView;
class ObjectView;

// Moves a read value into place, or keeps its error; lets a record be read
// as one chain that stops at the first fault.
template <class T, class U>
bool take(Result<T> read, U& into, std::string& error) {
    if (!read) {
        error = std::move(read.error());
        return false;
    }
    into = std::move(*read);
    return true;
}

namespace detail {

struct Key {
    std::string name;
    std::size_t end = 0;  // offset just past the closing quote
};

struct Node {
    Kind kind = Kind::Null;
    std::size_t end = 0;  // offset just past the value's last byte
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    double floating = 0;
    std::string text;                    // a string's value, or the raw text of a Float or BigInteger
    std::vector<std::size_t> children;   // node indices, in document order
    std::vector<Key> keys;               // objects only: keys[i] names children[i]
};

}  // namespace detail

// One value of a Document.
class Value {
public:
    Kind kind() const;
    bool is_null() const { return kind() == Kind::Null; }
    Position position() const;

    // "<fault> at line L column C", placed at this value.
    std::string error(std::string_view fault) const;
    // How an error names this value: null, boolean `true`, integer `5`,
    // floating point `1.5`, string "x", sequence, map.
    std::string describe() const;
    // "invalid type: <describe>, expected <expected> at line L column C".
    std::string invalid_type(std::string_view expected) const;

    // Typed reads; any other kind (null included) is an invalid type, and an
    // integer beyond the signed 64-bit range an invalid value.
    Result<std::string> as_string() const;
    Result<std::int64_t> as_i64() const;
    Result<bool> as_bool() const;
    Result<ArrayView> as_array(std::string_view expected = k_expected_array) const;
    Result<ObjectView> as_object(std::string_view expected = k_expected_object) const;

    // Raw payloads, meaningful for the matching kind only.
    bool bool_value() const;
    std::int64_t int_value() const;
    std::uint64_t unsigned_value() const;
    double float_value() const;
    // A string's value; the number's own text for Float and BigInteger.
    const std::string& text() const;

private:
    friend class Document;
    friend class ArrayView;
    friend class ObjectView;
    friend class Record;
    Value(const Document* doc, std::size_t index) : m_doc(doc), m_index(index) {}
    const detail::Node& node() const;

    const Document* m_doc = nullptr;
    std::size_t m_index = 0;
};

class ArrayView {
public:
    std::size_t size() const;
    bool empty() const { return size() == 0; }
    Value operator[](std::size_t i) const;
    Value as_value() const { return m_value; }

private:
    friend class Value;
    friend class Record;
    explicit ArrayView(Value value) : m_value(value) {}
    Value m_value;
};

class ObjectView {
public:
    // Members in document order, repeated keys included.
    std::size_t size() const;
    std::string_view key(std::size_t i) const;
    Value value(std::size_t i) const;
    Value as_value() const { return m_value; }

    // The member named key; absent when there is none, an error when the key
    // occurs twice ("duplicate field `key`" at the second occurrence).
    Result<std::optional<Value>> find(std::string_view key) const;
    // "missing field `key`" at the closing brace.
    std::string missing(std::string_view key) const;

private:
    friend class Value;
    friend class Record;
    explicit ObjectView(Value value) : m_value(value) {}
    Value m_value;
};

// A record with a fixed list of fields, given either as an object (keys in
// any order, unknown keys ignored whatever their value, a known key twice an
// error) or as an array of its values in the order of `fields` (values left
// off the end are absent, one beyond the last field is an error).
class Record {
public:
    // `name` is how errors name the record ("struct SnippetRow"); `fields`
    // must outlive the Record.
    static Result<Record> open(Value value, std::string_view name, std::span<const std::string_view> fields);

    bool is_array_form() const { return m_array_form; }

    // The field's value, or absent when left out.
    Result<std::optional<Value>> field(std::string_view key) const;

    // required_*: must be present and of the type; null is an invalid type.
    Result<std::string> required_string(std::string_view key) const;
    Result<std::int64_t> required_i64(std::string_view key) const;
    Result<bool> required_bool(std::string_view key) const;
    Result<ArrayView> required_array(std::string_view key) const;
    // optional_*: may be left out; when present, null is an invalid type.
    Result<std::optional<std::string>> optional_string(std::string_view key) const;
    Result<std::optional<std::int64_t>> optional_i64(std::string_view key) const;
    Result<std::optional<bool>> optional_bool(std::string_view key) const;
    // nullable_*: may be left out or null, both reading as absent.
    Result<std::optional<std::string>> nullable_string(std::string_view key) const;
    Result<std::optional<std::int64_t>> nullable_i64(std::string_view key) const;
    Result<std::optional<bool>> nullable_bool(std::string_view key) const;

private:
    Record(Value value, std::string_view name, std::span<const std::string_view> fields, bool array_form)
        : m_value(value), m_name(name), m_fields(fields), m_array_form(array_form) {}
    // The error for a required field that is absent.
    std::string missing(std::string_view key) const;
    template <class T, class Read>
    Result<T> required(std::string_view key, Read read) const;
    enum class NullMeans { Absent, InvalidType };
    template <class T, class Read>
    Result<std::optional<T>> optional(std::string_view key, NullMeans null, Read read) const;

    Value m_value;
    std::string_view m_name;
    std::span<const std::string_view> m_fields;
    bool m_array_form = false;
};

// A parsed body: exactly one JSON value, with only blanks, tabs, line feeds
// and carriage returns after it.
class Document {
public:
    // Errors: the parser's own text for malformed JSON, "trailing characters",
    // "recursion limit exceeded", each followed by " at line L column C".
    static Result<Document> parse(std::string_view body);

    Document(Document&&) noexcept = default;
    Document& operator=(Document&&) noexcept = default;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    Value root() const { return Value(this, 0); }

    // Line and column of the byte before `offset`.
    Position position_at(std::size_t offset) const;
    // "<fault> at line L column C".
    std::string error_at(std::size_t offset, std::string_view fault) const;

private:
    friend class Value;
    friend class ObjectView;
    friend class Builder;
    Document() = default;

    std::vector<detail::Node> m_nodes;
    std::vector<std::size_t> m_line_starts;  // offset just past each line feed
};

}  // namespace vesk_lib::strict_json
