/*
 * Judges each action SQLite reports while it compiles a statement, and answers whether the
 * statement may go ahead. The C callback turns SQLite's arguments into optionals and hands them to
 * `decide`, which weighs the fixed policy against the current schema-change mode. A refusal leaves
 * its text behind for the connection to collect when SQLite reports the failure, and judged
 * UPDATEs and DELETEs are also told to the observer. A migration enters schema-change mode and
 * must later hand the state it got back to `restore`. The mutex is not recursive, so helpers that
 * lock are called only once the caller's own guard has ended.
 */
#include "SQLiteKit/AuthorizerState.h"

#include <algorithm>
#include <cctype>
#include <ostream>
#include <string_view>

namespace cobaltmere::sqlitekit {

namespace {

// SQLite's authorizer action codes and answers.
constexpr int kAllow = 0;
constexpr int kDeny = 1;
// These must equal the SQLITE_ codes in sqlite3.h, because `decide` switches on the raw number; a
// wrong one would fall to the default case, which allows.
constexpr int kDelete = 9;
constexpr int kDropIndex = 10;
constexpr int kDropTable = 11;
constexpr int kDropTempIndex = 12;
constexpr int kDropTempTable = 13;
constexpr int kDropTempTrigger = 14;
constexpr int kDropTempView = 15;
constexpr int kDropTrigger = 16;
constexpr int kDropView = 17;
constexpr int kInsert = 18;
constexpr int kPragma = 19;
constexpr int kUpdate = 23;
constexpr int kAlterTable = 26;
constexpr int kDropVirtualTable = 30;

// CREATE TEMP statements insert their entry here, which even a connection that writes nothing may
// do.
constexpr std::string_view kTempSchemaTable = "sqlite_temp_master";

// An absent argument becomes the empty string. The names in the policy are compared as they stand,
// so they must be lower case already.
std::string lowercased(const std::optional<std::string>& text) {
    std::string result = text.value_or("");
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

bool isSchemaTable(std::string_view table) {
    return table == "sqlite_master" || table == "sqlite_schema" || table == kTempSchemaTable;
}

// SQLite reads a flag's value as a number cut to eight bits when it starts with a digit ("00",
// "256"), and any word it does not know as off ("none", "x"): so only the words that surely
// mean on count as on, and everything else is treated as turning the flag off.
bool isOnValue(std::string_view value) {
    // Expects lower-case text. "2" is not counted as on although SQLite would read it so; the
    // strictness costs only a refusal.
    return value == "1" || value == "on" || value == "true" || value == "yes";
}

}  // namespace

std::string_view toText(WriteAttempt::Operation operation) {
    return operation == WriteAttempt::Operation::update ? "UPDATE" : "DELETE";
}

// The inverse of `toText`; the match is exact, so "update" gives nothing.
std::optional<WriteAttempt::Operation> writeAttemptOperationFromText(std::string_view text) {
    if (text == "UPDATE") return WriteAttempt::Operation::update;
    if (text == "DELETE") return WriteAttempt::Operation::remove;
    return std::nullopt;
}

// Gives, for example, "UPDATE notes.title denied", or "DELETE notes allowed" when there is no
// column.
std::string WriteAttempt::description() const {
    std::string text(toText(operation));
    text += " " + table;
    if (column) text += "." + *column;
    text += allowed ? " allowed" : " denied";
    return text;
}

std::ostream& operator<<(std::ostream& out, const WriteAttempt& attempt) { return out << attempt.description(); }

AuthorizerState::AuthorizerState(AuthorizerPolicy policy) : policy_(std::move(policy)) {}

// The connection calls this when a statement fails with SQLITE_AUTH, to replace SQLite's general
// message. The reset is needed because an optional that was moved from still counts as holding a
// value.
std::optional<std::string> AuthorizerState::takeLastDenial() {
    std::lock_guard guard(lock_);
    std::optional<std::string> denial = std::move(lastDenial_);
    lastDenial_.reset();
    return denial;
}

// Hands out a copy, so the callback can run after the lock is released and survives being replaced
// meanwhile.
WriteAttemptObserver AuthorizerState::observer() const {
    std::lock_guard guard(lock_);
    return observer_;
}

void AuthorizerState::setObserver(WriteAttemptObserver observer) {
    std::lock_guard guard(lock_);
    observer_ = std::move(observer);
}

// Replaces the mode and the rebuild list rather than adding to them. Nested scopes work because
// each keeps the state it replaced, provided they are restored in reverse order.
AuthorizerState::SchemaMode AuthorizerState::enterSchemaChangeMode(const std::set<std::string>& rebuildTables) {
    std::set<std::string> lowered;
    for (const auto& table : rebuildTables) lowered.insert(lowercased(table));
    std::lock_guard guard(lock_);
    SchemaMode previous{schemaChangesAllowed_, std::move(rebuildTables_)};
    schemaChangesAllowed_ = true;
    rebuildTables_ = std::move(lowered);
    droppedForRebuild_.reset();
    return previous;
}

void AuthorizerState::restore(SchemaMode previous) {
    std::lock_guard guard(lock_);
    schemaChangesAllowed_ = previous.schemaChangesAllowed;
    rebuildTables_ = std::move(previous.rebuildTables);
    // A drop whose DELETE was never judged must not excuse a later DELETE.
    droppedForRebuild_.reset();
}

// Returns the refusal so that `decide` can record and answer in one step. It takes the lock, so no
// caller may hold it.
int AuthorizerState::deny(std::string text) {
    std::lock_guard guard(lock_);
    lastDenial_ = std::move(text);
    return kDeny;
}

void AuthorizerState::tellObserver(const WriteAttempt& attempt) const {
    // Called outside the lock: the observer may take its own locks or read the connection.
    const WriteAttemptObserver callback = observer();
    if (!callback) return;
    // An observer only watches; its failure must not change the verdict or unwind into SQLite.
    try {
        callback(attempt);
    } catch (...) {
    }
}

bool AuthorizerState::inSchemaChangeMode() const {
    std::lock_guard guard(lock_);
    return schemaChangesAllowed_;
}

// The meaning of the arguments depends on the action: usually the first is the table or other
// object, but ALTER TABLE passes the database first and the table second.
int AuthorizerState::decide(int action, const std::optional<std::string>& arg1,
                            const std::optional<std::string>& arg2) {
    const bool denyAllWrites = policy_.denyAllWrites;
    switch (action) {
        case kDropIndex:
        case kDropTempIndex:
        case kDropTempTable:
        case kDropTempTrigger:
        case kDropTempView:
        case kDropTrigger:
        case kDropView:
        case kDropVirtualTable: {
            if (inSchemaChangeMode() && !denyAllWrites) return kAllow;
            return deny("cobaltmere: DROP of " + lowercased(arg1) + " denied outside a migration");
        }
        case kDropTable: {
            const std::string table = lowercased(arg1);
            if (!inSchemaChangeMode() || denyAllWrites) {
                return deny("cobaltmere: DROP of " + table + " denied outside a migration");
            }
            if (!policy_.protectedTables.contains(table)) return kAllow;
            {
                std::lock_guard guard(lock_);
                // The guard sits in its own block so that it is released before `deny` below locks
                // again.
                if (rebuildTables_.contains(table)) {
                    // SQLite asks about the DROP first and then about a DELETE on the same table;
                    // this lets the second question through.
                    droppedForRebuild_ = table;
                    return kAllow;
                }
            }
            return deny("cobaltmere: DROP of " + table + " denied: " + table +
                        " is append-only and this migration does not declare a rebuild of it");
        }
        case kDelete: {
            const std::string table = lowercased(arg1);
            // SQLite reports its own bookkeeping in the schema tables as DELETEs, also for drops;
            // the drop itself is judged under its own code.
            if (isSchemaTable(table)) return kAllow;
            const bool isProtected = policy_.protectedTables.contains(table);
            if (isProtected) {
                std::lock_guard guard(lock_);
                // Dropping a table deletes its rows: the drop was allowed for a declared
                // rebuild, so its one DELETE judgement passes too.
                if (schemaChangesAllowed_ && droppedForRebuild_ == table) {
                    // Good for one DELETE only: with a rebuild of "notes" declared, DROP TABLE
                    // notes passes both questions, while a later DELETE FROM notes is refused
                    // again.
                    droppedForRebuild_.reset();
                    return kAllow;
                }
            }
            // The observer hears the verdict before it is returned, refusals included. The DELETE
            // that belongs to a rebuild's drop has already returned and is not reported.
            tellObserver(WriteAttempt{WriteAttempt::Operation::remove, table, std::nullopt,
                                      isProtected ? false : !denyAllWrites});
            if (isProtected) return deny("cobaltmere: " + table + " is append-only (DELETE denied)");
            if (denyAllWrites) return deny("cobaltmere: read-only connection (DELETE on " + table + " denied)");
            return kAllow;
        }
        // Protected tables accept INSERT, which is what append-only leaves open. CREATE TABLE has
        // no case of its own: SQLite also asks about an INSERT into sqlite_master, so a read-only
        // connection refuses it here.
        case kInsert: {
            if (!denyAllWrites) return kAllow;
            const std::string table = lowercased(arg1);
            if (table == kTempSchemaTable) return kAllow;
            return deny("cobaltmere: read-only connection (INSERT into " + table + " denied)");
        }
        case kUpdate: {
            const std::string table = lowercased(arg1);
            if (isSchemaTable(table)) return kAllow;
            const std::string column = lowercased(arg2);
            const bool isProtected = policy_.protectedTables.contains(table);
            const auto columns = policy_.updatableColumns.find(table);
            // SQLite asks once for each column an UPDATE sets, so a single column outside the list
            // refuses the whole statement. A protected table without an entry has no updatable
            // columns.
            const bool isUpdatable = columns != policy_.updatableColumns.end() && columns->second.contains(column);
            const bool appendOnlyRefusal = isProtected && !isUpdatable;
            tellObserver(WriteAttempt{WriteAttempt::Operation::update, table, column,
                                      appendOnlyRefusal ? false : !denyAllWrites});
            if (appendOnlyRefusal) {
                return deny("cobaltmere: " + table + " is append-only (UPDATE of " + column + " denied)");
            }
            if (denyAllWrites) return deny("cobaltmere: read-only connection (UPDATE on " + table + " denied)");
            return kAllow;
        }
        case kAlterTable: {
            if (inSchemaChangeMode() && !denyAllWrites) return kAllow;
            return deny("cobaltmere: ALTER TABLE " + lowercased(arg2) + " denied outside a migration");
        }
        case kPragma: {
            const std::string pragma = lowercased(arg1);
            if (!arg2) return kAllow;
            if (pragma == "writable_schema") return deny("cobaltmere: PRAGMA writable_schema denied");
            // Must follow the writable_schema check, which refuses every value, "on" included.
            if (isOnValue(lowercased(*arg2))) return kAllow;
            if (pragma == "foreign_keys") {
                std::lock_guard guard(lock_);
                // Turning foreign keys off takes a migration that named at least one table to
                // rebuild; schema-change mode alone is not enough.
                if (schemaChangesAllowed_ && !rebuildTables_.empty() && !denyAllWrites) return kAllow;
            }
            if (pragma == "foreign_keys" || pragma == "recursive_triggers") {
                return deny("cobaltmere: PRAGMA " + pragma + " = " + *arg2 + " denied");
            }
            return kAllow;
        }
        default:
            return kAllow;
    }
}

// Registered with the connection's state as user data, which must outlive the registration. The
// database and trigger names are ignored, so tables of the same name in attached databases are
// judged alike.
int cobaltmereAuthorizer(void* userData, int action, const char* arg1, const char* arg2, const char*, const char*) {
    if (userData == nullptr) return kAllow;
    auto* state = static_cast<AuthorizerState*>(userData);
    const auto optionalText = [](const char* text) {
        return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
    };
    // Exceptions must not unwind through SQLite's C frames; a judgement that cannot be made
    // refuses the statement.
    try {
        return state->decide(action, optionalText(arg1), optionalText(arg2));
    } catch (...) {
        return kDeny;
    }
}

}  // namespace cobaltmere::sqlitekit
