/*
 * Turns meeting events into single JSON lines and back, and keeps them in an append-only file.
 * Writing visits the entry's variant to fill a JSON object, then dumps and appends it. Reading
 * parses each line, takes its tag and lets a chain of Reader calls fill the matching struct. The
 * IndexFile carries the descriptor and a torn mark from one append to the next. Encoder and
 * parse_variant must agree on keys and types, since read_index silently drops a line that does not
 * parse.
 */
#include "meetings/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <set>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "util/file_write.h"
#include "util/json.h"
#include "util/json_text.h"
#include "util/strict_json.h"
#include "util/unicode_class.h"

namespace vesk_lib::meetings::store {
namespace {

using strict_json::Kind;
using strict_json::ObjectView;
using strict_json::Value;

constexpr std::string_view k_tag = "ev";

using files::errno_text;

// ---- Writing ----

struct Encoder {
    // Borrowed from encode_entry, which dumps it after the visit. Each overload sets "ev" before
    // its other keys, because the format puts the tag at the head of the line.
    Json& out;

    void operator()(const Entry::Meta& e) {
        out["ev"] = "meta";
        out["t_ms"] = e.t_ms;
        out["title"] = e.title;
        out["platform"] = e.platform;
        out["seg_ms"] = e.seg_ms;
        out["complexity"] = e.complexity;
        out["echo_cancel"] = e.echo_cancel;
        out["kind"] = meeting_kind_text(e.kind);
    }
    void operator()(const Entry::Start& e) {
        out["ev"] = "start";
        out["t_ms"] = e.t_ms;
        out["pid"] = e.pid;
        out["resume"] = e.resume;
    }
    void operator()(const Entry::Seg& e) {
        out["ev"] = "seg";
        out["t_ms"] = e.t_ms;
        out["ch"] = channel_text(e.ch);
        out["seq"] = e.seq;
        out["file"] = e.file;
    }
    void operator()(const Entry::Close& e) {
        out["ev"] = "close";
        out["ch"] = channel_text(e.ch);
        out["seq"] = e.seq;
        out["dur_ms"] = e.dur_ms;
        // Left out when false; the reader then keeps the member's default, which is also false, so
        // the entry reads back equal.
        if (e.recovered) out["recovered"] = true;
        if (e.silent) out["silent"] = true;
        // Tests presence, not size: an empty list still writes "echo":[] and reads back as
        // present, while an absent one writes no key. One pair {3, 4} gives [[3,4]].
        if (e.echo) {
            Json pairs = Json::array();
            for (const EchoPair& pair : *e.echo) pairs.push_back(Json::array({pair[0], pair[1]}));
            out["echo"] = std::move(pairs);
        }
    }
    void operator()(const Entry::Gap& e) {
        out["ev"] = "gap";
        out["t_ms"] = e.t_ms;
        out["from_ms"] = e.from_ms;
        // Both tracks are written as an explicit null, which the reader treats like a missing key.
        out["ch"] = e.ch ? Json(channel_text(*e.ch)) : Json(nullptr);
        out["why"] = e.why;
    }
    void operator()(const Entry::Pause& e) { timed("pause", e.t_ms); }
    void operator()(const Entry::Resume& e) { timed("resume", e.t_ms); }
    void operator()(const Entry::Lang& e) {
        timed("lang", e.t_ms);
        out["lang"] = e.lang;
    }
    void operator()(const Entry::Attendees& e) {
        out["ev"] = "attendees";
        out["names"] = e.names;
    }
    void operator()(const Entry::Warn& e) {
        timed("warn", e.t_ms);
        out["what"] = e.what;
    }
    void operator()(const Entry::Stop& e) {
        timed("stop", e.t_ms);
        out["reason"] = e.reason;
    }

    void timed(std::string_view ev, std::uint64_t t_ms) {
        out["ev"] = ev;
        out["t_ms"] = t_ms;
    }
};

// ---- Reading ----

// The members of one line's object; the reading rules refuse a repeated key,
// so each is found at most once.
class Fields {
public:
    explicit Fields(ObjectView object) : m_object(object) {}

