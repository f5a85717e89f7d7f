/*
 * Drives one SQLite prepared statement: values are bound, rows are stepped out and copied into Row
 * objects, and a reset makes the handle ready again. Every bind form first resets the handle and
 * clears its bindings, then fills bound_, whose texts and blobs SQLite reads in place, so that
 * vector must stay unchanged until the next clearing. Binding, stepping and resetting start with
 * requireOpen, and a step that ends in anything but a row or completion goes through failStep,
 * which resets and throws.
 */
#include "SQLiteKit/Statement.h"

#include "SQLiteKit/SQLiteError.h"
#include "SQLiteKit/detail/ConnectionCore.h"
#include "SQLiteKit/UTF8.h"

#include <climits>
#include <utility>

namespace cobaltmere::sqlitekit {

namespace {

// The names are copied because SQLite may free its own strings once the statement is finalized or
// compiled again. A missing name becomes an empty one, so that position i here is still column i
// of a row.
std::vector<std::string> readColumnNames(sqlite3_stmt* handle) {
    const int count = sqlite3_column_count(handle);
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(count));
    for (int column = 0; column < count; ++column) {
        const char* name = sqlite3_column_name(handle, column);
        names.emplace_back(name != nullptr ? name : "");
    }
    return names;
}

}  // namespace

// Takes over the handle, which the destructor finalizes. The column names are read once and shared
// with the rows, so a row can still name its columns after the statement is gone.
Statement::Statement(sqlite3_stmt* handle, std::shared_ptr<detail::ConnectionCore> connection, std::string sql)
    : handle_(handle),
      connection_(std::move(connection)),
      sql_(std::move(sql)),
      layout_(std::make_shared<const Row::Layout>(readColumnNames(handle))) {}

Statement::~Statement() {
    // Finalizing is allowed on a closed connection; it is what lets SQLite free the handle.
    if (handle_ != nullptr) sqlite3_finalize(handle_);
}

