#include "SQLiteKit/Connection.h"

#include "SQLiteKit/WALFileUnavailable.h"
#include "SQLiteKit/detail/ConnectionCore.h"
#include "SQLiteKit/detail/Numbers.h"
#include "SQLiteKit/UTF8.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cobaltmere::sqlitekit {

namespace {

// A statement that may abort halfway inside a transaction keeps a statement journal (every
// insert into a table guarded by a trigger does). SQLite writes one larger than 64 KiB to a
// temporary file and keeps writing it there for the rest of the transaction: several write
// calls per imported message. Held in memory up to this size, it never reaches a file in an
// import; one statement that rewrites more of an existing database still spills. Sorts and
// temporary tables keep SQLite's usual storage.
// SQLite allocates the whole spill size at a statement's first journal write and frees it at the
// statement's end. AddressSanitizer maps, poisons and unmaps every allocation above 128 KiB anew,
// tens of milliseconds for 16 MiB, so under it an import spent most of its time there; sanitized
// builds keep the journal in memory up to just below that size, still more than an import's
// statements journal.
#if defined(__SANITIZE_ADDRESS__)
#define COBALTMERE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define COBALTMERE_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef COBALTMERE_ADDRESS_SANITIZER
constexpr int kStatementJournalSpillBytes = 120 * 1024;
#else
constexpr int kStatementJournalSpillBytes = 16 * 1024 * 1024;
#endif

// Library settings take effect only before SQLite initialises, so they are made when the
// program starts, ahead of any connection; should something have opened a database earlier,
// SQLite refuses them and its defaults stay.
// Allocation statistics would take a global mutex on every allocation, and nothing here reads
// them. Each connection gets five times SQLite's default lookaside (100 slots of 1,200 bytes),
// so the small objects a statement makes on every step stay out of malloc.
constexpr int kLookasideSlotBytes = 1'200;
constexpr int kLookasideSlots = 500;
[[maybe_unused]] const bool libraryConfigured = [] {
    const bool spill = sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kStatementJournalSpillBytes) == SQLITE_OK;
    const bool statistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    const bool lookaside = sqlite3_config(SQLITE_CONFIG_LOOKASIDE, kLookasideSlotBytes, kLookasideSlots) == SQLITE_OK;
    return spill && statistics && lookaside;
}();

constexpr int kClosedCode = SQLITE_MISUSE;
constexpr const char* kClosedMessage = "the connection is closed";
// A failing script statement is quoted up to this many characters.
constexpr std::size_t kQuotedScriptLength = 300;
constexpr std::size_t kHeaderLength = 100;

// SQLite's length arguments are signed 32-bit counts.
int sqlLength(std::string_view sql) {
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
        throw SQLiteError(SQLITE_TOOBIG, SQLITE_TOOBIG, "statement text too long");
    }
    return static_cast<int>(sql.size());
}

std::string_view trimmed(std::string_view text) {
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// The first 100 bytes of the database file a handle has open, read through SQLite's own file
// layer. A descriptor of our own would not do: closing it drops every POSIX lock this process
// holds on the file, the shared locks of the connections already open on it among them, and
// another program may then checkpoint and delete the log under them.
std::optional<std::string> readHeader(sqlite3* handle, const std::string& path) {
    if (path.empty() || path == ":memory:" || path.starts_with("file:")) return std::nullopt;
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(handle, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
        file->pMethods == nullptr) {
        return std::nullopt;
    }
    std::string header(kHeaderLength, '\0');
    // A short read answers SQLITE_IOERR_SHORT_READ: not a header.
    if (file->pMethods->xRead(file, header.data(), static_cast<int>(kHeaderLength), 0) != SQLITE_OK) return std::nullopt;
    if (std::memcmp(header.data(), "SQLite format 3\0", 16) != 0) return std::nullopt;
    return header;
}

// SQLite cannot open a WAL database read-only without its "-wal" file (it would have to
// create it), so an empty one is made beside it, with the database's permission bits. Runs on
// the freshly opened handle before its first read.
bool ensureWALFile(sqlite3* handle, const std::string& databasePath) {
    const auto header = readHeader(handle, databasePath);
    if (!header) return false;
    if (static_cast<unsigned char>((*header)[19]) != 2) return false;
    const std::string logPath = databasePath + "-wal";
    struct stat existing {};
    if (::lstat(logPath.c_str(), &existing) == 0) return false;

    mode_t permissions = 0600;
    struct stat database {};
    if (::stat(databasePath.c_str(), &database) == 0) permissions = database.st_mode & 0666;
    // A file that did not exist a moment ago: no connection of this process has it open.
    const int descriptor = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, permissions);
    if (descriptor < 0) {
        const int failure = errno;
        if (failure == EEXIST) return false;
        throw WALFileUnavailable(databasePath, failure);
    }
    // The umask narrowed the bits given to open(); readers of the database need the same ones.
    (void)::fchmod(descriptor, permissions);
    ::close(descriptor);
    return true;
}

