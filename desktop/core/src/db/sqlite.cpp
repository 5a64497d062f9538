/*
 * Wraps the SQLite C calls so that a failure comes back as an Error value and handles free
 * themselves. A Connection lends out compiled statements: prepare_cached marks an entry as in use,
 * the caller binds, steps and reads columns, and the Statement's destructor hands the entry back
 * through return_to_cache. Statements from prepare bypass the cache and are finalized instead. A
 * cached Statement keeps a raw pointer to its Connection, so it has to be gone before that
 * Connection is closed, moved or destroyed.
 */
#include "db/sqlite.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace vesk_lib::db {
namespace {

const char* storage_class_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : m_owner(other.m_owner), m_stmt(other.m_stmt), m_cached(other.m_cached) {
    // A null m_stmt turns the source's release() into a no-op, so the statement is returned or
    // finalized once, by the new holder.
    other.m_stmt = nullptr;
    other.m_owner = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // Gives up the statement held so far before its pointer is overwritten; otherwise a cached
        // entry would stay marked as in use.
        release();
        m_owner = other.m_owner;
        m_stmt = other.m_stmt;
        m_cached = other.m_cached;
        other.m_stmt = nullptr;
        other.m_owner = nullptr;
    }
    return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
    if (!m_stmt) return;
    if (m_cached && m_owner) {
        // Reset comes first because SQLite refuses new bindings on a statement that is still
        // mid-run, and an unfinished read would keep its lock. The return code only repeats the
        // last step's error, which step() has already reported.
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
        m_owner->return_to_cache(m_stmt);
    } else {
        sqlite3_finalize(m_stmt);
    }
    m_stmt = nullptr;
}

Error Statement::error_from(int rc) const {
    sqlite3* db = sqlite3_db_handle(m_stmt);
    int code = db ? sqlite3_extended_errcode(db) : rc;
    // The connection's extended code is used only if its low byte matches rc; otherwise it belongs
    // to some other call. With rc 19 and extended code 2067, 2067 & 0xff is 19, so the more
    // precise 2067 is kept.
    if ((code & 0xff) != (rc & 0xff)) code = rc;
    return Error{code, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
}

Error Statement::type_error(int column, const char* wanted) const {
    return Error{SQLITE_MISMATCH,
                 fmt::format("Invalid column type {} at index: {}, name: {} (expected {})",
                             storage_class_name(column_type(column)), column, column_name(column), wanted)};
}

DbResult<void> Statement::bind(int index, std::int64_t value) {
    int rc = sqlite3_bind_int64(m_stmt, index, value);
    if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
    return {};
}

DbResult<void> Statement::bind(int index, double value) {
    int rc = sqlite3_bind_double(m_stmt, index, value);
    if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
    return {};
}

DbResult<void> Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may die before the
    // statement runs. A view whose data() is null binds SQL NULL, not empty text.
    int rc = sqlite3_bind_text64(m_stmt, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
    return {};
}

DbResult<void> Statement::bind(int index, Null) {
    int rc = sqlite3_bind_null(m_stmt, index);
    if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
    return {};
}

DbResult<void> Statement::bind(int index, const std::optional<std::string>& value) {
    if (!value) return bind(index, Null{});
    return bind(index, std::string_view(*value));
}

DbResult<void> Statement::bind(int index, const std::optional<std::int64_t>& value) {
    if (!value) return bind(index, Null{});
    return bind(index, *value);
}

DbResult<bool> Statement::step() {
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(error_from(rc));
}

// Rows the statement yields are stepped over and dropped. The count comes from the connection and
// is meaningful only after an INSERT, UPDATE or DELETE; other statements leave the earlier number
// in place.
DbResult<int> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
    }
    return sqlite3_changes(sqlite3_db_handle(m_stmt));
}

// Bindings survive a reset, so a rerun needs to bind only the parameters that change.
void Statement::reset() { sqlite3_reset(m_stmt); }

int Statement::column_count() const { return sqlite3_column_count(m_stmt); }

int Statement::column_type(int column) const { return sqlite3_column_type(m_stmt, column); }

std::string Statement::column_name(int column) const {
    const char* name = sqlite3_column_name(m_stmt, column);
    return name ? name : "";
}

DbResult<std::int64_t> Statement::get_int64(int column) const {
    if (column < 0 || column >= column_count())
        return db_fail(SQLITE_RANGE, fmt::format("Invalid column index: {}", column));
    if (column_type(column) != SQLITE_INTEGER) return std::unexpected(type_error(column, "Integer"));
    return sqlite3_column_int64(m_stmt, column);
}

DbResult<std::string> Statement::get_text(int column) const {
    if (column < 0 || column >= column_count())
        return db_fail(SQLITE_RANGE, fmt::format("Invalid column index: {}", column));
    // The type is checked before the value is fetched, because sqlite3_column_text would silently
    // convert a number to text.
    if (column_type(column) != SQLITE_TEXT) return std::unexpected(type_error(column, "Text"));
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    // The byte count is asked for after the text, so it describes the UTF-8 form just fetched, and
    // text with embedded NULs keeps its full length.
    int n = sqlite3_column_bytes(m_stmt, column);
    return std::string(p ? p : "", static_cast<std::size_t>(n));
}

DbResult<std::optional<std::int64_t>> Statement::get_opt_int64(int column) const {
    // The bounds test keeps a bad index from passing as NULL; it falls through to get_int64, which
    // answers SQLITE_RANGE.
    if (column >= 0 && column < column_count() && column_type(column) == SQLITE_NULL)
        return std::optional<std::int64_t>{};
    auto v = get_int64(column);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::int64_t>{*v};
}

