#include "history/sqlite_db.hpp"

#include <sqlite3.h>

#include <utility>

#include "base/text.hpp"

namespace norvelle::sqlite {

bool Failure::damage() const {
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

bool Failure::full() const {
    return code == SQLITE_FULL;
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

Statement& Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's may go.
    sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}

Statement& Statement::bind_null(int index) {
    sqlite3_bind_null(stmt_, index);
    return *this;
}

Outcome<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The connection's message names the failure; the extended code is reduced
    // to its primary one (SQLITE_IOERR_FSYNC is SQLITE_IOERR).
    Failure failure(sqlite3_errmsg(sqlite3_db_handle(stmt_)), rc & 0xff);
    sqlite3_reset(stmt_);
    return failure;
}

Outcome<void> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return std::move(row).error();
        if (!*row) return {};
    }
}

std::int64_t Statement::integer(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

std::string_view Statement::text(int column) const {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (!bytes) return {};
    return std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

bool Statement::is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

void Connection::Close::operator()(sqlite3* db) const {
    // Statements are finalized by their owners first; v2 closes whatever is left once they are.
    sqlite3_close_v2(db);
}

Outcome<Connection> Connection::open(const std::filesystem::path& file, Open how) {
    // SQLite takes the name as UTF-8 and opens it through the system's own
    // spelling (UTF-16 on Windows), so a folder named in Japanese works.
    const std::string name = native_utf8(file);
    if (!is_valid_utf8(name)) return Failure("the file's name cannot be written as UTF-8", SQLITE_CANTOPEN);
    sqlite3* db = nullptr;
    const int flags =
        (how == Open::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOFOLLOW;
    const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    Connection connection(db);
    if (rc != SQLITE_OK) {
        if (!db) return Failure("out of memory", SQLITE_NOMEM);
        return connection.failure(rc);
    }
    // A reader of the tests may hold the file for a moment; nothing else shares it.
    sqlite3_busy_timeout(db, 5000);
    return connection;
}

Failure Connection::failure(int code) const {
    return Failure(db_ ? sqlite3_errmsg(db_.get()) : sqlite3_errstr(code), code & 0xff);
}

Outcome<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) return failure(rc);
    return Statement(stmt);
}

Outcome<void> Connection::exec(const char* sql) {
    const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return failure(rc);
    return {};
}

Outcome<std::int64_t> Connection::integer(const char* sql) {
    auto stmt = prepare(sql);
    if (!stmt) return std::move(stmt).error();
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    return *row ? stmt->integer(0) : 0;
}

Outcome<std::string> Connection::text(const char* sql) {
    auto stmt = prepare(sql);
    if (!stmt) return std::move(stmt).error();
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    return *row ? std::string(stmt->text(0)) : std::string();
}

bool Connection::in_transaction() const {
    return db_ && sqlite3_get_autocommit(db_.get()) == 0;
}

void Connection::keep_log_on_close() {
    sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

}  // namespace norvelle::sqlite
