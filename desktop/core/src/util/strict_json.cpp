/*
 * Parses a JSON body into a flat list of nodes and reads records out of it with errors that name
 * line and column. Document::parse runs nlohmann's event parser over a byte-counting iterator;
 * Builder turns each event into a node, linked to its parent by index and stamped with the offset
 * where it ends. Views then hold only a document pointer and a node index, and turn that end
 * offset into a position when an error is built. Record sits on top: open checks the shape once,
 * and the typed getters go through field and then a Value read.
 */
#include "util/strict_json.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vesk_lib::strict_json {
namespace {

// Longest part of a string value quoted in an error text; a body may carry
// megabytes in one string, and error texts end up in the log.
constexpr std::size_t k_max_described_bytes = 64;
// The UTF-8 encoding of U+FEFF.
constexpr std::string_view k_bom = "\xEF\xBB\xBF";

// The parser reports no position to its callbacks, only to its error
// callback. Feeding it through this iterator, which counts every byte the
// parser pulls, tells each callback how far into the body the parser is.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // The count lives outside the iterator because the parser works on its own copies; all of them
    // advance the one counter that Builder reads.
    CountingIterator(const char* p, std::size_t* consumed) : m_p(p), m_consumed(consumed) {}

    reference operator*() const { return *m_p; }
    CountingIterator& operator++() {
        ++m_p;
        ++*m_consumed;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    // Only the byte pointers matter for reaching the end; the counter is shared by both ends of
    // the range and says nothing about either.
    friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.m_p == b.m_p; }

private:
    const char* m_p;
    std::size_t* m_consumed;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The parser's own message without its "[json.exception...] parse error at
// line L, column C: " prefix; positions are ours, in the house format.
std::string parser_message(const nlohmann::json::exception& ex) {
    std::string_view text = ex.what();
    if (text.starts_with("[json.exception.")) {
        if (auto p = text.find("] "); p != std::string_view::npos) text.remove_prefix(p + 2);
    }
    // Not every exception carries a position: a number too large for a double reports only "number
    // overflow parsing ...", which must keep its wording.
    if (text.starts_with("parse error")) {
        if (auto p = text.find(": "); p != std::string_view::npos) text.remove_prefix(p + 2);
    }
    return std::string(text);
}

std::string json_quoted(std::string_view s) {
    bool cut = s.size() > k_max_described_bytes;
    if (cut) {
        // Steps back while the first dropped byte is a continuation byte. With a two-byte
        // character at offsets 63 and 64, byte 64 is a continuation, so n becomes 63 and the
        // character is left out whole. Half a character would make dump() below throw.
        std::size_t n = k_max_described_bytes;
        while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;  // keep whole code points
        s = s.substr(0, n);
    }
    std::string out = nlohmann::json(std::string(s)).dump();
    // Goes in front of the closing quote that dump() wrote, so the text still reads as one quoted
    // string.
    if (cut) out.insert(out.size() - 1, "...");
    return out;
}

}  // namespace

// Builds the Document from the parser's callbacks.
class Builder {
public:
    // consumed is kept by reference, since every callback needs the count as it stands at that
    // moment. body must be the same bytes the parser is fed, or offsets and text would not match.
    Builder(Document& doc, std::string_view body, const std::size_t& consumed)
        : m_doc(doc), m_body(body), m_consumed(consumed) {}

    const std::string& error() const { return m_error; }

