// Reading 100,000 messages through SMSDatabase against bare sqlite3_step over the same rows
// and columns of the same file, both immutable, in the real layout with its own indexes. Both
// run repeatedly, interleaved, and the fastest repetition of each counts. Prints bare time /
// reader time (target: at least 0.5, i.e. the reader costs at most twice the bare walk).
#include "MessageSource/Readers/SMSDatabase.h"
#include "TestSupport/MessagesDatabaseBuilder.h"
#include "TestSupport/TempDirectory.h"

#include "Measuring.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using cobaltmere::messagesource::SMSDatabase;
using cobaltmere::testsupport::MessagesDatabaseBuilder;
using cobaltmere::testsupport::TempDirectory;

// Sets the rows generated, the LIMIT of the bare walk and the count that both benchmarks check
// themselves against.
constexpr int messageCount = 100'000;
constexpr int batchSize = 2000;  // what the importer asks for

// The members depend on their order: path is made from folder, and the constructor then writes the
// database there. The folder object lives as long as the fixture.
struct Fixture {
    TempDirectory folder{"cobaltmere-bench"};
    std::filesystem::path path = folder / "sms.db";

    Fixture() {
        MessagesDatabaseBuilder builder(path);
        // One transaction around all inserts, so that SQLite does not commit each statement
        // separately.
        builder.execute("BEGIN");
        for (int chat = 1; chat <= 20; ++chat) builder.addChat("chat-" + std::to_string(chat));
        for (int handle = 1; handle <= 50; ++handle) builder.addHandle("+1415555" + std::to_string(1000 + handle));
        // The recursive query counts i from 1 to 100,000 and derives each column from it, with
        // some values NULL so that rows differ. For i = 3 the handle is 3 % 50 + 1 = 4, the
        // message is from the owner, and date_delivered is NULL because 3 divides by 3. The second
        // statement reads the finished message table and spreads the rows over chats 1 to 20.
        builder.execute(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(messageCount) +
            ") INSERT INTO message (guid, text, attributedBody, handle_id, is_from_me, service, date, date_read, "
            "date_delivered, associated_message_type, cache_has_attachments, message_summary_info) "
            "SELECT printf('%08X-0000-4000-8000-%012d', i, i), 'Message number ' || i || ', see you at eight?', "
            "randomblob(160), i % 50 + 1, i % 2, 'iMessage', 700000000000000000 + i * 1000000000, "
            "700000000000000000 + i * 1000000000 + 5, CASE WHEN i % 3 = 0 THEN NULL ELSE 700000000000000009 END, 0, "
            "i % 7 = 0, CASE WHEN i % 10 = 0 THEN randomblob(40) END FROM n;"
            "INSERT INTO chat_message_join (chat_id, message_id, message_date) "
            "SELECT ROWID % 20 + 1, ROWID, date FROM message;");
        builder.execute("COMMIT");
        // The writer has to be finished before anyone reads: an immutable open skips locking and
        // change detection.
        builder.close();
    }
};

// Built on the first call, which main makes before any timing starts.
Fixture& fixture() {
    static Fixture built;
    return built;
}

// The message statement the reader assembles for a database with every column.
std::string messageSelect() {
    // Takes the columns from the reader's own list, so the bare walk keeps fetching the same ones
    // when that list changes. A column x becomes "m.x AS x".
    std::string expressions;
    for (std::string_view column : SMSDatabase::messageColumns) {
        if (!expressions.empty()) expressions += ", ";
        expressions += "m." + std::string(column) + " AS " + std::string(column);
    }
    return "SELECT " + expressions + " FROM message m WHERE m.ROWID >= ? ORDER BY m.ROWID LIMIT ?";
}

