/*
 * Answers typed reads of one result row. A name is resolved to a position through the layout's
 * index, the position is checked against the row's own values, and the cell's kind then picks the
 * conversion. An unknown name becomes noColumn, the largest std::size_t, so it fails the same
 * bounds check as a position past the end. Only value() and the positional operator[] turn a miss
 * into an exception; the other reads report absent or null.
 */
#include "SQLiteKit/Row.h"

#include "SQLiteKit/SQLiteError.h"
#include "SQLiteKit/detail/Numbers.h"
#include "SQLiteKit/UTF8.h"

#include <charconv>
#include <cmath>
#include <ostream>
#include <stdexcept>

namespace cobaltmere::sqlitekit {

namespace {

// Returned by reference when a cell is missing. It has static storage, so such a reference
// outlives the row it was asked from.
const SQLiteValue kNull;

}  // namespace

Row::Layout::Layout(std::vector<std::string> columnNames) : names(std::move(columnNames)) {
    for (std::size_t position = 0; position < names.size(); ++position) {
        // The keys are views into the strings of `names`, so those strings must neither move nor
        // change while the index lives. try_emplace leaves an existing key alone: for the columns
        // id, name, id the key "id" stays at 0.
        index.try_emplace(std::string_view(names[position]), position);
    }
}

// Builds a layout for this row alone. The two lengths are not compared, which is why lookups check
// against the values and printing checks against the columns.
Row::Row(std::vector<std::string> columns, std::vector<SQLiteValue> values)
    : layout_(std::make_shared<const Layout>(std::move(columns))), values_(std::move(values)) {}

Row::Row() {
    // One empty layout serves all default-built rows, so layout_ is never null here and columns()
    // can dereference it.
    static const auto noColumns = std::make_shared<const Layout>(std::vector<std::string>());
    layout_ = noColumns;
}

Row::Row(std::shared_ptr<const Layout> layout, std::vector<SQLiteValue> values)
    : layout_(std::move(layout)), values_(std::move(values)) {}

// Null for an unknown name and also for a known column that has no value. The pointer refers into
// values_, so it holds only while the row's values stay in place.
const SQLiteValue* Row::find(std::string_view column) const {
    const std::size_t at = position(column);
    return at < values_.size() ? &values_[at] : nullptr;
}

std::size_t Row::position(std::string_view column) const {
    const auto found = layout_->index.find(column);
    return found == layout_->index.end() ? noColumn : found->second;
}

const SQLiteValue& Row::cellAt(std::size_t position) const {
    return position < values_.size() ? values_[position] : kNull;
}

std::optional<std::string> Row::string(std::string_view column) const { return stringAt(position(column)); }

std::optional<std::string> Row::stringAt(std::size_t position) const {
    if (position >= values_.size()) return std::nullopt;
    const SQLiteValue* cell = &values_[position];
    switch (cell->kind()) {
        case SQLiteValue::Kind::integer:
            return std::to_string(*cell->asInteger());
        case SQLiteValue::Kind::real: {
            char buffer[64];
            // Without a format or precision, to_chars writes the shortest text that reads back as
            // the same double, whatever the locale: 0.1 gives "0.1" and 3.0 gives "3". That fits
            // easily in 64 characters.
            const auto result = std::to_chars(buffer, buffer + sizeof buffer, *cell->asReal());
            // to_chars writes no terminating zero, so the end pointer sets the length.
            return std::string(buffer, result.ptr);
        }
        case SQLiteValue::Kind::text:
            return *cell->asText();
        case SQLiteValue::Kind::blob: {
            const Bytes& bytes = *cell->asBlob();
            std::string text(bytes.begin(), bytes.end());
            // A blob that is not valid UTF-8 yields absent, so callers never get raw bytes as
            // text.
            if (!isValidUTF8(text)) return std::nullopt;
            return text;
        }
        case SQLiteValue::Kind::null:
            break;
    }
    return std::nullopt;
}

std::optional<std::int64_t> Row::int64(std::string_view column) const { return int64At(position(column)); }

std::optional<std::int64_t> Row::int64At(std::size_t position) const {
    if (position >= values_.size()) return std::nullopt;
    const SQLiteValue* cell = &values_[position];
    switch (cell->kind()) {
        case SQLiteValue::Kind::integer:
            return cell->asInteger();
        case SQLiteValue::Kind::real:
            return detail::truncatedReal(*cell->asReal());
        case SQLiteValue::Kind::text:
            return detail::parseInteger(*cell->asText());
        case SQLiteValue::Kind::blob:
        case SQLiteValue::Kind::null:
            break;
    }
    return std::nullopt;
}

std::optional<std::int64_t> Row::integer(std::string_view column) const { return int64(column); }

std::optional<double> Row::real(std::string_view column) const { return realAt(position(column)); }

std::optional<double> Row::realAt(std::size_t position) const {
    if (position >= values_.size()) return std::nullopt;
    const SQLiteValue* cell = &values_[position];
    switch (cell->kind()) {
        case SQLiteValue::Kind::integer:
            // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
            return static_cast<double>(*cell->asInteger());
        case SQLiteValue::Kind::real:
            return cell->asReal();
        case SQLiteValue::Kind::text:
            return detail::parseReal(*cell->asText());
        case SQLiteValue::Kind::blob:
        case SQLiteValue::Kind::null:
            break;
    }
    return std::nullopt;
}

// Numbers and nulls yield absent, not their digits as bytes. An empty text or blob yields empty
// Bytes, which differs from absent.
std::optional<Bytes> Row::data(std::string_view column) const {
    const SQLiteValue* cell = find(column);
    if (cell == nullptr) return std::nullopt;
    if (const std::string* text = cell->asText()) return Bytes(text->begin(), text->end());
    if (const Bytes* blob = cell->asBlob()) return *blob;
    return std::nullopt;
}

std::optional<bool> Row::boolean(std::string_view column) const { return booleanAt(position(column)); }

std::optional<bool> Row::booleanAt(std::size_t position) const {
    // Goes through the integer conversion first, so a real of 0.5 is truncated to 0 and reads as
    // false, while -1 reads as true.
    const auto value = int64At(position);
    if (!value) return std::nullopt;
    return *value != 0;
}

bool Row::isNull(std::string_view column) const {
    const SQLiteValue* cell = find(column);
    return cell == nullptr || cell->isNull();
}

const SQLiteValue& Row::value(std::string_view named) const {
    if (const SQLiteValue* cell = find(named)) return *cell;
    std::string list = "[";
    for (std::size_t position = 0; position < columns().size(); ++position) {
        if (position > 0) list += ", ";
        list += "\"" + columns()[position] + "\"";
    }
    list += "]";
    // 25 is SQLite's SQLITE_RANGE. No SQLite call fails here, so the primary and extended codes
    // are both given by hand.
    throw SQLiteError(25, 25, "no column named " + std::string(named) + " in " + list);
}

const SQLiteValue& Row::operator[](std::string_view column) const {
    const SQLiteValue* cell = find(column);
    return cell != nullptr ? *cell : kNull;
}

const SQLiteValue& Row::operator[](std::size_t position) const {
    if (position >= values_.size()) {
        throw std::out_of_range("row has " + std::to_string(values_.size()) + " columns, position " +
                                std::to_string(position) + " asked for");
    }
    return values_[position];
}

std::ostream& operator<<(std::ostream& out, const Row& row) {
    out << "{";
    for (std::size_t position = 0; position < row.values().size(); ++position) {
        if (position > 0) out << ", ";
        // Values beyond the last column name are printed without one: the column a with the values
        // 1 and 2 gives "{a: integer(1), integer(2)}".
        if (position < row.columns().size()) out << row.columns()[position] << ": ";
        out << row.values()[position];
    }
    return out << "}";
}

}  // namespace cobaltmere::sqlitekit
