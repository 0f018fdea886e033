#pragma once
// One SQLite connection and its prepared statements, owned. Failures come back
// with SQLite's result code, so the history can tell damage (the file is not a
// sound database) from a write that failed (a full disk), which it treats
// differently.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace norvelle::sqlite {

struct Failure {
    explicit Failure(std::string what, int result_code = 1) : text(std::move(what)), code(result_code) {}
    std::string text;  // SQLite's message
    int code;          // its primary result code
    // The file is not a sound database: corrupt, or not a database at all.
    bool damage() const;
    // The disk has no room for the change.
    bool full() const;
};

template <class T>
using Outcome = Result<T, Failure>;

class Statement {
  public:
    Statement() = default;
    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
    Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
    Statement& operator=(Statement&& other) noexcept;
    ~Statement();

    // Ready for a new run: the last one's state and values are cleared.
    Statement& reset();
    // Parameters count from 1. A value that cannot be bound (out of memory)
    // leaves the parameter NULL, which the table's constraints refuse.
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, std::string_view text);
    Statement& bind_null(int index);
    // True while a row is there to read; false once the statement is done.
    Outcome<bool> step();
    // Runs to the end, reading no rows.
    Outcome<void> run();

    std::int64_t integer(int column) const;
    std::string_view text(int column) const;
    bool is_null(int column) const;

  private:
    sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
  public:
    enum class Open { Existing, ReadOnly };
    // Never creates the file: a missing one fails to open.
    static Outcome<Connection> open(const std::filesystem::path& file, Open how);

    Connection() = default;
    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;

    Outcome<Statement> prepare(std::string_view sql);
    // Statements that return no rows (or whose rows nobody wants).
    Outcome<void> exec(const char* sql);
    // One integer, the first column of the first row (a PRAGMA's value).
    Outcome<std::int64_t> integer(const char* sql);
    Outcome<std::string> text(const char* sql);
    // A transaction is open (after a failure, SQLite may have ended it already).
    bool in_transaction() const;
    // Leaves the write-ahead log as it is when the connection closes, instead
    // of copying it into the database file: a damaged file is never written to.
    void keep_log_on_close();

  private:
    struct Close {
        void operator()(sqlite3* db) const;
    };
    explicit Connection(sqlite3* db) : db_(db) {}
    Failure failure(int code) const;
    std::unique_ptr<sqlite3, Close> db_;
};

}  // namespace norvelle::sqlite
