#pragma once

#include "SQLiteKit/SQLiteValue.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cobaltmere::sqlitekit {

// One result row: the statement's column names and one value per column. A plain value,
// independent of its statement once read, and safe to hand to another thread.
//
// Columns are looked up by exact (case-sensitive) name; when a name occurs twice, the first
// column with it wins. The typed accessors never fail: a missing column or a cell that does
// not convert yields absent.
class Row {
public:
    Row(std::vector<std::string> columns, std::vector<SQLiteValue> values);
    // The row of no columns, which Statement::step(Row&) fills.
    Row();

    const std::vector<std::string>& columns() const { return layout_->names; }
    const std::vector<SQLiteValue>& values() const { return values_; }

    // Integers as decimal digits, reals as the shortest text that reads back as the same
    // double, texts as they are, blobs when they are valid UTF-8.
    std::optional<std::string> string(std::string_view column) const;
    // Integers; reals truncated toward zero when within the 64-bit range; texts that are
    // wholly an optional sign and decimal digits within range ("42", "+42", "-42").
    std::optional<std::int64_t> int64(std::string_view column) const;
    // The same as int64: the program's integers are 64 bits wide.
    std::optional<std::int64_t> integer(std::string_view column) const;
    // Integers and reals as doubles; texts that are wholly a floating-point number.
    std::optional<double> real(std::string_view column) const;
    // Blobs as they are, texts as their UTF-8 bytes.
    std::optional<Bytes> data(std::string_view column) const;
    // int64 compared with zero ("1" is true, "yes" is absent).
    std::optional<bool> boolean(std::string_view column) const;
    // True for a null cell and for a missing column.
    bool isNull(std::string_view column) const;

    // The same for the cell at a position, found once for many rows of one statement by
    // `position`; absent past the last column.
    static constexpr std::size_t noColumn = static_cast<std::size_t>(-1);
    std::size_t position(std::string_view column) const;
    std::optional<std::string> stringAt(std::size_t position) const;
    std::optional<std::int64_t> int64At(std::size_t position) const;
    std::optional<double> realAt(std::size_t position) const;
    std::optional<bool> booleanAt(std::size_t position) const;
    // The cell at a position, or null past the last column.
    const SQLiteValue& cellAt(std::size_t position) const;

    // The cell. Throws SQLiteError 25 "no column named <name> in [\"a\", \"b\"]" when the row
    // has no such column.
    const SQLiteValue& value(std::string_view named) const;

    // The cell, or null when the row has no such column.
    const SQLiteValue& operator[](std::string_view column) const;
    // The cell at a position; throws std::out_of_range past the last column.
    const SQLiteValue& operator[](std::size_t position) const;

    friend bool operator==(const Row& lhs, const Row& rhs) {
        return lhs.columns() == rhs.columns() && lhs.values_ == rhs.values_;
    }

    // Column names and their index, built once per statement and shared by all its rows.
    struct Layout {
        explicit Layout(std::vector<std::string> names);
        Layout(const Layout&) = delete;  // the index points into `names`
        Layout& operator=(const Layout&) = delete;
        const std::vector<std::string> names;
        std::unordered_map<std::string_view, std::size_t> index;
    };

    Row(std::shared_ptr<const Layout> layout, std::vector<SQLiteValue> values);

private:
    friend class Statement;  // reads a step's cells into a row's own room
    const SQLiteValue* find(std::string_view column) const;

    std::shared_ptr<const Layout> layout_;
    std::vector<SQLiteValue> values_;
};

std::ostream& operator<<(std::ostream& out, const Row& row);

}  // namespace cobaltmere::sqlitekit
