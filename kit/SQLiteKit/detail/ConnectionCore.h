#pragma once

#include "SQLiteKit/AuthorizerState.h"
#include "SQLiteKit/SQLiteError.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <sqlite3.h>

namespace cobaltmere::sqlitekit::detail {

// The SQLite handle and what lives exactly as long as it: shared by a connection and its
// statements, so a statement that outlives its connection fails cleanly instead of touching
// a freed handle. sqlite3_close_v2 keeps the handle alive until the last statement is
// finalized; this object outlives both.
class ConnectionCore {
public:
    ConnectionCore(sqlite3* handle, std::unique_ptr<AuthorizerState> authorizer);
    ~ConnectionCore();
    ConnectionCore(const ConnectionCore&) = delete;
    ConnectionCore& operator=(const ConnectionCore&) = delete;

    sqlite3* handle() const { return handle_; }
    AuthorizerState* authorizer() const { return authorizer_.get(); }

    bool isClosed() const { return closed_.load(std::memory_order_acquire); }
    // Throws SQLiteError 21 "the connection is closed".
    void requireOpen() const;

    void installAuthorizer();
    void close();
    void interrupt();

    SQLiteError error(int resultCode, std::optional<std::string> sql) const;

    // Statements compiled through Connection::prepare.
    std::atomic<std::uint64_t> preparedCount{0};

private:
    sqlite3* const handle_;
    const std::unique_ptr<AuthorizerState> authorizer_;
    std::mutex closeLock_;
    std::atomic<bool> closed_{false};
};

}  // namespace cobaltmere::sqlitekit::detail