DbResult<std::optional<std::string>> Statement::get_opt_text(int column) const {
    if (column >= 0 && column < column_count() && column_type(column) == SQLITE_NULL)
        return std::optional<std::string>{};
    auto v = get_text(column);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::string>{std::move(*v)};
}

// ---- Connection ----

Connection::Connection(Connection&& other) noexcept : m_db(other.m_db), m_cache(std::move(other.m_cache)) {
    other.m_db = nullptr;
    // A moved-from map has unspecified contents; any entry left in it would be finalized a second
    // time by the source's close().
    other.m_cache.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        m_db = other.m_db;
        m_cache = std::move(other.m_cache);
        other.m_db = nullptr;
        other.m_cache.clear();
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
    // Cached statements are finalized before the handle closes, including those marked in use.
    // Statements made by prepare are not listed here; sqlite3_close_v2 defers the real close until
    // they are finalized. A second call finds an empty map and a null handle and does nothing.
    for (auto& [sql, entry] : m_cache) sqlite3_finalize(entry.stmt);
    m_cache.clear();
    if (m_db) sqlite3_close_v2(m_db);
    m_db = nullptr;
}

DbResult<Connection> Connection::open(const std::string& path, OpenMode mode) {
    // c_str() would end at the nul, and SQLite would open a different, shorter path.
    if (path.find('\0') != std::string::npos)
        return db_fail(SQLITE_MISUSE, "nul byte found in provided data");
    int flags = mode == OpenMode::ReadOnly
                    ? SQLITE_OPEN_READONLY
                    : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually supplies a handle even when opening fails. The message lives in that
        // handle, so it is copied before the close below.
        Error err{db ? sqlite3_extended_errcode(db) : rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
        if (db) sqlite3_close_v2(db);
        return std::unexpected(err);
    }
    sqlite3_extended_result_codes(db, 1);
    Connection conn;
    conn.m_db = db;
    return conn;
}

Error Connection::last_error() const {
    if (!m_db) return Error{SQLITE_MISUSE, "connection is closed"};
    return Error{sqlite3_extended_errcode(m_db), sqlite3_errmsg(m_db)};
}

DbResult<void> Connection::set_busy_timeout(int ms) {
    int rc = sqlite3_busy_timeout(m_db, ms);
    if (rc != SQLITE_OK) return std::unexpected(last_error());
    return {};
}

namespace {
void call_text_function(sqlite3_context* context, int, sqlite3_value** args) {
    // Text is fetched before sqlite3_value_bytes is called, since the conversion to UTF-8 can
    // change the length.
    const auto* bytes = sqlite3_value_text(args[0]);
    if (!bytes) return sqlite3_result_null(context);
    const auto map = reinterpret_cast<std::string (*)(std::string_view)>(sqlite3_user_data(context));
    const std::string out =
        map(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(sqlite3_value_bytes(args[0]))));
    sqlite3_result_text(context, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}
}  // namespace

DbResult<void> Connection::define_text_function(const char* name, std::string (*map)(std::string_view)) {
    // The function pointer travels as user data, and call_text_function casts it back.
    // SQLITE_DETERMINISTIC also permits use in indexes, so a map whose answers change would leave
    // such indexes inconsistent with their rows.
    const int rc = sqlite3_create_function_v2(m_db, name, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                              reinterpret_cast<void*>(map), call_text_function, nullptr, nullptr,
                                              nullptr);
    if (rc != SQLITE_OK) return std::unexpected(last_error());
    return {};
}

// Runs the statements in order and stops at the first failure. Earlier ones keep their effect
// unless the batch or the caller opened a transaction.
DbResult<void> Connection::execute_batch(const std::string& sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        Error err{sqlite3_extended_errcode(m_db), message ? message : sqlite3_errmsg(m_db)};
        sqlite3_free(message);
        return std::unexpected(err);
    }
    return {};
}

DbResult<Statement> Connection::prepare(const std::string& sql) {
    if (!m_db) return std::unexpected(last_error());
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(m_db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(last_error());
    // Blank or comment-only SQL compiles successfully to a null statement, which is turned into an
    // error here. Only the first statement in the text is compiled.
    if (!stmt) return db_fail(SQLITE_MISUSE, "empty statement");
    return Statement(this, stmt, false);
}

// Entries are keyed by the exact SQL text and stay until close(), so values belong in bindings
// rather than in the text.
DbResult<Statement> Connection::prepare_cached(const std::string& sql) {
    if (!m_db) return std::unexpected(last_error());
    auto it = m_cache.find(sql);
    if (it != m_cache.end()) {
        // A statement already in use (the same text run nested) gets a
        // private copy instead of sharing the cached one.
        if (it->second.in_use) return prepare(sql);
        it->second.in_use = true;
        return Statement(this, it->second.stmt, true);
    }
    auto fresh = prepare(sql);
    if (!fresh) return fresh;
    sqlite3_stmt* raw = fresh->m_stmt;
    // Takes the statement away from the temporary handle, whose destructor would otherwise
    // finalize the pointer now stored in the cache.
    fresh->m_stmt = nullptr;
    m_cache.emplace(sql, CacheEntry{raw, true});
    return Statement(this, raw, true);
}

void Connection::return_to_cache(sqlite3_stmt* stmt) {
    // Searches by pointer because a Statement does not carry its SQL text.
    for (auto& [sql, entry] : m_cache) {
        if (entry.stmt == stmt) {
            entry.in_use = false;
            return;
        }
    }
    sqlite3_finalize(stmt);
}

// Both this and changes() report on the connection's latest write, so read them before running
// another one.
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(m_db); }

int Connection::changes() const { return sqlite3_changes(m_db); }

}  // namespace vesk_lib::db
