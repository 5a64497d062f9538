#pragma once
// The meeting journal "index.jsonl": one compact JSON object per line, its
// tag "ev" first, only ever appended to. It is the one record of a meeting's
// state, so every appended line is on the disk before the append returns, and
// a reader keeps every line it can read when a crash tore another.
//
// Usage:
//   auto index = meetings::store::open_index(folder);
//   if (!index) return fail(index.error());
//   if (auto done = meetings::store::append_entry(*index, Entry{Entry::Pause{.t_ms = now}}); !done) ...
//   auto entries = meetings::store::read_index(folder);
//
// Threading: a journal has one writer at a time, which owns its IndexFile;
// read_index may run on any thread at the same time and sees a snapshot.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.h"

namespace vesk_lib::meetings::store {

inline constexpr std::string_view k_index_file_name = "index.jsonl";

inline constexpr const char* k_index_open_error = "index open: {}";
inline constexpr const char* k_index_stat_error = "index stat: {}";
inline constexpr const char* k_index_seek_error = "index seek: {}";
inline constexpr const char* k_index_read_error = "index read: {}";
inline constexpr const char* k_index_write_error = "index write: {}";
inline constexpr const char* k_index_sync_error = "index sync: {}";
// A read of the last byte that returns none.
inline constexpr std::string_view k_short_read = "failed to fill whole buffer";

enum class Channel : std::uint8_t { me = 0, them = 1 };
enum class MeetingKind : std::uint8_t { call = 0, in_person = 1 };
enum class RecorderState : std::uint8_t { idle = 0, recording = 1, paused = 2, stopping = 3, stopped = 4 };

// "me", "them".
std::string_view channel_text(Channel channel);
// "call", "in_person".
std::string_view meeting_kind_text(MeetingKind kind);
// "idle", "recording", "paused", "stopping", "stopped".
std::string_view recorder_state_text(RecorderState state);
// Exactly the texts above; anything else is absent.
std::optional<Channel> channel_from_text(std::string_view text);
std::optional<MeetingKind> meeting_kind_from_text(std::string_view text);

using EchoPair = std::array<std::uint32_t, 2>;

// One line of the journal.
struct Entry {
    struct Meta {
        std::uint64_t t_ms = 0;
        std::string title;
        std::string platform;
        std::uint32_t seg_ms = 0;
        std::int32_t complexity = 0;
        bool echo_cancel = false;
        MeetingKind kind = MeetingKind::call;
        bool operator==(const Meta&) const = default;
    };
    struct Start {
        std::uint64_t t_ms = 0;
        std::uint32_t pid = 0;
        bool resume = false;
        bool operator==(const Start&) const = default;
    };
    struct Seg {
        std::uint64_t t_ms = 0;
        Channel ch = Channel::me;
        std::uint32_t seq = 0;
        std::string file;
        bool operator==(const Seg&) const = default;
    };
    struct Close {
        Channel ch = Channel::me;
        std::uint32_t seq = 0;
        std::uint64_t dur_ms = 0;
        bool recovered = false;
        bool silent = false;
        // Absent and empty differ: an empty list is written "[]".
        std::optional<std::vector<EchoPair>> echo;
        bool operator==(const Close&) const = default;
    };
    struct Gap {
        std::uint64_t t_ms = 0;
        std::uint64_t from_ms = 0;
        std::optional<Channel> ch;  // absent: both tracks
        std::string why;
        bool operator==(const Gap&) const = default;
    };
    struct Pause {
        std::uint64_t t_ms = 0;
        bool operator==(const Pause&) const = default;
    };
    struct Resume {
        std::uint64_t t_ms = 0;
        bool operator==(const Resume&) const = default;
    };
    struct Lang {
        std::uint64_t t_ms = 0;
        std::string lang;
        bool operator==(const Lang&) const = default;
    };
    struct Attendees {
        std::vector<std::string> names;
        bool operator==(const Attendees&) const = default;
    };
    struct Warn {
        std::uint64_t t_ms = 0;
        std::string what;
        bool operator==(const Warn&) const = default;
    };
    struct Stop {
        std::uint64_t t_ms = 0;
        std::string reason;
        bool operator==(const Stop&) const = default;
    };

    std::variant<Meta, Start, Seg, Close, Gap, Pause, Resume, Lang, Attendees, Warn, Stop> value;
    bool operator==(const Entry&) const = default;
};

// The line of an entry as written, without its line feed: compact, keys in
// their fixed order, optional close keys only when set.
std::string encode_entry(const Entry& entry);
// One line by the reading rules (blanks around the object allowed, "ev"
// anywhere, unknown keys ignored, a repeated key refused); the error only
// says why the line is dropped.
Result<Entry> parse_entry(std::string_view line);

// The journal of one meeting open for appending; closes on destruction.
class IndexFile {
public:
    explicit IndexFile(int fd) : m_fd(fd) {}
    ~IndexFile();
    IndexFile(IndexFile&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1)), m_torn(std::exchange(other.m_torn, false)) {}
    IndexFile& operator=(IndexFile&& other) noexcept;
    IndexFile(const IndexFile&) = delete;
    IndexFile& operator=(const IndexFile&) = delete;

    int fd() const { return m_fd; }
    // A write that failed may have left part of a line at the end of the
    // file; append_entry ends it before the next line.
    bool torn() const { return m_torn; }
    void set_torn(bool torn) { m_torn = torn; }

private:
    int m_fd = -1;
    bool m_torn = false;
};

// Opens or creates "index.jsonl" in the folder. A last line left without its
// line feed by a torn write is ended first, so the next entry starts a line
// of its own and the torn one is dropped by readers.
Result<IndexFile> open_index(const std::filesystem::path& folder);
// Writes the entry's line with one write and flushes it to the disk. After a
// failed write the line it may have left unended is ended in the same write,
// so the torn one costs only itself.
Status append_entry(IndexFile& index, const Entry& entry);
// Every readable entry in file order. Fails only when the file cannot be
// read; each line is decoded on its own, so a bad one (invalid UTF-8, bad
// JSON, an unknown entry) costs that line alone.
Result<std::vector<Entry>> read_index(const std::filesystem::path& folder);

}  // namespace vesk_lib::meetings::store