// Characters a URL path may hold unencoded, minus "?", "#" and "%".
bool isAllowedInURIPath(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::strchr("!$&'()*+,-./:;=@_~", c) != nullptr && c != '\0';
}

std::string immutableURI(const std::string& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char character : path) {
        const auto c = static_cast<unsigned char>(character);
        if (isAllowedInURIPath(c)) {
            encoded += character;
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0x0F];
        }
    }
    return "file:" + encoded + "?immutable=1";
}

std::optional<std::int64_t> integerOf(const SQLiteValue& value) {
    switch (value.kind()) {
        case SQLiteValue::Kind::integer:
            return value.asInteger();
        case SQLiteValue::Kind::real:
            return detail::truncatedReal(*value.asReal());
        case SQLiteValue::Kind::text:
            return detail::parseInteger(*value.asText());
        case SQLiteValue::Kind::blob:
        case SQLiteValue::Kind::null:
            break;
    }
    return std::nullopt;
}

}  // namespace

int sqliteOpenFlags(OpenOptions::Mode mode) {
    switch (mode) {
        case OpenOptions::Mode::readWriteCreate:
            return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
        case OpenOptions::Mode::readWrite:
            return SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;
        case OpenOptions::Mode::readOnly:
            return SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX;
        case OpenOptions::Mode::immutable:
            break;
    }
    return SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
}

std::string_view toText(Connection::TransactionKind kind) {
    switch (kind) {
        case Connection::TransactionKind::deferred:
            return "DEFERRED";
        case Connection::TransactionKind::immediate:
            return "IMMEDIATE";
        case Connection::TransactionKind::exclusive:
            break;
    }
    return "EXCLUSIVE";
}

std::optional<Connection::TransactionKind> transactionKindFromText(std::string_view text) {
    if (text == "DEFERRED") return Connection::TransactionKind::deferred;
    if (text == "IMMEDIATE") return Connection::TransactionKind::immediate;
    if (text == "EXCLUSIVE") return Connection::TransactionKind::exclusive;
    return std::nullopt;
}

// MARK: - The shared core

