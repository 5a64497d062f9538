#pragma once
// A thin RAII layer over the SQLite C API: connections with a cache of
// prepared statements, parameter binding and typed column reads.
//
// Threading: a Connection is used by one thread at a time; callers
// serialise access with the lock of the state object that owns it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace vesk_lib::db {

// A SQLite failure: the extended result code and the connection's message.
struct Error {
    int code = 0;  // extended result code; primary code is code & 0xff
    std::string message;

    int primary() const { return code & 0xff; }
};

template <class T>
using DbResult = std::expected<T, Error>;

inline std::unexpected<Error> db_fail(int code, std::string message) {
    return std::unexpected<Error>(Error{code, std::move(message)});
}

// The error of the first failed read among the given ones, in their order;
// null when every read succeeded. Lets a row's column reads be checked at once.
template <class... T>
const Error* first_error(const DbResult<T>&... reads) {
    const Error* found = nullptr;
    ((found = found ? found : (reads ? nullptr : &reads.error())), ...);
    return found;
}

// SQL NULL, for binding.
struct Null {};

class Connection;

// A prepared statement. Taken from the connection's cache it is reset and
// its bindings cleared when the handle goes out of scope, so the next user
// finds it fresh; otherwise it is finalized.
class Statement {
public:
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    ~Statement();

    // Binding, 1-based as in SQL text.
    DbResult<void> bind(int index, std::int64_t value);
    DbResult<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    DbResult<void> bind(int index, double value);
    DbResult<void> bind(int index, std::string_view value);
    DbResult<void> bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    DbResult<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    DbResult<void> bind(int index, Null);
    DbResult<void> bind(int index, const std::optional<std::string>& value);
    DbResult<void> bind(int index, const std::optional<std::int64_t>& value);

    template <class... Args>
    DbResult<void> bind_all(const Args&... args) {
        int index = 0;
        DbResult<void> result;
        ((result ? (result = bind(++index, args), 0) : 0), ...);
        return result;
    }

    // Steps once: true when a row is ready, false when done.
    DbResult<bool> step();
    // Steps to completion and answers the number of rows changed.
    DbResult<int> run();
    void reset();

    int column_count() const;
    // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
    int column_type(int column) const;
    std::string column_name(int column) const;

    // Typed reads that refuse a value of another storage class, as a read
    // of a mistyped column should.
    DbResult<std::int64_t> get_int64(int column) const;
    DbResult<std::string> get_text(int column) const;
    DbResult<std::optional<std::int64_t>> get_opt_int64(int column) const;
    DbResult<std::optional<std::string>> get_opt_text(int column) const;

private:
    friend class Connection;
    Statement(Connection* owner, sqlite3_stmt* stmt, bool cached) : m_owner(owner), m_stmt(stmt), m_cached(cached) {}
    Error error_from(int rc) const;
    Error type_error(int column, const char* wanted) const;
    void release();

    Connection* m_owner = nullptr;
    sqlite3_stmt* m_stmt = nullptr;
    bool m_cached = false;
};

enum class OpenMode {
    ReadWriteCreate,  // read-write, create when missing, URI names, no per-connection mutex
    ReadOnly,         // read-only; a missing file is not created
};

class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    ~Connection();

    static DbResult<Connection> open(const std::string& path, OpenMode mode);

    bool is_open() const { return m_db != nullptr; }
    void close();

    DbResult<void> set_busy_timeout(int ms);
    // Makes `name(text)` an SQL function of this connection that answers
    // map(text) (NULL for NULL); `map` must be pure and thread-safe.
    DbResult<void> define_text_function(const char* name, std::string (*map)(std::string_view));
    DbResult<void> execute_batch(const std::string& sql);

    // Prepares a statement kept in the connection's cache; later calls with
    // the same text reuse it.
    DbResult<Statement> prepare_cached(const std::string& sql);
    // Prepares a statement that is finalized when dropped.
    DbResult<Statement> prepare(const std::string& sql);

    // Prepares (cached), binds and runs a statement; answers rows changed.
    template <class... Args>
    DbResult<int> execute(const std::string& sql, const Args&... args) {
        auto stmt = prepare_cached(sql);
        if (!stmt) return std::unexpected(stmt.error());
        if (auto b = stmt->bind_all(args...); !b) return std::unexpected(b.error());
        return stmt->run();
    }

    std::int64_t last_insert_rowid() const;
    int changes() const;
    sqlite3* raw() const { return m_db; }

    Error last_error() const;

private:
    friend class Statement;
    void return_to_cache(sqlite3_stmt* stmt);

    sqlite3* m_db = nullptr;
    struct CacheEntry {
        sqlite3_stmt* stmt = nullptr;
        bool in_use = false;
    };
    std::unordered_map<std::string, CacheEntry> m_cache;
};

// The text a failed lookup that expected a row answers.
inline constexpr std::string_view k_no_rows = "Query returned no rows";

}  // namespace vesk_lib::db