    // Strings, literals and brackets end on their own last byte, so the count is already their end
    // offset; only numbers need number_end().
    bool null() { return add(detail::Node{}, m_consumed); }
    bool boolean(bool v) {
        detail::Node n;
        n.kind = Kind::Bool;
        n.boolean = v;
        return add(std::move(n), m_consumed);
    }
    bool number_integer(std::int64_t v) {
        detail::Node n;
        n.kind = Kind::Integer;
        n.integer = v;
        return add(std::move(n), number_end());
    }
    bool number_unsigned(std::uint64_t v) {
        detail::Node n;
        // The parser sends every integer without a minus sign here, so 5 has to become Integer for
        // as_i64 to accept it. 9223372036854775808, one above the signed maximum, stays Unsigned.
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            n.kind = Kind::Integer;
            n.integer = static_cast<std::int64_t>(v);
        } else {
            n.kind = Kind::Unsigned;
            n.unsigned_integer = v;
        }
        return add(std::move(n), number_end());
    }
    // Integers beyond 64 bits arrive here too; only a fraction or an
    // exponent in the number's text makes it a float.
    bool number_float(double v, const std::string& raw) {
        detail::Node n;
        // 18446744073709551616 has none of these characters and becomes BigInteger; 1e3 becomes
        // Float even though its value is whole.
        n.kind = raw.find_first_of(".eE") == std::string::npos ? Kind::BigInteger : Kind::Float;
        n.floating = v;
        n.text = raw;
        return add(std::move(n), number_end());
    }
    bool string(std::string& v) {
        detail::Node n;
        n.kind = Kind::String;
        n.text = std::move(v);
        return add(std::move(n), m_consumed);
    }
    bool binary(nlohmann::json::binary_t&) { return false; }  // JSON text has no binary values
    bool start_object(std::size_t) { return open(Kind::Object); }
    bool key(std::string& k) {
        // Held until the value that follows is attached; the grammar puts exactly one value after
        // each key, so one slot is enough even for nested objects.
        m_pending_key = detail::Key{std::move(k), m_consumed};
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Kind::Array); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& ex) {
        // Once the root is complete, the parser's message about an expected end of input is
        // replaced by our own wording, placed at the first byte after the root that is not blank.
        // For "12 x" the root ends at 2, the scan stops at 3, and the error lands on column 4.
        if (m_root_done) {
            // The only check left after the value is for the end of input.
            std::size_t at = m_root_end;
            while (at < m_body.size() && is_json_space(m_body[at])) ++at;
            m_error = m_doc.error_at(std::min(at + 1, m_body.size()), k_trailing_characters);
        } else {
            // The clamp matters when input stops too early: the parser counts the end of input as
            // a read, which would point one past the body.
            m_error = m_doc.error_at(std::min(position, m_body.size()), parser_message(ex));
        }
        // False stops the parser; parse() then takes the text from error().
        return false;
    }

private:
    // A number is only known to have ended once the parser has read the byte
    // after it; that byte is not part of the number unless input ran out.
    std::size_t number_end() const {
        if (m_consumed == 0) return 0;
        // Having read less than the whole body proves a byte follows the number. At the very end,
        // the last byte decides, as a JSON number always finishes with a digit: "12" ends at 2,
        // while in "[12]" all 4 bytes are read, the last is a bracket, and the number ends at 3.
        bool lookahead_read = m_consumed < m_body.size() || !is_digit(m_body[m_consumed - 1]);
        return lookahead_read ? m_consumed - 1 : m_consumed;
    }

    bool add(detail::Node node, std::size_t end) {
        node.end = end;
        std::size_t index = m_doc.m_nodes.size();
        m_doc.m_nodes.push_back(std::move(node));
        attach(index);
        // With nothing open, a scalar is itself the root.
        if (m_open.empty()) finish_root(end);
        return true;
    }

    bool open(Kind kind) {
        // Checked before the push, so 128 nested containers pass and the 129th is refused at its
        // opening bracket.
        if (m_open.size() >= k_max_depth) {
            m_error = m_doc.error_at(m_consumed, k_depth_exceeded);
            return false;
        }
        detail::Node node;
        node.kind = kind;
        std::size_t index = m_doc.m_nodes.size();
        m_doc.m_nodes.push_back(std::move(node));
        // Must come before the push to m_open, or the container would be attached to itself. Its
        // end stays 0 until close().
        attach(index);
        m_open.push_back(index);
        return true;
    }

    bool close() {
        // The parser reports only brackets that match, so m_open has an entry here.
        m_doc.m_nodes[m_open.back()].end = m_consumed;
        m_open.pop_back();
        if (m_open.empty()) finish_root(m_consumed);
        return true;
    }

    void attach(std::size_t index) {
        if (m_open.empty()) return;  // the root
        // Taken after the new node was appended, because growing m_nodes moves the nodes; links
        // are indices for the same reason.
        detail::Node& parent = m_doc.m_nodes[m_open.back()];
        parent.children.push_back(index);
        // Pushed together with the child, which keeps keys[i] and children[i] a pair.
        if (parent.kind == Kind::Object) parent.keys.push_back(std::move(m_pending_key));
    }

    void finish_root(std::size_t end) {
        m_root_done = true;
        m_root_end = end;
    }

    Document& m_doc;
    std::string_view m_body;
    const std::size_t& m_consumed;
    std::vector<std::size_t> m_open;  // containers not yet closed, outermost first
    detail::Key m_pending_key;
    bool m_root_done = false;
    std::size_t m_root_end = 0;
    std::string m_error;
};