namespace detail {

ConnectionCore::ConnectionCore(sqlite3* handle, std::unique_ptr<AuthorizerState> authorizer)
    : handle_(handle), authorizer_(std::move(authorizer)) {}

ConnectionCore::~ConnectionCore() { close(); }

void ConnectionCore::requireOpen() const {
    if (isClosed()) throw SQLiteError(kClosedCode, kClosedCode, kClosedMessage);
}

void ConnectionCore::installAuthorizer() {
    if (authorizer_) sqlite3_set_authorizer(handle_, &cobaltmereAuthorizer, authorizer_.get());
}

void ConnectionCore::close() {
    std::lock_guard guard(closeLock_);
    if (closed_.load(std::memory_order_relaxed)) return;
    closed_.store(true, std::memory_order_release);
    if (authorizer_) sqlite3_set_authorizer(handle_, nullptr, nullptr);
    // Defers the real close until statements still alive are finalized.
    sqlite3_close_v2(handle_);
}

void ConnectionCore::interrupt() {
    // The close lock keeps the handle from being freed under the call.
    std::lock_guard guard(closeLock_);
    if (!closed_.load(std::memory_order_relaxed)) sqlite3_interrupt(handle_);
}

SQLiteError ConnectionCore::error(int resultCode, std::optional<std::string> sql) const {
    const int code = resultCode & 0xFF;
    if (isClosed()) return SQLiteError(code, resultCode, kClosedMessage, std::move(sql));
    std::string message = sqlite3_errmsg(handle_);
    if (code == SQLITE_AUTH && authorizer_) {
        if (auto denial = authorizer_->takeLastDenial()) message = std::move(*denial);
    }
    return SQLiteError(code, sqlite3_extended_errcode(handle_), std::move(message), std::move(sql));
}

}  // namespace detail

// MARK: - Opening and closing

Connection::Connection(const std::string& path, OpenOptions options) : path_(path), options_(std::move(options)) {
    std::string target = path_;
    switch (options_.mode) {
        case OpenOptions::Mode::readWriteCreate:
        case OpenOptions::Mode::readWrite:
            break;
        case OpenOptions::Mode::readOnly:
            break;
        case OpenOptions::Mode::immutable:
            target = immutableURI(path_);
            break;
    }

    sqlite3* handle = nullptr;
    const int opened = sqlite3_open_v2(target.c_str(), &handle, sqliteOpenFlags(options_.mode), nullptr);
    if (opened != SQLITE_OK || handle == nullptr) {
        std::string message = handle != nullptr ? sqlite3_errmsg(handle) : "cannot open";
        if (handle != nullptr) sqlite3_close_v2(handle);
        throw SQLiteError(opened, opened, message + ": " + path_);
    }
    if (options_.mode == OpenOptions::Mode::readOnly) {
        try {
            ensureWALFile(handle, path_);
        } catch (...) {
            sqlite3_close_v2(handle);
            throw;
        }
    }
    sqlite3_extended_result_codes(handle, 1);
    sqlite3_busy_timeout(handle, options_.busyTimeoutMilliseconds);

    std::unique_ptr<AuthorizerState> authorizer;
    if (options_.authorizer) authorizer = std::make_unique<AuthorizerState>(*options_.authorizer);
    core_ = std::make_shared<detail::ConnectionCore>(handle, std::move(authorizer));

    try {
        execute("PRAGMA recursive_triggers = ON");
        if (options_.foreignKeys) execute("PRAGMA foreign_keys = ON");
        const bool writable = options_.mode == OpenOptions::Mode::readWriteCreate ||
                              options_.mode == OpenOptions::Mode::readWrite;
        if (options_.walJournal && writable) {
            const SQLiteValue answer = scalar("PRAGMA journal_mode = WAL");
            const std::string* text = answer.asText();
            std::string lowered = text != nullptr ? *text : "";
            for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (text == nullptr || lowered != "wal") {
                throw SQLiteError(1, 1, "could not switch to WAL (got " + answer.description() + ")");
            }
        }
    } catch (...) {
        core_->close();
        throw;
    }
    // Last, so the pragmas above are not judged.
    core_->installAuthorizer();
}

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept
    : path_(std::move(other.path_)), options_(std::move(other.options_)), core_(std::move(other.core_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        options_ = std::move(other.options_);
        core_ = std::move(other.core_);
    }
    return *this;
}

void Connection::close() {
    if (core_) core_->close();
}

void Connection::interrupt() {
    if (core_) core_->interrupt();
}

detail::ConnectionCore& Connection::core() const {
    if (!core_) throw SQLiteError(kClosedCode, kClosedCode, kClosedMessage);
    core_->requireOpen();
    return *core_;
}

