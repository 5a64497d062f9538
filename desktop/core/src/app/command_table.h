#pragma once
// The fixed list of the named commands the front end may call: for each,
// how it runs, which values the application hands in, which arguments it
// takes from the call's payload (key and kind, in the body's order) and
// what kind of answer it gives. The dispatcher routes by this table and the
// adapters take arguments by it; command bodies are attached separately.
//
// Threading: constant data, readable from any thread.
//
//   const CommandSpec* row = find_command("set_theme");
//   for (const ArgSpec& arg : row->args) { ... }

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

namespace vesk_lib::lib {

enum class Mode : std::uint8_t {
    Sync,    // runs on the main thread and answers before the dispatcher returns
    Async,   // runs as a task of the asynchronous runtime and answers from there
    Inline,  // a synchronous command the dispatcher carries out in place
};

enum class ArgKind : std::uint8_t {
    Text,
    OptionalText,
    Boolean,
    Integer,        // signed 64-bit
    OptionalCount,  // unsigned 32-bit, may be absent
    OptionalJson,   // any JSON value, passed on unchanged
    Combo,          // a key combination
    TextList,
    Record,         // a record read by the reader of its RecordType
    RawBody,        // the call's payload and headers as they came (no key)
};

// Which reader turns a Record argument into its value.
enum class RecordType : std::uint8_t {
    None,
    AppConfig,          // the settings record
    GlossaryTermList,   // a list of glossary term objects
};

enum class AnswerKind : std::uint8_t {
    Json,
    RawBytes,
};

// Keys of the values handed in by the application instead of the payload.
inline constexpr std::string_view k_inject_app = "app";
inline constexpr std::string_view k_inject_state = "state";
inline constexpr std::string_view k_inject_meetings = "meetings";
inline constexpr std::string_view k_inject_ms = "ms";

inline constexpr std::size_t k_max_injected = 3;
inline constexpr std::size_t k_max_args = 4;

// A short list with its capacity fixed at compile time, so table rows stay
// constant data without allocation.
template <class T, std::size_t N>
class FixedList {
public:
    constexpr FixedList() = default;
    constexpr FixedList(std::initializer_list<T> items) {
        if (items.size() > N) throw "FixedList: too many items";  // fails the constant evaluation
        for (const T& item : items) m_items[m_size++] = item;
    }

    constexpr std::size_t size() const { return m_size; }
    constexpr bool empty() const { return m_size == 0; }
    constexpr const T& operator[](std::size_t i) const { return m_items[i]; }
    constexpr const T* begin() const { return m_items.data(); }
    constexpr const T* end() const { return m_items.data() + m_size; }

private:
    std::array<T, N> m_items{};
    std::size_t m_size = 0;
};

struct ArgSpec {
    std::string_view key;  // empty for RawBody
    ArgKind kind = ArgKind::Text;
    RecordType record = RecordType::None;
};

struct CommandSpec {
    std::string_view name;
    Mode mode = Mode::Sync;
    FixedList<std::string_view, k_max_injected> injected;  // keys in the body's order
    FixedList<ArgSpec, k_max_args> args;                    // after the injected values
    AnswerKind answer = AnswerKind::Json;
};

inline constexpr std::size_t k_command_count = 140;

// Every row, in a fixed order; a row's position is its index.
std::span<const CommandSpec, k_command_count> command_table();

// Exact byte-wise match over the whole name: no case folding, no trimming.
std::optional<std::size_t> command_index(std::string_view name);
const CommandSpec* find_command(std::string_view name);

}  // namespace vesk_lib::lib