// ---- Document ----

Result<Document> Document::parse(std::string_view body) {
    // Line starts are gathered first, since errors raised during the parse already need them.
    Document doc;
    for (std::size_t i = 0; i < body.size(); ++i)
        if (body[i] == '\n') doc.m_line_starts.push_back(i + 1);

    // The parser skips a byte order mark; a body that is exactly one JSON
    // value has none.
    if (body.starts_with(k_bom)) return fail(doc.error_at(1, k_byte_order_mark));

    // Shared by both iterators and the builder, so it has to outlive the sax_parse call.
    std::size_t consumed = 0;
    Builder builder(doc, body, consumed);
    CountingIterator first(body.data(), &consumed);
    CountingIterator last(body.data() + body.size(), &consumed);
    bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                        /*strict=*/true, /*ignore_comments=*/false);
    if (!ok) return fail(builder.error());
    return doc;
}

Position Document::position_at(std::size_t offset) const {
    auto after = std::upper_bound(m_line_starts.begin(), m_line_starts.end(), offset);
    std::size_t breaks = static_cast<std::size_t>(after - m_line_starts.begin());
    std::size_t line_start = breaks == 0 ? 0 : m_line_starts[breaks - 1];
    return Position{breaks + 1, offset - line_start};
}

std::string Document::error_at(std::size_t offset, std::string_view fault) const {
    Position p = position_at(offset);
    return fmt::format("{} at line {} column {}", fault, p.line, p.column);
}

// ---- Value ----

const detail::Node& Value::node() const { return m_doc->m_nodes[m_index]; }

Kind Value::kind() const { return node().kind; }
Position Value::position() const { return m_doc->position_at(node().end); }
std::string Value::error(std::string_view fault) const { return m_doc->error_at(node().end, fault); }

bool Value::bool_value() const { return node().boolean; }
std::int64_t Value::int_value() const { return node().integer; }
std::uint64_t Value::unsigned_value() const { return node().unsigned_integer; }
double Value::float_value() const { return node().floating; }
const std::string& Value::text() const { return node().text; }

