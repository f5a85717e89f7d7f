// 100,000 prepared inserts through Statement (with the append-only authorizer installed)
// against the same inserts through the SQLite C API, in the same run; prints the ratio of
// their insert rates. Target: at least 0.8.
#include "SQLiteKit/Connection.h"
#include "TestSupport/TempDirectory.h"

#include "Measuring.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

using namespace cobaltmere::sqlitekit;

constexpr int kRows = 100000;
// The UNIQUE guid gives the table an automatic index, so each insert writes to two B-trees. The id
// is left for SQLite to assign.
constexpr const char* kSchema =
    "CREATE TABLE message (id INTEGER PRIMARY KEY, guid TEXT NOT NULL UNIQUE, text TEXT, date REAL, flags INTEGER)";
constexpr const char* kInsert = "INSERT INTO message (guid, text, date, flags) VALUES (?, ?, ?, ?)";

// Different for every row, as the UNIQUE column requires: row 7 ends in 000000000007. The text is
// 36 characters long and fits the buffer with its terminator.
std::string guidFor(int row) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "0A1B2C3D-0000-4000-8000-%012d", row);
    return buffer;
}

const std::string kText = "See you at the station at half past six, bring the umbrella";

// Every iteration fills a new database. Opening, creating the table, closing and deleting are
// outside the timing; beginning, preparing, inserting and committing are inside, as on the C API
// side.
void throughStatement(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = std::make_unique<cobaltmere::testsupport::TempDirectory>("cobaltmere-bench");
        Connection connection(folder->path() / "bench.sqlite",
                              OpenOptions(OpenOptions::Mode::readWriteCreate, true, true, 5000,
                                          AuthorizerPolicy({"message"}, {}, false)));
        connection.execute(kSchema);
        state.ResumeTiming();

        // One transaction holds all the rows, so the cost of a commit is paid once and not 100,000
        // times.
        connection.transaction(Connection::TransactionKind::immediate, [&] {
            Statement insert = connection.prepare(kInsert);
            for (int row = 0; row < kRows; ++row) {
                // The temporary guid lives to the end of the whole expression, so its text is
                // still valid while run() executes.
                insert.bind(guidFor(row), kText, 1.7e9 + row, row & 3).run();
            }
        });

        state.PauseTiming();
        // The database is closed before its folder is removed, and the statement is already gone
        // with the lambda's scope.
        connection.close();
        folder.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void throughCAPI(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = std::make_unique<cobaltmere::testsupport::TempDirectory>("cobaltmere-bench");
        const std::string path = folder->path() / "bench.sqlite";
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
        // Run before BEGIN, because SQLite ignores a change to foreign_keys inside a transaction
        // and cannot switch to WAL there.
        sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr);
        sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
        state.ResumeTiming();

        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, kInsert, -1, &insert, nullptr);
        for (int row = 0; row < kRows; ++row) {
            const std::string guid = guidFor(row);
            // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
            sqlite3_bind_text(insert, 1, guid.data(), static_cast<int>(guid.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, kText.data(), static_cast<int>(kText.size()), SQLITE_TRANSIENT);
            sqlite3_bind_double(insert, 3, 1.7e9 + row);
            sqlite3_bind_int64(insert, 4, row & 3);
            if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert failed");
            // A stepped statement must be reset before it can be bound again; without this the
            // next binds would fail.
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);

        state.PauseTiming();
        sqlite3_close_v2(db);
        folder.reset();
        state.ResumeTiming();
    }
    // Gives the items_per_second counter that main divides, in rows and not in iterations.
    state.SetItemsProcessed(state.iterations() * kRows);
}

}  // namespace

// Real time includes waiting for the disk, which CPU time would leave out.
BENCHMARK(throughCAPI)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(throughStatement)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

int main(int argc, char** argv) {
    cobaltmere::bench::MeasuringReporter reporter;
    if (!cobaltmere::bench::runBenchmarks(argc, argv, reporter)) return 1;
    const auto* raw = reporter.find("throughCAPI");
    const auto* wrapped = reporter.find("throughStatement");
    if (raw != nullptr && wrapped != nullptr) {
        // These are rates, so higher is better: 400,000 rows a second against 500,000 prints
        // 0.800.
        std::printf("Statement insert rate / C API insert rate: %.3f (target at least 0.8)\n",
                    wrapped->counters.at("items_per_second") / raw->counters.at("items_per_second"));
    }
    return 0;
}
