// Bytes from another program's database, read back as a text cell and through every typed
// accessor: the text must come back as well-formed UTF-8 (unchanged when it already was),
// and no conversion may crash. Migration texts go through the directive reader as well.
#include "SQLiteKit/Connection.h"
#include "SQLiteKit/Migration.h"
#include "SQLiteKit/UTF8.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace cobaltmere::sqlitekit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Connection connection(":memory:", OpenOptions(OpenOptions::Mode::readWriteCreate, false, false, 5000,
                                                          AuthorizerPolicy::readOnly()));
    static Statement read = connection.prepare("SELECT CAST(?1 AS TEXT) AS t, ?1 AS b");

    const Bytes bytes(data, data + size);
    const std::string input(bytes.begin(), bytes.end());
    const Row row = read.bind(bytes).all().front();

    const std::string* text = row["t"].asText();
    if (text == nullptr) std::abort();
    if (!isValidUTF8(*text)) std::abort();
    if (isValidUTF8(input) && *text != input) std::abort();

    if (const auto number = row.int64("t")) {
        if (row.string("t") != input) std::abort();
        (void)number;
    }
    (void)row.real("t");
    (void)row.boolean("t");
    (void)row.string("b");
    (void)row.data("b");

    const auto cut = prefixOfCodePoints(*text, size % 300);
    if (!isValidUTF8(cut)) std::abort();

    for (const std::string& table : Migration{1, "0001_fuzz.sql", input}.rebuilds()) {
        if (table.empty()) std::abort();
    }
    return 0;
}