void BareStep(benchmark::State& state) {
    // The database is opened and closed within each iteration, as in Reader, so both times include
    // that cost.
    const std::string uri = "file:" + fixture().path.string() + "?immutable=1";
    const std::string sql = messageSelect();
    for (auto _ : state) {
        sqlite3* database = nullptr;
        if (sqlite3_open_v2(uri.c_str(), &database, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
            throw std::runtime_error("cannot open the benchmark database");
        }
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(database, sql.c_str(), -1, &statement, nullptr);
        // The smallest 64-bit value lets every row id through the filter. Reader starts from the
        // same value.
        sqlite3_bind_int64(statement, 1, std::numeric_limits<std::int64_t>::min());
        sqlite3_bind_int64(statement, 2, messageCount);
        std::int64_t rows = 0;
        std::size_t bytes = 0;
        const int columns = sqlite3_column_count(statement);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            for (int column = 0; column < columns; ++column) {
                // Each value is fetched by its stored type, because stepping alone need not load
                // long texts and blobs. The length is asked for after the pointer, the order
                // SQLite recommends. The sum only gives the loop a result to keep, and NULL adds
                // nothing.
                switch (sqlite3_column_type(statement, column)) {
                    case SQLITE_INTEGER: bytes += static_cast<std::size_t>(sqlite3_column_int64(statement, column) & 1); break;
                    case SQLITE_TEXT:
                        sqlite3_column_text(statement, column);
                        bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
                        break;
                    case SQLITE_BLOB:
                        sqlite3_column_blob(statement, column);
                        bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
                        break;
                    default: break;
                }
            }
            ++rows;
        }
        // The statement goes first, since sqlite3_close refuses to close a connection that still
        // has one open.
        sqlite3_finalize(statement);
        sqlite3_close(database);
        // A failed prepare or a step that ends in an error also stops the loop early, and it shows
        // up here as a short count.
        if (rows != messageCount) throw std::runtime_error("the bare walk missed rows");
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * messageCount);
}

void Reader(benchmark::State& state) {
    for (auto _ : state) {
        SMSDatabase database(fixture().path);
        std::int64_t from = std::numeric_limits<std::int64_t>::min();
        std::int64_t rows = 0;
        // Pages through the table until a batch comes back empty: 50 full batches of 2,000 and one
        // last empty call.
        while (true) {
            auto batch = database.messages(from, batchSize);
            if (batch.empty()) break;
            rows += static_cast<std::int64_t>(batch.size());
            // The next batch starts just past the last row seen, so after rows 1 to 2,000 it asks
            // from 2,001. This needs batches in rising rowID order, or rows would be skipped or
            // read twice.
            from = batch.back().rowID + 1;
            benchmark::DoNotOptimize(batch.data());
        }
        database.close();
        if (rows != messageCount) throw std::runtime_error("the reader missed rows");
    }
    state.SetItemsProcessed(state.iterations() * messageCount);
}

constexpr int kRepetitions = 7;
// Both registrations need the same settings to be comparable, and main finds the results by these
// function names.
BENCHMARK(BareStep)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->ComputeStatistics("min", cobaltmere::bench::fastest);
BENCHMARK(Reader)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->ComputeStatistics("min", cobaltmere::bench::fastest);

}  // namespace

int main(int argc, char** argv) {
    fixture();
    cobaltmere::bench::MeasuringReporter reporter;
    // The final true makes the repetitions of the two benchmarks take turns.
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto* bare = reporter.find("BareStep");
    const auto* reader = reporter.find("Reader");
    // Either may be missing when the command line filters benchmarks. The ratio is bare over
    // reader, so higher is better: 100 ms against 125 ms gives 0.80, and 0.50 means the reader
    // takes twice as long.
    if (bare != nullptr && reader != nullptr) {
        // CPU time decides: wall time also counts whatever else the machine is doing.
        std::printf("messages reader: %.2f of bare sqlite3_step speed in CPU time (bare %.1f ms, reader %.1f ms), "
                    "%.2f in wall time; target 0.5\n",
                    bare->cpuTime / reader->cpuTime, bare->cpuTime, reader->cpuTime, bare->realTime / reader->realTime);
    }
    return 0;
}