    // The lookup can fail in two ways: the outer result holds a fault, the inner optional says the
    // key is not there. Here both become errors.
    Result<Value> required(std::string_view key) const {
        auto found = m_object.find(key);
        if (!found) return fail(found.error());
        if (!*found) return fail(m_object.missing(key));
        return **found;
    }
    // Folds null into absent, so that a caller has one empty case to handle.
    Result<std::optional<Value>> optional(std::string_view key) const {
        auto found = m_object.find(key);
        if (!found) return fail(found.error());
        if (*found && (*found)->is_null()) return std::optional<Value>();
        return *found;
    }

private:
    ObjectView m_object;
};

// An integer within [0, max] for unsigned keys, [min, max] for signed ones.
template <class T>
Result<T> integer_in_range(const Value& v) {
    constexpr auto lo = std::numeric_limits<T>::min();
    constexpr auto hi = std::numeric_limits<T>::max();
    if (v.kind() == Kind::Integer) {
        const std::int64_t n = v.int_value();
        // Non-negative numbers are compared as 64-bit unsigned, so the upper bound of uint64 does
        // not turn negative in the comparison. Negative ones pass for signed types only. For
        // uint32, 4294967295 passes while 4294967296 and -1 fail; for int32, -2147483648 still
        // passes.
        if (n >= 0 ? static_cast<std::uint64_t>(n) <= static_cast<std::uint64_t>(hi)
                   : (std::is_signed_v<T> && n >= static_cast<std::int64_t>(lo)))
            return static_cast<T>(n);
    } else if (v.kind() == Kind::Unsigned && std::is_same_v<T, std::uint64_t>) {
        // Only a uint64 target accepts this kind; for a narrower type the value falls through to
        // the error below.
        return static_cast<T>(v.unsigned_value());
    }
    return fail(v.invalid_type(std::is_signed_v<T> ? "i32" : "an unsigned integer in range"));
}

// Free functions, so that they can be handed to Reader as its `read` argument like the other
// converters.
Result<bool> boolean(const Value& v) { return v.as_bool(); }
Result<std::string> string(const Value& v) { return v.as_string(); }

// The texts, or the variant's number given as a JSON integer.
template <class T>
Result<T> small_enum(const Value& v, std::optional<T> (*from_text)(std::string_view)) {
    if (v.kind() == Kind::String) {
        if (auto known = from_text(v.text())) return *known;
        return fail(v.error("unknown variant"));
    }
    // The cast is valid only because both enums used here have exactly the values 0 and 1; another
    // variant would need this range widened. For a channel, 1 gives `them`, and 2 is refused.
    if (v.kind() == Kind::Integer && (v.int_value() == 0 || v.int_value() == 1))
        return static_cast<T>(v.int_value());
    return fail(v.invalid_type("a variant"));
}
Result<Channel> channel(const Value& v) { return small_enum<Channel>(v, channel_from_text); }
Result<MeetingKind> meeting_kind(const Value& v) { return small_enum<MeetingKind>(v, meeting_kind_from_text); }

// One item that is not a string fails the whole list, and with it the line.
Result<std::vector<std::string>> strings(const Value& v) {
    auto array = v.as_array();
    if (!array) return fail(array.error());
    std::vector<std::string> out;
    for (std::size_t i = 0; i < array->size(); ++i) {
        auto text = (*array)[i].as_string();
        if (!text) return fail(text.error());
        out.push_back(std::move(*text));
    }
    return out;
}

Result<std::vector<EchoPair>> echo_pairs(const Value& v) {
    auto array = v.as_array();
    if (!array) return fail(array.error());
    std::vector<EchoPair> out;
    for (std::size_t i = 0; i < array->size(); ++i) {
        auto pair = (*array)[i].as_array();
        if (!pair) return fail(pair.error());
        // Checked before the elements are indexed, so [[1,2],[3]] fails as a whole and no pair is
        // half filled.
        if (pair->size() != 2) return fail((*array)[i].error("invalid length, expected 2 elements"));
        EchoPair values{};
        for (std::size_t k = 0; k < 2; ++k) {
            auto n = integer_in_range<std::uint32_t>((*pair)[k]);
            if (!n) return fail(n.error());
            values[k] = *n;
        }
        out.push_back(values);
    }
    return out;
}

// Reads one key into a member, or keeps the first fault; a chain of these
// reads a whole variant and stops at the first bad key.
class Reader {
public:
    // Keeps only a reference, so the Fields must outlive the Reader.
    explicit Reader(const Fields& fields) : m_fields(fields) {}

