#pragma once

#include "SQLiteKit/Row.h"
#include "SQLiteKit/SQLiteValue.h"

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3_stmt;

namespace cobaltmere::sqlitekit {

class Connection;
namespace detail {
class ConnectionCore;
}

// One compiled statement, made by Connection::prepare. Bind its parameters, then step it
// through its rows or run it to completion; bind again to reuse it.
//
// A statement is used by one thread at a time. It keeps its connection's handle alive but
// does not keep the connection open: once the connection is closed, every operation fails
// with SQLiteError 21 "the connection is closed". Release statements before closing their
// connection, or the database file stays open until they are released. Failures throw
// SQLiteError carrying the statement's SQL.
class Statement {
public:
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;  // one owner finalizes the handle
    Statement& operator=(const Statement&) = delete;

    // Resets the statement, clears every binding, then binds the values to parameters 1, 2, …
    // The count must match: otherwise SQLiteError 25 "statement takes <n> parameters, <m> given".
    // Texts and blobs are copied into the statement, which keeps them until the next bind, so
    // the caller's values need not outlive the call; an empty text or blob binds as such, not
    // as null.
    Statement& bind(std::span<const SQLiteBindable> values);
    Statement& bind(const std::vector<SQLiteBindable>& values) { return bind(std::span(values)); }
    Statement& bind(std::initializer_list<SQLiteBindable> values) { return bind(std::span(values.begin(), values.size())); }
    template <typename... Values>
        requires(sizeof...(Values) != 1 || (!std::is_convertible_v<Values, std::span<const SQLiteBindable>> && ...))
    Statement& bind(const Values&... values) {
        std::array<SQLiteBindable, sizeof...(Values)> bindables{SQLiteBindable(values)...};
        return bindTaking(std::span<SQLiteBindable>(bindables));
    }

    // Resets the statement, clears every binding, then binds each value at the parameter of that
    // name, written as in the SQL (":name", "@name", "$name"). Parameters left out stay null.
    // A name the SQL does not have: SQLiteError 25 "no parameter named <name>" (values bound
    // before it stay bound).
    Statement& bindNamed(const std::map<std::string, SQLiteBindable>& values);

    // Steps once: the next row, or absent when the statement is done (it is not reset then).
    // A failure resets the statement and throws.
    std::optional<Row> step();
    // The same into `row`, which keeps its room (its texts' included) from one row to the
    // next: for reading many rows one at a time. False when the statement is done.
    bool step(Row& row);
    // Steps to completion, dropping rows, then resets. Bindings stay.
    void run();
    // Steps to completion collecting every row, then resets. Bindings stay.
    std::vector<Row> all();
    // Returns the statement to its start; bindings stay.
    void reset();

    const std::vector<std::string>& columnNames() const { return layout_->names; }
    const std::string& sql() const { return sql_; }

private:
    friend class Connection;
    Statement(sqlite3_stmt* handle, std::shared_ptr<detail::ConnectionCore> connection, std::string sql);

    void requireOpen() const;
    // Resets, clears the bindings and checks the count of `given` values.
    void prepareToBind(std::size_t given);
    // Moves the values into bound_ and binds them there.
    Statement& bindTaking(std::span<SQLiteBindable> values);
    void bindBound();
    void bindValue(const SQLiteValue& value, int position);
    Row currentRow() const;
    void readCurrentRow(Row& row) const;
    [[noreturn]] void failStep(int result);

    sqlite3_stmt* handle_;
    std::shared_ptr<detail::ConnectionCore> connection_;
    std::string sql_;
    std::shared_ptr<const Row::Layout> layout_;
    // The values bound now. SQLite reads their texts and blobs from here without a copy of
    // its own, so they are replaced only after the bindings are cleared, and destroyed only
    // after the handle is finalized.
    std::vector<SQLiteValue> bound_;
};

}  // namespace cobaltmere::sqlitekit
