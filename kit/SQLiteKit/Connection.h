#pragma once

#include "SQLiteKit/AuthorizerPolicy.h"
#include "SQLiteKit/AuthorizerState.h"
#include "SQLiteKit/OpenOptions.h"
#include "SQLiteKit/Row.h"
#include "SQLiteKit/SQLiteError.h"
#include "SQLiteKit/SQLiteValue.h"
#include "SQLiteKit/Statement.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace cobaltmere::sqlitekit {

namespace detail {
class ConnectionCore;
}

// One SQLite connection: the only way the program talks to SQLite.
//
// Opening applies, in order: extended result codes, the busy timeout, "PRAGMA
// recursive_triggers = ON", "PRAGMA foreign_keys = ON" when asked, the switch to
// write-ahead logging when asked (read-write modes only), and last the authorizer of the
// options' policy. Every failure throws SQLiteError, except a read-only open of a WAL
// database whose "-wal" file cannot be created, which throws WALFileUnavailable.
//
// Threads: SQLite serialises calls on one connection (full-mutex mode), so a connection may
// be used from several threads, but a statement and a transaction belong to one caller at a
// time. interrupt() and close() may be called from any thread. Nothing here retries a busy
// database; SQLite waits up to the busy timeout and then fails with code 5.
//
// Lifetime: the connection closes exactly once, at close() or destruction. Statements keep
// the underlying handle alive until they are released, but fail once the connection is
// closed; so does every operation on a closed (or moved-from) connection, with SQLiteError
// 21 "the connection is closed".
class Connection {
public:
    enum class TransactionKind { deferred, immediate, exclusive };

    Connection(const std::string& path, OpenOptions options);
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;  // one owner closes the database
    Connection& operator=(const Connection&) = delete;

    // The path the caller passed (never the immutable URI).
    const std::string& path() const { return path_; }
    const OpenOptions& options() const { return options_; }
    // The installed write policy; absent when the connection has no authorizer.
    std::optional<AuthorizerPolicy> authorizerPolicy() const { return options_.authorizer; }

    std::int64_t lastInsertRowID() const;
    // Rows changed by the most recent INSERT, UPDATE or DELETE.
    int changes() const;
    // True while a transaction is open (the connection is not in autocommit mode).
    bool isInTransaction() const;

    // Runs a script of zero or more statements, discarding rows. Statements before a failing
    // one keep their effect; no transaction is opened. A compile failure's SQL is the rest of
    // the script from the failing statement on, trimmed, at most 300 characters.
    void execute(std::string_view script);

    // Compiles the first statement of the text; the rest is ignored. A text with no statement
    // fails with SQLiteError 21 "empty statement".
    Statement prepare(std::string_view sql);

    // Compile, bind positionally, step to completion, finalize.
    void run(std::string_view sql, std::span<const SQLiteBindable> bindings);
    void run(std::string_view sql, const std::vector<SQLiteBindable>& bindings) { run(sql, std::span(bindings)); }
    template <typename... Values>
        requires(std::is_constructible_v<SQLiteBindable, const Values&> && ...)
    void run(std::string_view sql, const Values&... values) {
        const std::array<SQLiteBindable, sizeof...(Values)> bindings{SQLiteBindable(values)...};
        run(sql, std::span<const SQLiteBindable>(bindings));
    }

    // Compile, bind positionally, return every row, finalize.
    std::vector<Row> query(std::string_view sql, std::span<const SQLiteBindable> bindings);
    std::vector<Row> query(std::string_view sql, const std::vector<SQLiteBindable>& bindings) {
        return query(sql, std::span(bindings));
    }
    template <typename... Values>
        requires(std::is_constructible_v<SQLiteBindable, const Values&> && ...)
    std::vector<Row> query(std::string_view sql, const Values&... values) {
        const std::array<SQLiteBindable, sizeof...(Values)> bindings{SQLiteBindable(values)...};
        return query(sql, std::span<const SQLiteBindable>(bindings));
    }

    // The first column of the first row; null when there is no row or no column.
    SQLiteValue scalar(std::string_view sql, std::span<const SQLiteBindable> bindings);
    template <typename... Values>
        requires(std::is_constructible_v<SQLiteBindable, const Values&> && ...)
    SQLiteValue scalar(std::string_view sql, const Values&... values) {
        const std::array<SQLiteBindable, sizeof...(Values)> bindings{SQLiteBindable(values)...};
        return scalar(sql, std::span<const SQLiteBindable>(bindings));
    }

    // The first column of the first row as an integer: integers as they are, texts that are
    // wholly an optional sign and digits, reals truncated toward zero (absent outside the
    // 64-bit range); absent for blobs, nulls and when there is no row.
    std::optional<std::int64_t> scalarInt(std::string_view sql, std::span<const SQLiteBindable> bindings);
    template <typename... Values>
        requires(std::is_constructible_v<SQLiteBindable, const Values&> && ...)
    std::optional<std::int64_t> scalarInt(std::string_view sql, const Values&... values) {
        const std::array<SQLiteBindable, sizeof...(Values)> bindings{SQLiteBindable(values)...};
        return scalarInt(sql, std::span<const SQLiteBindable>(bindings));
    }