std::string Value::describe() const {
    const detail::Node& n = node();
    switch (n.kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return fmt::format("boolean `{}`", n.boolean);
        case Kind::Integer: return fmt::format("integer `{}`", n.integer);
        case Kind::Unsigned: return fmt::format("integer `{}`", n.unsigned_integer);
        // Quoted from the sender's own text, as the double would have lost digits.
        case Kind::BigInteger: return fmt::format("integer `{}`", n.text);
        case Kind::Float: return fmt::format("floating point `{}`", n.text);
        case Kind::String: return "string " + json_quoted(n.text);
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "value";
}

std::string Value::invalid_type(std::string_view expected) const {
    return error(fmt::format("invalid type: {}, expected {}", describe(), expected));
}

Result<std::string> Value::as_string() const {
    if (kind() != Kind::String) return fail(invalid_type(k_expected_string));
    return node().text;
}

Result<std::int64_t> Value::as_i64() const {
    switch (kind()) {
        case Kind::Integer: return node().integer;
        case Kind::Unsigned:
        case Kind::BigInteger:
            // These are integers, only too large or too small, so the fault is the value and not
            // the type. A Float such as 5.0 falls to the default case and is an invalid type.
            return fail(error(fmt::format("invalid value: {}, expected {}", describe(), k_expected_i64)));
        default: return fail(invalid_type(k_expected_i64));
    }
}

Result<bool> Value::as_bool() const {
    if (kind() != Kind::Bool) return fail(invalid_type(k_expected_bool));
    return node().boolean;
}

Result<ArrayView> Value::as_array(std::string_view expected) const {
    if (kind() != Kind::Array) return fail(invalid_type(expected));
    return ArrayView(*this);
}

Result<ObjectView> Value::as_object(std::string_view expected) const {
    if (kind() != Kind::Object) return fail(invalid_type(expected));
    return ObjectView(*this);
}

// ---- ArrayView ----

std::size_t ArrayView::size() const { return m_value.node().children.size(); }

// i must be below size(); there is no range check.
Value ArrayView::operator[](std::size_t i) const { return Value(m_value.m_doc, m_value.node().children[i]); }

// ---- ObjectView ----

std::size_t ObjectView::size() const { return m_value.node().children.size(); }
std::string_view ObjectView::key(std::size_t i) const { return m_value.node().keys[i].name; }
Value ObjectView::value(std::size_t i) const { return Value(m_value.m_doc, m_value.node().children[i]); }

Result<std::optional<Value>> ObjectView::find(std::string_view wanted) const {
    const detail::Node& n = m_value.node();
    std::optional<Value> found;
    for (std::size_t i = 0; i < n.keys.size(); ++i) {
        if (n.keys[i].name != wanted) continue;
        // The scan goes on after a match just to catch this second one.
        if (found) return fail(m_value.m_doc->error_at(n.keys[i].end, fmt::format("duplicate field `{}`", wanted)));
        found = value(i);
    }
    return found;
}

std::string ObjectView::missing(std::string_view wanted) const {
    return m_value.error(fmt::format("missing field `{}`", wanted));
}

// ---- Record ----

namespace {

// Answers fields.size() for a key that is not listed; callers test for that value.
std::size_t field_index(std::span<const std::string_view> fields, std::string_view key) {
    auto it = std::find(fields.begin(), fields.end(), key);
    return static_cast<std::size_t>(it - fields.begin());
}

std::string invalid_length(const Value& at, std::size_t got, std::string_view name, std::size_t want) {
    return at.error(fmt::format("invalid length {}, expected {} with {} elements", got, name, want));
}

}  // namespace

Result<Record> Record::open(Value value, std::string_view name, std::span<const std::string_view> fields) {
    if (value.kind() == Kind::Object) {
        // Duplicates of the record's own keys are refused up front, in
        // document order; an unknown key is ignored even when repeated.
        ObjectView object(value);
        // One flag per listed field, which finds repeats in a single pass over the members.
        std::vector<bool> seen(fields.size(), false);
        for (std::size_t i = 0; i < object.size(); ++i) {
            std::size_t f = field_index(fields, object.key(i));
            if (f == fields.size()) continue;
            if (seen[f]) {
                const detail::Key& key = value.node().keys[i];
                return fail(value.m_doc->error_at(key.end, fmt::format("duplicate field `{}`", key.name)));
            }
            seen[f] = true;
        }
        return Record(value, name, fields, false);
    }
    if (value.kind() == Kind::Array) {
        ArrayView array(value);
        // Too many values is an error at the first extra one: with 2 fields and 3 values it points
        // at the third and says "invalid length 3". Too few is accepted here, and shows up only
        // when a required field is read.
        if (array.size() > fields.size())
            return fail(invalid_length(array[fields.size()], array.size(), name, fields.size()));
        return Record(value, name, fields, true);
    }
    return fail(value.invalid_type(name));
}

Result<std::optional<Value>> Record::field(std::string_view key) const {
    if (!m_array_form) return ObjectView(m_value).find(key);
    ArrayView array(m_value);
    std::size_t f = field_index(m_fields, key);
    // Covers a value left off the end and also an unlisted key, whose index is fields.size(),
    // which open() made sure the array never exceeds.
    if (f >= array.size()) return std::optional<Value>{};
    return std::optional<Value>{array[f]};
}

std::string Record::missing(std::string_view key) const {
    if (!m_array_form) return ObjectView(m_value).missing(key);
    // An array has no key to name, so the error gives its length against the full field count,
    // placed at the closing bracket.
    return invalid_length(m_value, ArrayView(m_value).size(), m_name, m_fields.size());
}

// found has two layers: the outer one fails on a duplicate key, the inner one is empty when the
// field is absent.
template <class T, class Read>
Result<T> Record::required(std::string_view key, Read read) const {
    auto found = field(key);
    if (!found) return fail(found.error());
    if (!*found) return fail(missing(key));
    return read(**found);
}

template <class T, class Read>
Result<std::optional<T>> Record::optional(std::string_view key, NullMeans null, Read read) const {
    auto found = field(key);
    if (!found) return fail(found.error());
    // With NullMeans::InvalidType a null goes on to read, which refuses it with the usual invalid
    // type error.
    if (!*found || (null == NullMeans::Absent && (*found)->is_null())) return std::optional<T>{};
    Result<T> value = read(**found);
    if (!value) return fail(value.error());
    return std::optional<T>{std::move(*value)};
}

namespace {
constexpr auto read_string = [](const Value& v) { return v.as_string(); };
constexpr auto read_i64 = [](const Value& v) { return v.as_i64(); };
constexpr auto read_bool = [](const Value& v) { return v.as_bool(); };
// A lambda lets as_array use its default expected text, which a member pointer would not carry.
constexpr auto read_array = [](const Value& v) { return v.as_array(); };
}  // namespace

Result<std::string> Record::required_string(std::string_view key) const {
    return required<std::string>(key, read_string);
}
Result<std::int64_t> Record::required_i64(std::string_view key) const {
    return required<std::int64_t>(key, read_i64);
}
Result<bool> Record::required_bool(std::string_view key) const { return required<bool>(key, read_bool); }
Result<ArrayView> Record::required_array(std::string_view key) const {
    return required<ArrayView>(key, read_array);
}

// For {"id":null} this group answers an error, and the nullable group below an empty optional.
Result<std::optional<std::string>> Record::optional_string(std::string_view key) const {
    return optional<std::string>(key, NullMeans::InvalidType, read_string);
}
Result<std::optional<std::int64_t>> Record::optional_i64(std::string_view key) const {
    return optional<std::int64_t>(key, NullMeans::InvalidType, read_i64);
}
Result<std::optional<bool>> Record::optional_bool(std::string_view key) const {
    return optional<bool>(key, NullMeans::InvalidType, read_bool);
}

Result<std::optional<std::string>> Record::nullable_string(std::string_view key) const {
    return optional<std::string>(key, NullMeans::Absent, read_string);
}
Result<std::optional<std::int64_t>> Record::nullable_i64(std::string_view key) const {
    return optional<std::int64_t>(key, NullMeans::Absent, read_i64);
}
Result<std::optional<bool>> Record::nullable_bool(std::string_view key) const {
    return optional<bool>(key, NullMeans::Absent, read_bool);
}

}  // namespace vesk_lib::strict_json