SQLiteError Connection::error(int resultCode, std::optional<std::string> sql) const {
    if (!core_) return SQLiteError(resultCode & 0xFF, resultCode, kClosedMessage, std::move(sql));
    return core_->error(resultCode, std::move(sql));
}

// MARK: - Facts

std::int64_t Connection::lastInsertRowID() const { return sqlite3_last_insert_rowid(core().handle()); }

std::uint64_t Connection::preparedStatementCount() const {
    return core().preparedCount.load(std::memory_order_relaxed);
}

int Connection::changes() const { return sqlite3_changes(core().handle()); }

bool Connection::isInTransaction() const { return sqlite3_get_autocommit(core().handle()) == 0; }

// MARK: - Running SQL

void Connection::execute(std::string_view script) {
    sqlite3* handle = core().handle();
    std::string_view remaining = script;
    while (!remaining.empty()) {
        sqlite3_stmt* statement = nullptr;
        const char* tail = nullptr;
        const int compiled = sqlite3_prepare_v2(handle, remaining.data(), sqlLength(remaining), &statement, &tail);
        if (compiled != SQLITE_OK) {
            if (statement != nullptr) sqlite3_finalize(statement);
            const std::string_view failing = trimmed(remaining);
            throw error(compiled, std::string(prefixOfCodePoints(failing, kQuotedScriptLength)));
        }
        const std::size_t consumed = tail != nullptr ? static_cast<std::size_t>(tail - remaining.data()) : remaining.size();
        remaining.remove_prefix(std::min(consumed, remaining.size()));
        if (statement == nullptr) {
            // White space or a comment only.
            if (consumed == 0) break;
            continue;
        }
        int stepped = SQLITE_ROW;
        while (stepped == SQLITE_ROW) stepped = sqlite3_step(statement);
        if (stepped != SQLITE_DONE) {
            const char* text = sqlite3_sql(statement);
            SQLiteError failure = error(stepped, std::string(text != nullptr ? text : ""));
            sqlite3_finalize(statement);
            throw failure;
        }
        sqlite3_finalize(statement);
    }
}

Statement Connection::prepare(std::string_view sql) {
    detail::ConnectionCore& shared = core();
    sqlite3_stmt* statement = nullptr;
    const int compiled = sqlite3_prepare_v2(shared.handle(), sql.data(), sqlLength(sql), &statement, nullptr);
    if (compiled != SQLITE_OK) {
        if (statement != nullptr) sqlite3_finalize(statement);
        throw error(compiled, std::string(sql));
    }
    if (statement == nullptr) throw SQLiteError(SQLITE_MISUSE, SQLITE_MISUSE, "empty statement", std::string(sql));
    shared.preparedCount.fetch_add(1, std::memory_order_relaxed);
    return Statement(statement, core_, std::string(sql));
}

void Connection::run(std::string_view sql, std::span<const SQLiteBindable> bindings) {
    Statement statement = prepare(sql);
    statement.bind(bindings);
    statement.run();
}

std::vector<Row> Connection::query(std::string_view sql, std::span<const SQLiteBindable> bindings) {
    Statement statement = prepare(sql);
    statement.bind(bindings);
    return statement.all();
}

SQLiteValue Connection::scalar(std::string_view sql, std::span<const SQLiteBindable> bindings) {
    Statement statement = prepare(sql);
    statement.bind(bindings);
    const std::optional<Row> row = statement.step();
    statement.reset();
    if (!row || row->values().empty()) return SQLiteValue::null();
    return row->values().front();
}

std::optional<std::int64_t> Connection::scalarInt(std::string_view sql, std::span<const SQLiteBindable> bindings) {
    Statement statement = prepare(sql);
    statement.bind(bindings);
    const std::optional<Row> row = statement.step();
    statement.reset();
    if (!row || row->values().empty()) return std::nullopt;
    return integerOf(row->values().front());
}

// MARK: - Transactions

void Connection::beginTransaction(TransactionKind kind) {
    execute("BEGIN " + std::string(toText(kind)));
}