    // `into` is assigned only after both the lookup and the conversion succeed. Once a fault is
    // kept, later calls return at once, so the error reported follows the order of the calls, not
    // of the keys in the line: a "start" line with no "t_ms" and a bad "pid" reports "t_ms".
    template <class T, class Read>
    Reader& need(std::string_view key, T& into, Read read) {
        if (!m_error.empty()) return *this;
        auto value = m_fields.required(key);
        if (!value) return fault(value.error());
        auto typed = read(*value);
        if (!typed) return fault(typed.error());
        into = std::move(*typed);
        return *this;
    }
    // A key that may be left out or null; `into` keeps its default then.
    template <class T, class Read>
    Reader& maybe(std::string_view key, T& into, Read read) {
        if (!m_error.empty()) return *this;
        auto value = m_fields.optional(key);
        if (!value) return fault(value.error());
        if (!*value) return *this;
        auto typed = read(**value);
        if (!typed) return fault(typed.error());
        // When `into` is an optional, this assignment makes it present, even if the value read is
        // an empty list.
        into = std::move(*typed);
        return *this;
    }
    // The caller has already built the entry, perhaps from a half-filled struct; a kept fault
    // discards it here, so no partial entry gets out.
    Result<Entry> done(Entry entry) const {
        if (!m_error.empty()) return fail(m_error);
        return entry;
    }

private:
    Reader& fault(std::string error) {
        m_error = std::move(error);
        return *this;
    }
    const Fields& m_fields;
    // Empty means no fault yet, so a stored error text has to be non-empty for the chain to stop.
    std::string m_error;
};

// Named instantiations, short enough to pass as `read` in the chains below.
constexpr auto u64 = integer_in_range<std::uint64_t>;
constexpr auto u32 = integer_in_range<std::uint32_t>;
constexpr auto i32 = integer_in_range<std::int32_t>;

// The entries that carry a time and one text.
template <class E>
Result<Entry> timed_text(Reader& r, std::string_view key, std::string E::*text) {
    // The struct type is deduced from the member pointer: &Entry::Warn::what makes E a Warn, and
    // e.*text is then its `what`.
    E e;
    r.need("t_ms", e.t_ms, u64).need(key, e.*text, string);
    return r.done(Entry{e});
}

// The tag picks the struct, and only that struct's keys are asked for, which is why unknown keys
// pass unnoticed. A new entry type needs a branch here as well as an Encoder overload.
Result<Entry> parse_variant(std::string_view ev, const Fields& f) {
    Reader r(f);
    if (ev == "meta") {
        Entry::Meta e;
        r.need("t_ms", e.t_ms, u64).need("title", e.title, string).need("platform", e.platform, string);
        r.need("seg_ms", e.seg_ms, u32).need("complexity", e.complexity, i32);
        // A meta line without "kind" is read as a call, the member's default.
        r.need("echo_cancel", e.echo_cancel, boolean).maybe("kind", e.kind, meeting_kind);
        return r.done(Entry{e});
    }
    if (ev == "start") {
        Entry::Start e;
        r.need("t_ms", e.t_ms, u64).need("pid", e.pid, u32).need("resume", e.resume, boolean);
        return r.done(Entry{e});
    }
    if (ev == "seg") {
        Entry::Seg e;
        r.need("t_ms", e.t_ms, u64).need("ch", e.ch, channel).need("seq", e.seq, u32).need("file", e.file, string);
        return r.done(Entry{e});
    }
    if (ev == "close") {
        Entry::Close e;
        r.need("ch", e.ch, channel).need("seq", e.seq, u32).need("dur_ms", e.dur_ms, u64);
        r.maybe("recovered", e.recovered, boolean).maybe("silent", e.silent, boolean);
        r.maybe("echo", e.echo, echo_pairs);
        return r.done(Entry{e});
    }
    if (ev == "gap") {
        Entry::Gap e;
        // Missing or null leaves the channel absent, matching what the Encoder writes for both
        // tracks.
        r.need("t_ms", e.t_ms, u64).need("from_ms", e.from_ms, u64).maybe("ch", e.ch, channel);
        r.need("why", e.why, string);
        return r.done(Entry{e});
    }
    if (ev == "pause" || ev == "resume") {
        std::uint64_t t_ms = 0;
        r.need("t_ms", t_ms, u64);
        return r.done(ev == "pause" ? Entry{Entry::Pause{t_ms}} : Entry{Entry::Resume{t_ms}});
    }
    if (ev == "lang") return timed_text(r, "lang", &Entry::Lang::lang);
    if (ev == "attendees") {
        Entry::Attendees e;
        r.need("names", e.names, strings);
        return r.done(Entry{e});
    }
    if (ev == "warn") return timed_text(r, "what", &Entry::Warn::what);
    if (ev == "stop") return timed_text(r, "reason", &Entry::Stop::reason);
    return fail(fmt::format("unknown variant `{}`", ev));
}

// One write normally carries the whole line; a short write, which the
// kernel allows for regular files too, goes on from where it stopped.
Status write_line(int fd, std::string_view line) {
    // On failure part of the line may already be in the file; append_entry marks the index as torn
    // for that reason.
    if (auto written = files::write_all(fd, line); !written)
        return fail(fmt::format(k_index_write_error, written.error()));
    return {};
}

}  // namespace

// These texts are stored in the journal and must stay in step with the from_text functions below,
// or existing lines stop parsing.
std::string_view channel_text(Channel channel) { return channel == Channel::them ? "them" : "me"; }

std::string_view meeting_kind_text(MeetingKind kind) { return kind == MeetingKind::in_person ? "in_person" : "call"; }

std::string_view recorder_state_text(RecorderState state) {
    switch (state) {
        case RecorderState::idle: return "idle";
        case RecorderState::recording: return "recording";
        case RecorderState::paused: return "paused";
        case RecorderState::stopping: return "stopping";
        case RecorderState::stopped: return "stopped";
    }
    // Reached only by a value outside the enum. The switch has no default label, so compilers can
    // warn when a new state is not handled.
    return "idle";
}

std::optional<Channel> channel_from_text(std::string_view text) {
    if (text == "me") return Channel::me;
    if (text == "them") return Channel::them;
    return std::nullopt;
}

std::optional<MeetingKind> meeting_kind_from_text(std::string_view text) {
    if (text == "call") return MeetingKind::call;
    if (text == "in_person") return MeetingKind::in_person;
    return std::nullopt;
}

// JSON escapes a line feed inside a title or name, so the result stays on one line and
// append_entry can end it with a bare line feed.
std::string encode_entry(const Entry& entry) {
    Json out = Json::object();
    std::visit(Encoder{out}, entry.value);
    return json_text::dump_compact(out);
}

Result<Entry> parse_entry(std::string_view line) {
    if (!text::is_valid_utf8(line)) return fail(std::string("invalid UTF-8"));
    auto doc = strict_json::Document::parse(line);
    if (!doc) return fail(doc.error());
    auto object = doc->root().as_object("internally tagged enum Entry");
    if (!object) return fail(object.error());
    // Covers all keys, even those no variant reads: {"ev":"pause","t_ms":1,"x":1,"x":2} is
    // refused. It has to run before Fields is used, since that class relies on keys being unique.
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < object->size(); ++i)
        if (!seen.insert(object->key(i)).second)
            return fail(object->value(i).error(fmt::format("duplicate field `{}`", object->key(i))));
    const Fields fields(*object);
    auto tag = fields.required(k_tag);
    if (!tag) return fail(tag.error());
    auto ev = tag->as_string();
    if (!ev) return fail(ev.error());
    // The entry owns its strings, so it stays valid after the parsed document goes away on return.
    return parse_variant(*ev, fields);
}

