#pragma once

#include "SQLiteKit/AuthorizerPolicy.h"
#include "SQLiteKit/WriteAttempt.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace cobaltmere::sqlitekit {

using WriteAttemptObserver = std::function<void(const WriteAttempt&)>;

// The authorizer of one connection: its fixed policy and the few facts that change while it
// runs (schema-change mode, the tables a migration rebuilds, the last refusal, the observer).
// Created and owned by the connection; thread-safe: every field is guarded by its own lock,
// taken around each single read or write and never while the observer runs.
class AuthorizerState {
public:
    explicit AuthorizerState(AuthorizerPolicy policy);
    AuthorizerState(const AuthorizerState&) = delete;
    AuthorizerState& operator=(const AuthorizerState&) = delete;

    const AuthorizerPolicy& policy() const { return policy_; }

    // Judges one action of a statement being compiled: 0 allows it, 1 refuses it (and records
    // the refusal's "cobaltmere: …" text). Arguments are SQLite's action code and its first
    // two arguments (absent when SQLite passes none).
    int decide(int action, const std::optional<std::string>& arg1, const std::optional<std::string>& arg2);

    // The most recent refusal text, cleared by the call; absent when none was recorded since.
    std::optional<std::string> takeLastDenial();

    WriteAttemptObserver observer() const;
    void setObserver(WriteAttemptObserver observer);

    // Schema-change mode, as a migration holds it. `enter` returns what it replaced, which the
    // caller hands back to `restore` when the migration ends.
    struct SchemaMode {
        bool schemaChangesAllowed = false;
        std::set<std::string> rebuildTables;
    };
    SchemaMode enterSchemaChangeMode(const std::set<std::string>& rebuildTables);
    void restore(SchemaMode previous);

private:
    int deny(std::string text);
    void tellObserver(const WriteAttempt& attempt) const;
    bool inSchemaChangeMode() const;

    const AuthorizerPolicy policy_;
    mutable std::mutex lock_;
    bool schemaChangesAllowed_ = false;
    std::set<std::string> rebuildTables_;
    std::optional<std::string> droppedForRebuild_;
    std::optional<std::string> lastDenial_;
    WriteAttemptObserver observer_;
};

// The SQLite authorizer callback; `userData` is the connection's AuthorizerState. Without
// user data it allows everything.
int cobaltmereAuthorizer(void* userData, int action, const char* arg1, const char* arg2, const char* database,
                         const char* triggerOrView);

}  // namespace cobaltmere::sqlitekit