void Connection::rollbackIfInTransaction() noexcept {
    try {
        if (isInTransaction()) execute("ROLLBACK");
    } catch (...) {
        // The first error is the one the caller needs to see.
    }
}

// MARK: - Schema and maintenance

int Connection::userVersion() {
    return static_cast<int>(scalarInt("PRAGMA user_version").value_or(0));
}

void Connection::setUserVersion(int version) { execute("PRAGMA user_version = " + std::to_string(version)); }

std::string Connection::journalMode() {
    const SQLiteValue answer = scalar("PRAGMA journal_mode");
    const std::string* text = answer.asText();
    if (text == nullptr) return "";
    std::string lowered = *text;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lowered;
}

std::vector<std::string> Connection::integrityCheck() {
    std::vector<std::string> lines;
    for (const Row& row : query("PRAGMA integrity_check")) {
        if (const std::string* text = row[0].asText()) lines.push_back(*text);
    }
    return lines;
}

namespace {

// SQLite's virtual machine steps between two calls of a check's `step`: a few microseconds.
constexpr int kIntegrityCheckStepOps = 1000;

struct IntegrityCheckSteps {
    const std::function<void()>* step;
    std::exception_ptr thrown;
};

int integrityCheckStep(void* context) {
    auto& steps = *static_cast<IntegrityCheckSteps*>(context);
    try {
        (*steps.step)();
        return 0;
    } catch (...) {
        // An exception must not unwind through SQLite: it is kept and rethrown once the
        // interrupted statement has failed.
        steps.thrown = std::current_exception();
        return 1;
    }
}

}  // namespace

std::vector<std::string> Connection::integrityCheck(const std::function<void()>& step) {
    if (!step) return integrityCheck();
    sqlite3* handle = core().handle();
    IntegrityCheckSteps steps{&step, nullptr};
    sqlite3_progress_handler(handle, kIntegrityCheckStepOps, &integrityCheckStep, &steps);
    struct Removal {
        sqlite3* handle;
        ~Removal() { sqlite3_progress_handler(handle, 0, nullptr, nullptr); }
    } removal{handle};
    try {
        return integrityCheck();
    } catch (...) {
        if (steps.thrown) std::rethrow_exception(steps.thrown);
        throw;
    }
}

namespace {

std::vector<std::string> names(const std::vector<Row>& rows) {
    std::vector<std::string> result;
    for (const Row& row : rows) {
        if (auto name = row.string("name")) result.push_back(std::move(*name));
    }
    return result;
}

}  // namespace

std::vector<std::string> Connection::tableNames() {
    return names(query("SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"));
}

std::vector<std::string> Connection::triggerNames() {
    return names(query("SELECT name FROM sqlite_schema WHERE type = 'trigger' ORDER BY name"));
}

std::vector<std::string> Connection::columnNames(std::string_view table) {
    return names(query("SELECT name FROM pragma_table_info(?) ORDER BY cid", table));
}

void Connection::backup(const std::string& path) { backup(path, 0, {}); }