IndexFile::~IndexFile() {
    // A moved-from object holds -1 and closes nothing.
    if (m_fd >= 0) ::close(m_fd);
}

IndexFile& IndexFile::operator=(IndexFile&& other) noexcept {
    // Without this test, a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        // The mark describes the end of the file behind the descriptor, so it travels with it.
        m_torn = std::exchange(other.m_torn, false);
    }
    return *this;
}

Result<IndexFile> open_index(const std::filesystem::path& folder) {
    const std::filesystem::path path = folder / k_index_file_name;
    // O_APPEND sends each write to the end of the file, so the seek below cannot misplace one.
    // Read access is needed to look at the last byte.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return fail(fmt::format(k_index_open_error, errno_text(errno)));
    // Owns the descriptor from here on, so each early return below closes it.
    IndexFile index(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail(fmt::format(k_index_stat_error, errno_text(errno)));
    // An empty file has no last byte, and seeking to -1 would fail.
    if (st.st_size == 0) return index;
    if (::lseek(fd, st.st_size - 1, SEEK_SET) < 0) return fail(fmt::format(k_index_seek_error, errno_text(errno)));
    char last = 0;
    ssize_t n = 0;
    do n = ::read(fd, &last, 1);
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail(fmt::format(k_index_read_error, errno_text(errno)));
    // The size was above zero a moment ago, so this means the file shrank between the two calls.
    if (n == 0) return fail(fmt::format(k_index_read_error, k_short_read));
    // A tail such as {"ev":"pau becomes a line of its own that fails to parse. A complete entry
    // that lacks only its line feed is kept. Nothing is flushed here; the fsync of the next append
    // covers this byte too.
    if (last != '\n')
        if (auto ended = write_line(fd, "\n"); !ended) return fail(ended.error());
    return index;
}

Status append_entry(IndexFile& index, const Entry& entry) {
    std::string line;
    // Only a failed write leads here, so a normal append skips the extra system calls. The file
    // itself is checked because the failed write may have left nothing, part of a line or all of
    // it.
    if (index.torn()) {
        struct stat st{};
        if (::fstat(index.fd(), &st) != 0) return fail(fmt::format(k_index_stat_error, errno_text(errno)));
        if (st.st_size > 0) {
            // Preset to a line feed, so a read that returns no byte adds no blank line.
            char last = '\n';
            if (::pread(index.fd(), &last, 1, st.st_size - 1) < 0)
                return fail(fmt::format(k_index_read_error, errno_text(errno)));
            // Goes into the same buffer as the entry: after a torn {"ev":"se the write starts with
            // a line feed, then carries the new line.
            if (last != '\n') line.push_back('\n');
        }
    }
    line += encode_entry(entry);
    line.push_back('\n');
    if (auto written = write_line(index.fd(), line); !written) {
        // Stays set until a later append succeeds, so repeated failures are each checked again.
        index.set_torn(true);
        return written;
    }
    // Cleared before the flush, because the line is whole in the file whether or not fsync
    // succeeds. After a flush error the entry is therefore already there, and appending it again
    // would record it twice.
    index.set_torn(false);
    if (::fsync(index.fd()) != 0) return fail(fmt::format(k_index_sync_error, errno_text(errno)));
    return {};
}

Result<std::vector<Entry>> read_index(const std::filesystem::path& folder) {
    auto bytes = files::read_whole(folder / k_index_file_name);
    if (!bytes) return fail(fmt::format(k_index_read_error, bytes.error()));
    // An absent file comes back as an empty optional rather than an error; it is reported like a
    // failed open, so a missing journal is not mistaken for an empty one.
    if (!*bytes) return fail(fmt::format(k_index_read_error, errno_text(ENOENT)));

    std::vector<Entry> entries;
    // The parse error is discarded, so a caller sees fewer entries but not which lines were
    // dropped.
    files::for_each_line(**bytes, [&entries](std::string_view line) {
        if (auto entry = parse_entry(line)) entries.push_back(std::move(*entry));
    });
    return entries;
}

}  // namespace vesk_lib::meetings::store