// Moving bound_ hands over the vector's buffer without moving its elements, so the pointers SQLite
// holds into them, short texts included, stay valid. The source's null handle keeps its destructor
// from finalizing a second time.
Statement::Statement(Statement&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      connection_(std::move(other.connection_)),
      sql_(std::move(other.sql_)),
      layout_(std::move(other.layout_)),
      bound_(std::move(other.bound_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The old handle goes first, while the old bound_ and connection_ that it depends on are
        // still in place.
        if (handle_ != nullptr) sqlite3_finalize(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        connection_ = std::move(other.connection_);
        sql_ = std::move(other.sql_);
        layout_ = std::move(other.layout_);
        bound_ = std::move(other.bound_);
    }
    return *this;
}

void Statement::requireOpen() const {
    if (handle_ == nullptr || !connection_) {
        throw SQLiteError(SQLITE_MISUSE, SQLITE_MISUSE, "the statement was moved away", sql_);
    }
    if (connection_->isClosed()) throw SQLiteError(SQLITE_MISUSE, SQLITE_MISUSE, "the connection is closed", sql_);
}

void Statement::prepareToBind(std::size_t given) {
    requireOpen();
    // SQLite refuses new bindings on a statement that is part-way through its rows, so the reset
    // comes first. A reset alone keeps the bindings; clearing them drops the pointers into bound_
    // before the callers replace it.
    sqlite3_reset(handle_);
    sqlite3_clear_bindings(handle_);
    // This is the highest parameter number, not how many are written: SQL using only ?1 and ?3
    // takes three values.
    const int count = sqlite3_bind_parameter_count(handle_);
    if (static_cast<std::size_t>(count) != given) {
        // The old bindings are already gone, so after this failure the parameters are all null.
        throw SQLiteError(SQLITE_RANGE, SQLITE_RANGE,
                          "statement takes " + std::to_string(count) + " parameters, " + std::to_string(given) +
                              " given",
                          sql_);
    }
}

Statement& Statement::bind(std::span<const SQLiteBindable> values) {
    prepareToBind(values.size());
    bound_.clear();
    bound_.reserve(values.size());
    for (const SQLiteBindable& value : values) bound_.push_back(value.sqliteValue());
    bindBound();
    return *this;
}

Statement& Statement::bindTaking(std::span<SQLiteBindable> values) {
    prepareToBind(values.size());
    bound_.clear();
    bound_.reserve(values.size());
    for (SQLiteBindable& value : values) bound_.push_back(std::move(value.value_));
    bindBound();
    return *this;
}

// Only after bound_ is whole: a text short enough to live inside its SQLiteValue moves when
// the vector grows.
void Statement::bindBound() {
    // SQLite numbers parameters from 1, so bound_[0] goes to parameter 1.
    for (std::size_t index = 0; index < bound_.size(); ++index) bindValue(bound_[index], static_cast<int>(index + 1));
}

Statement& Statement::bindNamed(const std::map<std::string, SQLiteBindable>& values) {
    requireOpen();
    sqlite3_reset(handle_);
    sqlite3_clear_bindings(handle_);
    bound_.clear();
    // Reserved first, so that binding one value never moves those bound before it.
    bound_.reserve(values.size());
    for (const auto& [name, value] : values) {
        // bound_ follows the map's order, so the position has to come from SQLite: with ":b, :a"
        // in the SQL, the value of ":a" is bound_[0] yet goes to parameter 2. An unknown name
        // gives 0.
        const int position = sqlite3_bind_parameter_index(handle_, name.c_str());
        if (position < 1) throw SQLiteError(SQLITE_RANGE, SQLITE_RANGE, "no parameter named " + name, sql_);
        bound_.push_back(value.sqliteValue());
        bindValue(bound_.back(), position);
    }
    return *this;
}

void Statement::bindValue(const SQLiteValue& value, int position) {
    // SQLite takes the length as an int, and for a text a negative one means reading to the first
    // zero byte, so a size past INT_MAX must not reach the cast.
    const auto checkedLength = [&](std::size_t size) {
        if (size > static_cast<std::size_t>(INT_MAX)) {
            throw SQLiteError(SQLITE_TOOBIG, SQLITE_TOOBIG,
                              "value of " + std::to_string(size) + " bytes is too long to bind", sql_);
        }
        return static_cast<int>(size);
    };
    int result = SQLITE_OK;
    switch (value.kind()) {
        case SQLiteValue::Kind::integer:
            result = sqlite3_bind_int64(handle_, position, *value.asInteger());
            break;
        case SQLiteValue::Kind::real:
            result = sqlite3_bind_double(handle_, position, *value.asReal());
            break;
        case SQLiteValue::Kind::text: {
            const std::string& text = *value.asText();
            // SQLITE_STATIC promises that the bytes stay put, so SQLite makes no copy; value must
            // therefore be an element of bound_, not a temporary.
            result = sqlite3_bind_text(handle_, position, text.data(), checkedLength(text.size()), SQLITE_STATIC);
            break;
        }
        case SQLiteValue::Kind::blob: {
            const Bytes& bytes = *value.asBlob();
            // An empty vector may have a null data pointer, which sqlite3_bind_blob would bind as
            // null; a zeroblob of length 0 stays a blob.
            result = bytes.empty() ? sqlite3_bind_zeroblob(handle_, position, 0)
                                   : sqlite3_bind_blob(handle_, position, bytes.data(), checkedLength(bytes.size()),
                                                       SQLITE_STATIC);
            break;
        }
        case SQLiteValue::Kind::null:
            result = sqlite3_bind_null(handle_, position);
            break;
    }
    if (result != SQLITE_OK) throw connection_->error(result, sql_);
}

void Statement::failStep(int result) {
    // Built before the reset, so it carries the failing step's message.
    SQLiteError failure = connection_->error(result, sql_);
    // Back at its start, the statement can be bound or stepped again once the caller has caught
    // the error.
    sqlite3_reset(handle_);
    throw failure;
}

std::optional<Row> Statement::step() {
    requireOpen();
    const int result = sqlite3_step(handle_);
    if (result == SQLITE_ROW) return currentRow();
    if (result == SQLITE_DONE) return std::nullopt;
    failStep(result);
}

bool Statement::step(Row& row) {
    requireOpen();
    const int result = sqlite3_step(handle_);
    if (result == SQLITE_ROW) {
        readCurrentRow(row);
        return true;
    }
    // The caller's row still holds the values of the row before.
    if (result == SQLITE_DONE) return false;
    failStep(result);
}

void Statement::run() {
    requireOpen();
    int result = sqlite3_step(handle_);
    while (result == SQLITE_ROW) result = sqlite3_step(handle_);
    if (result != SQLITE_DONE) failStep(result);
    sqlite3_reset(handle_);
}

std::vector<Row> Statement::all() {
    requireOpen();
    std::vector<Row> rows;
    // No reset comes first, so collecting goes on from the current position: after one step() over
    // three rows, the other two are returned.
    int result = sqlite3_step(handle_);
    while (result == SQLITE_ROW) {
        rows.push_back(currentRow());
        result = sqlite3_step(handle_);
    }
    if (result != SQLITE_DONE) failStep(result);
    sqlite3_reset(handle_);
    return rows;
}

void Statement::reset() {
    requireOpen();
    sqlite3_reset(handle_);
}

Row Statement::currentRow() const {
    Row row(layout_, {});
    readCurrentRow(row);
    return row;
}

void Statement::readCurrentRow(Row& row) const {
    // Each column call takes the connection's lock on its own. With the lock held for the
    // whole row, the row's values can be read in place: nothing else can change them meanwhile.
    struct HoldConnection {
        sqlite3_mutex* mutex;
        explicit HoldConnection(sqlite3_mutex* held) : mutex(held) { sqlite3_mutex_enter(mutex); }
        ~HoldConnection() { sqlite3_mutex_leave(mutex); }
        HoldConnection(const HoldConnection&) = delete;
        HoldConnection& operator=(const HoldConnection&) = delete;
    } hold(sqlite3_db_mutex(sqlite3_db_handle(handle_)));
    // A reused row last filled by another statement gets this one's names. Comparing first spares
    // the shared reference count an update per row.
    if (row.layout_ != layout_) row.layout_ = layout_;
    std::vector<SQLiteValue>& values = row.values_;
    const std::size_t count = layout_->names.size();
    // Cells left from the previous row keep their strings, whose room assignText reuses below.
    values.resize(count);
    for (std::size_t index = 0; index < count; ++index) {
        sqlite3_value* cell = sqlite3_column_value(handle_, static_cast<int>(index));
        // The type is asked before the value is read, because SQLite leaves it undefined after a
        // conversion.
        switch (sqlite3_value_type(cell)) {
            case SQLITE_INTEGER:
                values[index] = SQLiteValue::integer(sqlite3_value_int64(cell));
                break;
            case SQLITE_FLOAT:
                values[index] = SQLiteValue::real(sqlite3_value_double(cell));
                break;
            case SQLITE_TEXT: {
                // The text call comes before the length: it may convert the cell to UTF-8, and the
                // length must count the converted bytes.
                const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(cell));
                const int length = sqlite3_value_bytes(cell);
                const std::string_view bytes =
                    text != nullptr ? std::string_view(text, static_cast<std::size_t>(length)) : std::string_view();
                if (isValidUTF8(bytes)) {
                    values[index].assignText(bytes);
                } else {
                    values[index] = SQLiteValue::text(repairUTF8(bytes));
                }
                break;
            }
            case SQLITE_BLOB: {
                const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_value_blob(cell));
                const int length = sqlite3_value_bytes(cell);
                // SQLite gives a null pointer for a blob of length zero, which must become an
                // empty blob here, not null.
                values[index] = SQLiteValue::blob(bytes != nullptr && length > 0 ? Bytes(bytes, bytes + length) : Bytes());
                break;
            }
            default:
                values[index] = SQLiteValue::null();
                break;
        }
    }
}

}  // namespace cobaltmere::sqlitekit