void Connection::backup(const std::string& path, int pagesPerStep, const std::function<void(int, int)>& copied) {
    sqlite3* source = core().handle();
    // Each step otherwise reads what is committed at that moment, and a write by another
    // connection between two steps makes SQLite start the copy over.
    const bool ownsReadTransaction = !isInTransaction();
    if (ownsReadTransaction) {
        execute("BEGIN");
        try {
            scalar("SELECT count(*) FROM sqlite_schema");
        } catch (...) {
            sqlite3_exec(source, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }
    struct ReadEnd {
        sqlite3* source;
        bool owned;
        ~ReadEnd() {
            if (owned && sqlite3_get_autocommit(source) == 0) sqlite3_exec(source, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    } readEnd{source, ownsReadTransaction};

    sqlite3* destination = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &destination, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (opened != SQLITE_OK || destination == nullptr) {
        if (destination != nullptr) sqlite3_close_v2(destination);
        throw SQLiteError(opened, opened, "cannot create backup at " + path);
    }
    const auto fail = [&](int result, const std::string& prefix) {
        SQLiteError failure(result & 0xFF, result, prefix + sqlite3_errmsg(destination));
        sqlite3_close_v2(destination);
        return failure;
    };
    sqlite3_backup* backup = sqlite3_backup_init(destination, "main", source, "main");
    if (backup == nullptr) throw fail(sqlite3_errcode(destination), "");
    int stepped = SQLITE_OK;
    std::exception_ptr stopped;
    while (stepped == SQLITE_OK) {
        stepped = sqlite3_backup_step(backup, pagesPerStep > 0 ? pagesPerStep : -1);
        if ((stepped != SQLITE_OK && stepped != SQLITE_DONE) || !copied) continue;
        const int total = sqlite3_backup_pagecount(backup);
        try {
            copied(total - sqlite3_backup_remaining(backup), total);
        } catch (...) {
            stopped = std::current_exception();
            break;
        }
    }
    const int finished = sqlite3_backup_finish(backup);
    if (stopped) {
        sqlite3_close_v2(destination);
        std::rethrow_exception(stopped);
    }
    if (stepped != SQLITE_DONE) throw fail(stepped, "backup failed: ");
    if (finished != SQLITE_OK) throw fail(finished, "backup failed: ");
    char* message = nullptr;
    const int switched = sqlite3_exec(destination, "PRAGMA journal_mode = DELETE", nullptr, nullptr, &message);
    sqlite3_free(message);
    if (switched != SQLITE_OK) throw fail(switched, "backup journal switch failed: ");
    sqlite3_close_v2(destination);
}

void Connection::restoreFrom(const std::string& path) {
    sqlite3* destination = core().handle();
    sqlite3* source = nullptr;
    // Immutable: nobody changes the file, and no log or shared-memory file is made beside it.
    const int opened = sqlite3_open_v2(immutableURI(path).c_str(), &source, sqliteOpenFlags(OpenOptions::Mode::immutable), nullptr);
    if (opened != SQLITE_OK || source == nullptr) {
        if (source != nullptr) sqlite3_close_v2(source);
        throw SQLiteError(opened, opened, "cannot open " + path);
    }
    struct SourceEnd {
        sqlite3* source;
        ~SourceEnd() { sqlite3_close_v2(source); }
    } sourceEnd{source};
    sqlite3_backup* restore = sqlite3_backup_init(destination, "main", source, "main");
    if (restore == nullptr) {
        const int code = sqlite3_errcode(destination);
        throw SQLiteError(code & 0xFF, sqlite3_extended_errcode(destination),
                          std::string("restore failed: ") + sqlite3_errmsg(destination));
    }
    const int stepped = sqlite3_backup_step(restore, -1);
    const int finished = sqlite3_backup_finish(restore);
    const int result = stepped != SQLITE_DONE ? stepped : finished;
    if (result != SQLITE_OK && result != SQLITE_DONE) {
        throw SQLiteError(result & 0xFF, result, std::string("restore failed: ") + sqlite3_errstr(result));
    }
}

// MARK: - Authorizer controls

Connection::SchemaModeScope::SchemaModeScope(Connection& connection, const std::set<std::string>& rebuilding)
    : state_(connection.core().authorizer()) {
    if (state_ != nullptr) previous_ = state_->enterSchemaChangeMode(rebuilding);
}

Connection::SchemaModeScope::~SchemaModeScope() {
    if (state_ != nullptr) state_->restore(std::move(previous_));
}

WriteAttemptObserver Connection::writeAttemptObserver() const {
    if (!core_ || core_->authorizer() == nullptr) return {};
    return core_->authorizer()->observer();
}

void Connection::setWriteAttemptObserver(WriteAttemptObserver observer) {
    if (core_ && core_->authorizer() != nullptr) core_->authorizer()->setObserver(std::move(observer));
}

}  // namespace cobaltmere::sqlitekit