    // Runs the body between "BEGIN <kind>" and "COMMIT" and returns its value. When the body or
    // the COMMIT fails, rolls back if SQLite is still in the transaction and rethrows that
    // first error. No retry of any kind.
    template <typename Body>
    auto transaction(TransactionKind kind, Body&& body) -> std::invoke_result_t<Body&> {
        beginTransaction(kind);
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
                body();
                execute("COMMIT");
            } else {
                decltype(auto) value = body();
                execute("COMMIT");
                return value;
            }
        } catch (...) {
            rollbackIfInTransaction();
            throw;
        }
    }

    // "PRAGMA user_version"; 0 when it yields nothing.
    int userVersion();
    void setUserVersion(int version);
    // "PRAGMA journal_mode", lower case ("wal", "delete", "memory"); empty when not text.
    std::string journalMode();
    // The lines of "PRAGMA integrity_check"; a healthy database gives exactly {"ok"}.
    std::vector<std::string> integrityCheck();
    // The same check, calling `step` now and then while it runs (every few thousand of SQLite's
    // steps) on this thread. When `step` throws, the check is interrupted and that exception
    // propagates. interrupt() from another thread also ends it, with SQLiteError 9.
    std::vector<std::string> integrityCheck(const std::function<void()>& step);
    // Tables other than SQLite's own, by name.
    std::vector<std::string> tableNames();
    std::vector<std::string> triggerNames();
    // The table's columns in order; empty when there is no such table.
    std::vector<std::string> columnNames(std::string_view table);

    // Writes an online copy of the whole database into the file at `path`, in rollback-journal
    // mode. Fails with "cannot create backup at <path>", "backup failed: …" or "backup journal
    // switch failed: …"; a failed copy is left where it is.
    void backup(const std::string& path);
    // The same copy, `pagesPerStep` pages at a time inside one read transaction of this
    // connection (so it is one consistent state, as the whole copy in one step is), calling
    // `copied(pages done, pages in all)` after each step. When `copied` throws, the copy stops,
    // the file is left as far as it got, and that exception propagates.
    void backup(const std::string& path, int pagesPerStep, const std::function<void(int done, int total)>& copied);
    // The other way round: replaces this connection's main database, page by page, with the
    // database in the file at `path`, in one write transaction of this connection (waiting for
    // other writers as long as its busy timeout), so every other connection, here or in another
    // program, sees the old contents or the new and never a mix. The file must be no live
    // database: nobody may change it meanwhile. Fails with "cannot open <path>" or "restore
    // failed: …"; this database is unchanged then.
    void restoreFrom(const std::string& path);

    // Runs the body in schema-change mode, declaring the tables it rebuilds; the previous mode
    // is restored when the body ends, normally or not. Without an authorizer, just runs it.
    // For the migration runner.
    template <typename Body>
    auto withSchemaChangesAllowed(const std::set<std::string>& rebuilding, Body&& body)
        -> std::invoke_result_t<Body&> {
        SchemaModeScope scope(*this, rebuilding);
        return body();
    }

    // Called for every UPDATE (per column) and DELETE the authorizer judges, on whichever
    // thread compiles the statement; it must not throw. Absent, and setting it does nothing,
    // on a connection without an authorizer.
    WriteAttemptObserver writeAttemptObserver() const;
    void setWriteAttemptObserver(WriteAttemptObserver observer);

    // How many statements prepare() and the helpers built on it (run, query, scalar…) have
    // compiled on this connection; execute() is not counted. For tests and profiling that hold
    // an operation to a fixed number of statements. Any thread.
    std::uint64_t preparedStatementCount() const;

    // Makes the statement running on this connection fail with code 9, from any thread.
    void interrupt();
    // Closes the database once; later calls do nothing.
    void close();

    // The error of a failed SQLite call on this connection: the result's primary code,
    // SQLite's extended code and message, or the authorizer's refusal text for code 23.
    SQLiteError error(int resultCode, std::optional<std::string> sql) const;

private:
    class SchemaModeScope {
    public:
        SchemaModeScope(Connection& connection, const std::set<std::string>& rebuilding);
        ~SchemaModeScope();
        SchemaModeScope(const SchemaModeScope&) = delete;
        SchemaModeScope& operator=(const SchemaModeScope&) = delete;

    private:
        AuthorizerState* state_;
        AuthorizerState::SchemaMode previous_;
    };

    detail::ConnectionCore& core() const;
    void beginTransaction(TransactionKind kind);
    void rollbackIfInTransaction() noexcept;

    std::string path_;
    OpenOptions options_;
    std::shared_ptr<detail::ConnectionCore> core_;
};

// "DEFERRED", "IMMEDIATE" or "EXCLUSIVE": the word written after "BEGIN ".
std::string_view toText(Connection::TransactionKind kind);
std::optional<Connection::TransactionKind> transactionKindFromText(std::string_view text);

}  // namespace cobaltmere::sqlitekit
